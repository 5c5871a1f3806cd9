// The merit argument as swscanf("%x") reads it, and the values that are no
// merit at all.
#include <gtest/gtest.h>

#include "meritctl/meritarg.h"

namespace {

TEST(MeritArgument, ReadsHexadecimalAsScanfDoesAndRefusesWhatIsNoMerit) {
    struct Case {
        const char* text;
        bool ok;
        DWORD merit;
    };
    const Case cases[] = {
        {"600000", true, 0x600000},
        {"0x600000", true, 0x600000},
        {"0X5ffffd", true, 0x5ffffd},
        {"  +200000", true, 0x200000},
        {"100050zz", true, 0x100050},  // reading stops at the first non-digit
        {"0", true, 0},
        {"00000000ffffffff", true, 0xFFFFFFFF},  // leading zeros are no width
        {"", false, 0},
        {"zz", false, 0},
        {"0x", false, 0},
        {"-1", false, 0},
        {" -600000", false, 0},
        {"100000000", false, 0},
        {"0x1ffffffff", false, 0},
    };
    for (const Case& c : cases) {
        DWORD merit = 0xDEADBEEF;
        EXPECT_EQ(ParseMeritArgument(c.text, &merit), c.ok ? TRUE : FALSE) << "'" << c.text << "'";
        EXPECT_EQ(merit, c.ok ? c.merit : 0xDEADBEEF) << "'" << c.text << "'";
    }
}

}  // namespace
