// The finder against streams built to make it slow or to make it lose
// packets: forged headers with a matching header checksum that announce
// long payloads, alone or nested, in the middle of a stream and at its end.
// Whatever they hold, exactly the valid packets come out, and the work stays
// linear in the bytes (bounded here only generously; bench_packetfinder
// measures it).
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "filtercommon/netparse.h"
#include "tests/filtercommon/netparse/packethelpers.h"

namespace {

// Small valid packets, numbered by their sequence byte and payload.
Bytes SmallPackets(size_t cbTotal, std::vector<Bytes>* pPackets) {
    Bytes bytes;
    for (DWORD i = 0; bytes.size() < cbTotal; ++i) {
        Bytes payload(4);
        NetPacketWriteLE32(payload.data(), i);
        Bytes packet = Packet(2, (BYTE)i, payload);
        bytes += packet;
        pPackets->push_back(packet);
    }
    return bytes;
}

struct Result {
    std::vector<Bytes> packets;  // all of them, or the first and the last
    size_t count = 0;
    Bytes left;  // what stays after the end
};

// bKeepAll false: only the first and the last packet are kept, so that the
// time measured is the finder's.
// bScramble: the reader overwrites each payload in place before it removes
// the packet, as decryption does.
Result ParseAll(const Bytes& input, size_t cbRead, bool bEndOfData, bool bKeepAll = true, bool bScramble = false) {
    CNetParse parse;
    Result result;
    auto take = [&](int (CNetParse::*find)()) {
        while ((parse.*find)() == 0) {
            DWORD cbPayload = NetPacketReadLE32(parse.m_pData + PacketHeaderPayloadLengthOffset);
            Bytes packet(parse.m_pData, parse.m_pData + NetPacketSize(cbPayload));
            if (bKeepAll || result.packets.size() < 2) {
                result.packets.push_back(std::move(packet));
            } else {
                result.packets.back() = std::move(packet);
            }
            result.count++;
            if (bScramble && cbPayload > 0) memset(parse.m_pData + NetPacketHeaderSize, 0xA5, cbPayload);
            if (parse.RemovePacket() != S_OK) ADD_FAILURE() << "RemovePacket after a find";
        }
    };
    for (size_t pos = 0; pos < input.size(); pos += cbRead) {
        const size_t cb = std::min(cbRead, input.size() - pos);
        EXPECT_EQ(parse.Append(input.data() + pos, (LONG)cb), S_OK);
        take(&CNetParse::FindPacket);
    }
    if (bEndOfData) take(&CNetParse::FindPacketAtEnd);
    result.left.assign(parse.m_pData, parse.m_pData + parse.m_cbUsed);
    return result;
}

// The thread sanitizer makes this single-threaded work some ten times slower;
// the bounds grow with it and still stay far below quadratic work there.
#if defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 10.0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr double kSlowdown = 10.0;
#else
constexpr double kSlowdown = 1.0;
#endif
#else
constexpr double kSlowdown = 1.0;
#endif

double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kSlowdown;
}

// One forged header announcing 4 MiB, then 4 MiB of small packets: they are
// all found once the announced length has arrived. Moving the buffer down
// once per packet took about 14 s here (optimised build); small and whole
// reads must stay far below the bound.
TEST(NetParseHostile, OneForgedHeaderBeforeManySmallPackets) {
    const DWORD cbClaim = 4u << 20;
    std::vector<Bytes> packets;
    const Bytes stream = HeaderClaiming(cbClaim) + SmallPackets(cbClaim + 2, &packets);
    for (size_t cbRead : {(size_t)1500, stream.size()}) {
        SCOPED_TRACE(testing::Message() << "reads of " << cbRead);
        const auto t0 = std::chrono::steady_clock::now();
        const Result result = ParseAll(stream, cbRead, false, false);
        EXPECT_LT(SecondsSince(t0), 8.0);
        ASSERT_EQ(result.count, packets.size());
        EXPECT_EQ(result.packets.front(), packets.front());
        EXPECT_EQ(result.packets.back(), packets.back());
    }
}

// Forged headers nested inside each other's announced payloads, each
// announcing 1 MiB: checking each one's payload again from its start would
// cost thousands of megabytes of checksum work.
TEST(NetParseHostile, NestedForgedHeadersAreCheckedFromOneRunningChecksum) {
    const DWORD cbClaim = 1u << 20;
    const int cForged = 3000;
    Bytes stream;
    for (int i = 0; i < cForged; ++i) stream += HeaderClaiming(cbClaim - (DWORD)i * 3, (BYTE)i) + Bytes{'x'};
    std::vector<Bytes> packets;
    stream += SmallPackets(cbClaim + 64, &packets);
    // One forged payload in 65536 carries its own checksum by chance and is
    // a packet: the lengths are chosen so that none does here, which the
    // running states over the stream confirm.
    std::vector<WORD> state(stream.size() + 1, Crc16Init);
    for (size_t i = 0; i < stream.size(); ++i) state[i + 1] = Crc16Bytewise(&stream[i], 1, state[i]);
    for (int i = 0; i < cForged; ++i) {
        const size_t a = (size_t)i * 12 + NetPacketHeaderSize, b = a + cbClaim - (DWORD)i * 3;
        ASSERT_NE((WORD)(state[b] ^ Crc16Shift((WORD)(state[a] ^ Crc16Init), b - a)), NetPacketReadLE16(&stream[b]));
    }
    const auto t0 = std::chrono::steady_clock::now();
    const Result result = ParseAll(stream, 16384, false);
    EXPECT_LT(SecondsSince(t0), 5.0);
    ASSERT_EQ(result.packets.size(), packets.size());
    for (size_t i = 0; i < packets.size(); i += 997) ASSERT_EQ(result.packets[i], packets[i]) << "packet " << i;
}

// Valid packets inside the announced payload of forged or cut-short headers,
// with valid packets of every size around them, at random: the result
// equals the packets that a plain byte-by-byte search finds, also when the
// reader changes each packet in place before removing it.
TEST(NetParseHostile, OverlappingCandidatesMatchAPlainSearch) {
    for (unsigned seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        Bytes stream;
        std::vector<Bytes> expected;
        for (int i = 0; i < 300; ++i) {
            Bytes payload(rng() % 3 == 0 ? rng() % 3000 : rng() % 100);
            for (BYTE& b : payload) b = (BYTE)rng();
            const Bytes packet = Packet((BYTE)(rng() % 11), (BYTE)i, payload);
            switch (rng() % 4) {
                case 0:  // a forged header whose announced length ends among later packets
                    stream += HeaderClaiming(200 + rng() % 5000);
                    break;
                case 1:  // the packet cut short
                    stream += Bytes(packet.begin(), packet.begin() + 1 + (long)(rng() % (packet.size() - 1)));
                    continue;
            }
            stream += packet;
            expected.push_back(packet);
        }
        stream += Garbage(6000);
        for (size_t cbRead : {(size_t)1, (size_t)777, stream.size()}) {
            for (bool bScramble : {false, true}) {
                SCOPED_TRACE(testing::Message() << "reads of " << cbRead << (bScramble ? ", payloads changed" : ""));
                const Result result = ParseAll(stream, cbRead, false, true, bScramble);
                ASSERT_EQ(result.packets.size(), expected.size());
                for (size_t i = 0; i < expected.size(); ++i) {
                    ASSERT_EQ(result.packets[i], expected[i]) << "packet " << i;
                }
            }
        }
    }
}

// At the end of the data a header whose packet cannot complete is dropped
// and the packets behind its first byte are found; without the end only the
// waiting header remains.
TEST(NetParseHostile, EndOfDataReleasesThePacketsBehindAnIncompleteHeader) {
    std::vector<Bytes> before, after;
    const Bytes head = SmallPackets(200, &before);
    const Bytes tail = SmallPackets(400, &after);
    struct Case {
        const char* name;
        Bytes stream;
        size_t cWaiting;  // packets found while more data may come
        size_t cAfter;    // packets of `after` found at the end
        Bytes left;
    };
    const Bytes forged = HeaderClaiming(1u << 20);
    const Case cases[] = {
        {"forged header before the last packets", head + forged + tail, before.size(), after.size(), {}},
        {"two forged headers", head + forged + HeaderClaiming(5000) + tail, before.size(), after.size(), {}},
        {"cut-short packet at the very end", head + tail + Bytes(after[0].begin(), after[0].begin() + 14),
         before.size() + after.size(), after.size(), Bytes(after[0].begin() + 4, after[0].begin() + 14)},
        {"a lone header", head + forged, before.size(), 0, Bytes(forged.begin() + 1, forged.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result waiting = ParseAll(c.stream, 100, false);
        EXPECT_EQ(waiting.packets.size(), c.cWaiting);
        const Result ended = ParseAll(c.stream, 100, true);
        ASSERT_EQ(ended.packets.size(), before.size() + c.cAfter);
        for (size_t i = 0; i < c.cAfter; ++i) ASSERT_EQ(ended.packets[before.size() + i], after[i]);
        EXPECT_EQ(ended.left, c.left);
    }
}

// Where a stream's data ends, the bytes after its last whole packet tell a
// cut packet (a header that checks out, or the start of one) from leftovers
// that can begin none.
TEST(NetParseHostile, TheEndOfTheDataTellsACutPacketFromLeftovers) {
    std::vector<Bytes> packets;
    const Bytes whole = SmallPackets(300, &packets);
    const Bytes next = Packet(2, 99, Bytes(40, 0x33));
    Bytes damaged(next.begin(), next.begin() + 20);
    damaged[PacketHeaderCrcOffset] ^= 0xFF;
    const struct {
        const char* name;
        Bytes stream;
        LONG cbCut;
    } cases[] = {
        {"whole packets only", whole, 0},
        {"cut in the payload", whole + Bytes(next.begin(), next.begin() + 30), 30},
        {"cut right after the header", whole + Bytes(next.begin(), next.begin() + NetPacketHeaderSize),
         NetPacketHeaderSize},
        {"cut in the header", whole + Bytes(next.begin(), next.begin() + 6), 6},
        {"cut after the first magic byte", whole + Bytes(next.begin(), next.begin() + 1), 1},
        {"a header that fails its check", whole + damaged, 0},
        {"garbage at the end", whole + Hex("01 02 03 04 05 06 07"), 0},
        {"no packet at all, then a cut one", Hex("00 11 22") + Bytes(next.begin(), next.begin() + 25), 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t cbRead : {(size_t)7, c.stream.size()}) {
            CNetParse parse;
            for (size_t pos = 0; pos < c.stream.size(); pos += cbRead) {
                const size_t cb = std::min(cbRead, c.stream.size() - pos);
                ASSERT_EQ(parse.Append(c.stream.data() + pos, (LONG)cb), S_OK);
                while (parse.FindPacket() == 0) ASSERT_EQ(parse.RemovePacket(), S_OK);
            }
            EXPECT_EQ(parse.CutPacketBytes(), c.cbCut) << "reads of " << cbRead;
        }
    }
}

}  // namespace
