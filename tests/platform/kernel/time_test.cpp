// Tick counts, the performance counter and wall-clock time.
#include <ctime>

#include "tests/platform/kernel/kerneltest.h"

namespace {

TEST(Time, CountersAreMonotonicAndScaled) {
    LARGE_INTEGER frequency, a, b;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    ULONGLONG t0 = GetTickCount64();
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    for (int i = 0; i < 1000; ++i) {
        ULONGLONG t = GetTickCount64();
        QueryPerformanceCounter(&b);
        ASSERT_GE(t, t0);
        ASSERT_GE(b.QuadPart, a.QuadPart);
        t0 = t;
        a = b;
    }
    ULONGLONG before = GetTickCount64();
    QueryPerformanceCounter(&a);
    Sleep(50);
    QueryPerformanceCounter(&b);
    ULONGLONG after = GetTickCount64();
    EXPECT_GE(after - before, 45u);
    EXPECT_LT(after - before, 10000u);
    EXPECT_GE(b.QuadPart - a.QuadPart, 450000);  // 10 MHz
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

TEST(Time, TickCountIsTheLow32BitsOfTheLongCount) {
    ULONGLONG low = GetTickCount64();
    DWORD tick = GetTickCount();
    DWORD ms = timeGetTime();
    ULONGLONG high = GetTickCount64();
    EXPECT_LE(static_cast<DWORD>(tick - static_cast<DWORD>(low)), static_cast<DWORD>(high - low));
    EXPECT_LE(static_cast<DWORD>(ms - static_cast<DWORD>(low)), static_cast<DWORD>(high - low));
}

TEST(Time, SystemTimeAgreesWithTheHostClock) {
    // The host's clock as the platform reads it: time() reads the kernel's
    // coarse clock, which may still show the last second for up to a tick
    // after the precise one has passed into the next.
    auto hostSeconds = [] {
        timespec ts = {};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    time_t before = hostSeconds();
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    GetLocalTime(&local);
    time_t after = hostSeconds();

    ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    long long seconds = static_cast<long long>((ticks - 116444736000000000ULL) / 10000000);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);

    auto toTm = [](const SYSTEMTIME& s) {
        tm t = {};
        t.tm_year = s.wYear - 1900;
        t.tm_mon = s.wMonth - 1;
        t.tm_mday = s.wDay;
        t.tm_hour = s.wHour;
        t.tm_min = s.wMinute;
        t.tm_sec = s.wSecond;
        t.tm_isdst = -1;
        return t;
    };
    tm u = toTm(utc);
    time_t fromUtc = timegm(&u);
    EXPECT_GE(fromUtc, before);
    EXPECT_LE(fromUtc, after);
    EXPECT_EQ(u.tm_wday, utc.wDayOfWeek);
    EXPECT_LT(utc.wMilliseconds, 1000);
    tm l = toTm(local);
    time_t fromLocal = mktime(&l);
    EXPECT_GE(fromLocal, before - 1);  // a DST change may shift the guess by an hour only at its edge
    EXPECT_LE(fromLocal, after + 1);
}

}  // namespace
