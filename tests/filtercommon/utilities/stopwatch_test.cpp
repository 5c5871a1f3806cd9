// CStopwatch: elapsed milliseconds, the cap, and the tick-count fallback.
#include <gtest/gtest.h>

#include "filtercommon/stopwatch.h"

namespace {

TEST(Stopwatch, MeasuresFromTheLastRestart) {
    HRESULT hr = E_FAIL;
    CStopwatch watch(&hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_GT(watch.m_liFrequency, 0);
    EXPECT_NE(watch.m_liStart, -1);
    EXPECT_LT(watch.GetElapsedMs(), 1000u);

    Sleep(30);
    DWORD dwElapsed = watch.GetElapsedMs();
    EXPECT_GE(dwElapsed, 29u);
    EXPECT_LT(dwElapsed, 30000u);

    EXPECT_EQ(watch.Restart(), S_OK);
    EXPECT_LT(watch.GetElapsedMs(), dwElapsed + 1000);
}

TEST(Stopwatch, StaysAtTheCapAfter24Point8Days) {
    CStopwatch watch;
    const LONGLONG ticksPerDay = watch.m_liFrequency * 86400;
    struct Case {
        const char* name;
        LONGLONG ticksBack;
        DWORD dwMin;
        DWORD dwMax;
    };
    const Case cases[] = {
        {"24 days", ticksPerDay * 24, 24u * 86400000u, 24u * 86400000u + 60000u},
        {"25 days", ticksPerDay * 25, 0x7FFFFFFF, 0x7FFFFFFF},
        {"a century", ticksPerDay * 36525, 0x7FFFFFFF, 0x7FFFFFFF},
        {"beyond the 64-bit product", INT64_MAX / 2, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(watch.Restart(), S_OK);
        watch.m_liStart -= c.ticksBack;
        DWORD dwElapsed = watch.GetElapsedMs();
        EXPECT_GE(dwElapsed, c.dwMin);
        EXPECT_LE(dwElapsed, c.dwMax);
    }
}

TEST(Stopwatch, FallsBackToTheTickCountWithoutACounterValue) {
    CStopwatch watch;
    watch.m_liStart = -1;
    watch.m_dwStartTick = GetTickCount() - 5000;
    DWORD dwElapsed = watch.GetElapsedMs();
    EXPECT_GE(dwElapsed, 5000u);
    EXPECT_LT(dwElapsed, 65000u);
}

}  // namespace
