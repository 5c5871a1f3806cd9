// The time text of trace prefixes: the time of day by a component's time
// base, and its form before and after the first day of run time.
#include <gtest/gtest.h>

#include <string>

#include "filtercommon/trace.h"

namespace {

SYSTEMTIME TimeOfDay(WORD hour, WORD minute, WORD second, WORD ms) {
    SYSTEMTIME st = {};
    st.wHour = hour;
    st.wMinute = minute;
    st.wSecond = second;
    st.wMilliseconds = ms;
    return st;
}

TEST(TraceTimeOfDay, CarriesElapsedTimeUpwardsAndWrapsAtMidnightOnce) {
    constexpr DWORD kHour = 3600000;
    struct Case {
        SYSTEMTIME start;
        DWORD elapsed;
        LONG expected;
    };
    const Case cases[] = {
        {TimeOfDay(10, 20, 30, 400), 0, ((10 * 60 + 20) * 60 + 30) * 1000 + 400},
        {TimeOfDay(10, 59, 59, 999), 1, 11 * (LONG)kHour},
        {TimeOfDay(23, 59, 59, 999), 1, 0},
        {TimeOfDay(23, 0, 0, 0), 90 * 60000, 30 * 60000},
        // Past a day of run time the hours are reduced by 24 only once, so
        // the value passes 86,400,000.
        {TimeOfDay(10, 0, 0, 0), 48 * kHour, 34 * (LONG)kHour},
        {TimeOfDay(23, 59, 59, 999), 0x7FFFFFFF, 0x7FFFFFFF - 86400000 + 86399999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start.wHour << ":" << c.start.wMinute << " + " << c.elapsed);
        EXPECT_EQ(TraceTimeOfDayFrom(c.start, c.elapsed), c.expected);
    }
}

TEST(TraceTimeStamp, ShowsADayCountOnlyBeyondTwentyFourHours) {
    struct Case {
        LONG t;
        const char* text;
    };
    const Case cases[] = {
        {0, "00:00:00.000: "},
        {((13 * 60 + 5) * 60 + 9) * 1000 + 7, "13:05:09.007: "},
        {86400000, "24:00:00.000: "},
        {86400001, "+1d 00:00:00.001: "},
        {86400000 + ((1 * 60 + 1) * 60 + 1) * 1000 + 1, "+1d 01:01:01.001: "},
        {0x7FFFFFFF, "+24d 20:31:23.647: "},
    };
    for (const Case& c : cases) {
        char text[kcbTracePrefix];
        int cch = FormatTraceTimeStamp(text, sizeof(text), c.t);
        EXPECT_STREQ(text, c.text) << c.t;
        EXPECT_EQ(cch, (int)std::string(c.text).size()) << c.t;
    }
}

TEST(TraceTimeStamp, IsCutToASmallBuffer) {
    char text[6];
    EXPECT_EQ(FormatTraceTimeStamp(text, sizeof(text), 0), 5);
    EXPECT_STREQ(text, "00:00");
}

}  // namespace
