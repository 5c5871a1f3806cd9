// Sleep, tick counts, the performance counter and wall-clock time.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/kernel/kinternal.h"

namespace {

timespec Now(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts;
}

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;

// tm counts years from 1900 and months from 0, hence the offsets. Milliseconds are truncated, so
// 999999999 ns gives 999.
void ToSystemTime(const tm& t, long nanoseconds, LPSYSTEMTIME out) {
    out->wYear = static_cast<WORD>(t.tm_year + 1900);
    out->wMonth = static_cast<WORD>(t.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    out->wDay = static_cast<WORD>(t.tm_mday);
    out->wHour = static_cast<WORD>(t.tm_hour);
    out->wMinute = static_cast<WORD>(t.tm_min);
    // A leap second shows as :59 as on Windows.
    out->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
    out->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

}  // namespace

void Sleep(DWORD dwMilliseconds) {
    // A zero wait only yields the processor.
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        // pause returns after each handled signal, so the loop keeps the call from ever returning.
        for (;;) pause();
    }
    // The milliseconds are split into seconds and nanoseconds: 1500 becomes {1, 500000000}.
    // nanosleep writes the time still left into left, so an interrupted sleep resumes with only
    // that remainder.
    timespec left{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

ULONGLONG GetTickCount64(void) {
    timespec ts = Now(CLOCK_MONOTONIC);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

// Truncation to 32 bits makes the count wrap after about 49.7 days.
DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

DWORD timeGetTime(void) { return GetTickCount(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (!lpPerformanceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    timespec ts = Now(CLOCK_MONOTONIC);
    // Counts in 100 ns units, which matches the fixed 10 MHz frequency below.
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (!lpFrequency) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpFrequency->QuadPart = 10000000;
    return TRUE;
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    timespec ts = Now(CLOCK_REALTIME);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    ToSystemTime(t, ts.tv_nsec, lpSystemTime);
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    timespec ts = Now(CLOCK_REALTIME);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    ToSystemTime(t, ts.tv_nsec, lpSystemTime);
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    timespec ts = Now(CLOCK_REALTIME);
    // FILETIME counts 100 ns intervals from 1601, so the Unix time is scaled and offset, then
    // split into low and high 32-bit halves.
    ULONGLONG ft =
        kUnixEpochAsFileTime + static_cast<ULONGLONG>(ts.tv_sec) * 10000000 + static_cast<ULONGLONG>(ts.tv_nsec) / 100;
    lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(ft);
    lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
}
