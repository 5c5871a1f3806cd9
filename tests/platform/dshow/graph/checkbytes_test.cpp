// Check-byte values as media components register them for RenderFile:
// worked examples against a file held in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/dshow/graph/sourcechooser.h"

namespace {

// Runs the chooser's matcher over bytes held in a string. The read callback refuses any range that
// starts before 0 or ends past the string, which is how the out-of-file cases below come out
// false.
bool Match(const char* value, const std::string& file) {
    auto read = [&file](LONGLONG offset, size_t cb, BYTE* pOut) {
        if (offset < 0 || static_cast<size_t>(offset) + cb > file.size()) return false;
        std::memcpy(pOut, file.data() + offset, cb);
        return true;
    };
    return CSourceChooser::MatchCheckBytes(value, static_cast<LONGLONG>(file.size()), read);
}

TEST(CheckBytes, MatchesOffsetsMasksAndEveryGroup) {
    // 108 bytes: six at the start, 100 filler bytes, then A5 BB at offsets 106 and 107. A negative
    // offset counts back from the end, so -2 reads A5 BB, and mask f0ff turns them into A0 BB.
    // With mask ff00, the bytes 01 02 at offset 4 become 01 00. An offset of 107 with length 2
    // would need a byte at 108.
    const std::string file = std::string("ZKSF\x01\x02", 6) + std::string(100, 'x') + std::string("\xA5\xBB", 2);
    struct Case {
        const char* value;
        bool match;
    } const cases[] = {
        {"0,4,,5a4b5346", true},
        {"0,4,,5A4B5346", true},
        {"0,4,,5a4b5347", false},
        {"1,3,,4b5346", true},
        {"4,2,ff00,0100", true},
        {"4,2,ffff,0100", false},
        {"-2,2,f0ff,a0bb", true},
        {"-2,2,,a0bb", false},
        {"0,4,,5a4b5346,-2,2,,a5bb", true},
        {"0,4,,5a4b5346,-2,2,,a5bc", false},
        {" 0 , 4 , , 5a4b5346 ", true},
        // Malformed or out of the file: no match, no read past the file.
        {"", false},
        {"0,4,,5a4b53", false},
        {"0,4,,5a4b534g", false},
        {"0,4,ff,5a4b5346", false},
        {"0,4,5a4b5346", false},
        {"0,0,,", false},
        {"0,-4,,5a4b5346", false},
        {"107,2,,bb00", false},
        {"-200,2,,5a4b", false},
        {"0,99999,,00", false},
        {"x,4,,5a4b5346", false},
    };
    // The value is streamed into the failure message, so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(Match(c.value, file), c.match) << c.value;
}

// Even offset 0 with length 1 lies past the end of a zero-byte file.
TEST(CheckBytes, AnEmptyFileMatchesNothing) { EXPECT_FALSE(Match("0,1,,00", "")); }

}  // namespace
