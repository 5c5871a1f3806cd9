// The two checksums and the header writer, against check values and the
// packets written out in hex.
#include <gtest/gtest.h>

#include "packethelpers.h"

namespace {

const BYTE kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(PacketCrc, CheckValues) {
    EXPECT_EQ(Crc8(kCheckInput, sizeof(kCheckInput)), 0x10);
    EXPECT_EQ(Crc16(kCheckInput, sizeof(kCheckInput)), 0x29B1);
    EXPECT_EQ(Crc8Table[1], 0x18);
    EXPECT_EQ(Crc16Table[1], 0x1021);
    EXPECT_EQ(Crc8(kCheckInput, 0), 0xFF);
    EXPECT_EQ(Crc16(kCheckInput, 0), 0xFFFF);
}

TEST(PacketCrc, ContinuesFromAPrecomputedState) {
    const Bytes header = Hex("5A 4B 53 46 04 01 02 00 00 00");
    EXPECT_EQ(Crc8AfterMagic, Crc8(header.data(), 4));
    EXPECT_EQ(Crc8(header.data() + 4, 6, Crc8AfterMagic), Crc8(header.data(), 10));
    EXPECT_EQ(Crc16(kCheckInput + 4, 5, Crc16(kCheckInput, 4)), 0x29B1);
}

TEST(PacketCrc, FramesTheWorkedExamples) {
    struct Case {
        const char* name;
        BYTE type;
        BYTE sequence;
        Bytes payload;
        const char* hex;
    };
    const Case cases[] = {
        {"end of stream, sequence 0", 3, 0, {}, "5A 4B 53 46 03 00 00 00 00 00 C8"},
        {"message 'A', sequence 1", 4, 1, {0x41, 0x00}, "5A 4B 53 46 04 01 02 00 00 00 78 41 00 F2 23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Packet(c.type, c.sequence, c.payload), Hex(c.hex));
    }
}

TEST(PacketCrc, WriterRefusesPayloadsAboveTheMaximum) {
    BYTE header[NetPacketHeaderSize];
    memset(header, 0xEE, sizeof(header));
    EXPECT_EQ(FramePacketHeader(header, 2, 0, (SIZE_T)NetPacketMaxPayload + 1), E_INVALIDARG);
    EXPECT_EQ(FramePacketHeader(header, 2, 0, (SIZE_T)0x100000000ull), E_INVALIDARG);
    EXPECT_EQ(header[0], 0xEE);

    ASSERT_EQ(FramePacketHeader(header, 2, 7, NetPacketMaxPayload), S_OK);
    EXPECT_EQ(NetPacketReadLE32(header + PacketHeaderPayloadLengthOffset), NetPacketMaxPayload);
    EXPECT_EQ(header[PacketHeaderCrcOffset], Crc8(header, 10));
    EXPECT_EQ(FramePacketHeader(NULL, 2, 0, 0), E_POINTER);
}

}  // namespace
