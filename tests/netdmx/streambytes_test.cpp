// The tests' packet writer against the worked examples of the packet layout,
// so that every other test's input is known to be well formed.
#include <gtest/gtest.h>

#include "tests/netdmx/streambytes.h"

namespace dmxtest {
namespace {

TEST(StreamBytes, ChecksumsMatchTheirCheckValues) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc8(digits, 9), 0x10);
    EXPECT_EQ(Crc16(digits, 9), 0x29B1);
}

TEST(StreamBytes, PacketsMatchTheWorkedExamples) {
    EXPECT_EQ(Packet(3, 0, {}), (Bytes{0x5A, 0x4B, 0x53, 0x46, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8}));
    EXPECT_EQ(Packet(4, 1, MessageRecord(u"A")),
              (Bytes{0x5A, 0x4B, 0x53, 0x46, 0x04, 0x01, 0x02, 0x00, 0x00, 0x00, 0x78, 0x41, 0x00, 0xF2, 0x23}));
}

}  // namespace
}  // namespace dmxtest
