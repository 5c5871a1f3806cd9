// The two checksums and the header writer, against check values and the
// packets written out in hex.
#include <gtest/gtest.h>

#include <random>

#include "tests/filtercommon/netparse/packethelpers.h"
#include "tests/support/referencecrc.h"

namespace {

const BYTE kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

using vorn::test::ReferenceCrc16;
using vorn::test::ReferenceCrc8;

TEST(PacketCrc, CheckValues) {
    EXPECT_EQ(Crc8(kCheckInput, sizeof(kCheckInput)), 0x10);
    EXPECT_EQ(Crc16(kCheckInput, sizeof(kCheckInput)), 0x29B1);
    EXPECT_EQ(Crc8Table[1], 0x18);
    EXPECT_EQ(Crc16Table[1], 0x1021);
    EXPECT_EQ(Crc8(kCheckInput, 0), 0xFF);
    EXPECT_EQ(Crc16(kCheckInput, 0), 0xFFFF);
}

// Every length around the 16-byte blocks, every alignment of the start and
// random starting states: the block-wise forms agree with the byte-wise and
// bit-wise ones, also when a checksum is continued at any split.
TEST(PacketCrc, BlockwiseAgreesWithBytewiseForRandomInput) {
    std::mt19937 rng(20261214);
    Bytes data(4096 + 64);
    for (BYTE& b : data) b = (BYTE)rng();
    const size_t lengths[] = {0,   1,   2,   15,  16,  17,  31,   32,   33,   47,   48,  63,  64,
                              65,  79,  80,  127, 128, 129, 191,  192,  255,  256,  257, 511, 512,
                              513, 575, 576, 577, 640, 703, 1000, 4031, 4032, 4095, 4096};
    for (size_t cb : lengths) {
        for (size_t offset = 0; offset < 16; ++offset) {
            SCOPED_TRACE(testing::Message() << "length " << cb << ", offset " << offset);
            const BYTE* pb = data.data() + offset;
            const WORD init16 = (WORD)rng();
            const BYTE init8 = (BYTE)rng();
            const WORD crc16 = ReferenceCrc16(pb, cb, init16);
            const BYTE crc8 = ReferenceCrc8(pb, cb, init8);
            ASSERT_EQ(Crc16(pb, cb, init16), crc16);
            ASSERT_EQ(Crc16Sliced(pb, cb, init16), crc16);
            ASSERT_EQ(Crc16Bytewise(pb, cb, init16), crc16);
            ASSERT_EQ(Crc8(pb, cb, init8), crc8);
            ASSERT_EQ(Crc8Bytewise(pb, cb, init8), crc8);
            const size_t split = cb == 0 ? 0 : rng() % cb;
            ASSERT_EQ(Crc16(pb + split, cb - split, Crc16(pb, split, init16)), crc16);
            ASSERT_EQ(Crc8(pb + split, cb - split, Crc8(pb, split, init8)), crc8);
        }
    }
}

// The checksum of a stretch from the running states at its ends, as the
// finder takes it when it checks many stretches of one buffer.
TEST(PacketCrc, ChecksumOfAStretchFromTheRunningStates) {
    std::mt19937 rng(7);
    Bytes data(70000);
    for (BYTE& b : data) b = (BYTE)rng();
    std::vector<WORD> state(data.size() + 1);
    state[0] = 0x1234;  // any origin and any initial state will do
    for (size_t i = 0; i < data.size(); ++i) state[i + 1] = Crc16Bytewise(&data[i], 1, state[i]);
    for (int round = 0; round < 200; ++round) {
        size_t a = rng() % data.size();
        size_t b = a + rng() % (data.size() - a + 1);
        if (round < 3) b = a + (size_t)round;  // empty, one and two bytes
        b = std::min(b, data.size());
        SCOPED_TRACE(testing::Message() << "[" << a << ", " << b << ")");
        ASSERT_EQ((WORD)(state[b] ^ Crc16Shift((WORD)(state[a] ^ Crc16Init), b - a)), Crc16(&data[a], b - a));
    }
    EXPECT_EQ(Crc16Shift(0, 1000), 0);
    EXPECT_EQ(Crc16Shift(0xBEEF, 0), 0xBEEF);
    EXPECT_EQ(Crc16Shift(0xFFFF, 0x100000000ull), Crc16Shift(Crc16Shift(0xFFFF, 0x80000000ull), 0x80000000ull));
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
