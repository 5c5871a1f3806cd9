// CNetParse::FindPacket on hand-made inputs: what it finds, and exactly
// which bytes it keeps.
#include <gtest/gtest.h>

#include "filtercommon/netparse.h"
#include "tests/filtercommon/netparse/packethelpers.h"

namespace {

// Copies the bytes FindPacket left in the buffer, from m_pData for m_cbUsed bytes, so each case
// can compare them with a suffix of its input.
Bytes Kept(const CNetParse& parse) { return Bytes(parse.m_pData, parse.m_pData + parse.m_cbUsed); }

// Two whole packets: kEos is 11 bytes with an empty payload, which carries no payload checksum;
// kMessage is 15 bytes, which by the 13 + L rule below is a 2-byte payload.
const Bytes kEos = Hex("5A 4B 53 46 03 00 00 00 00 00 C8");
const Bytes kMessage = Hex("5A 4B 53 46 04 01 02 00 00 00 78 41 00 F2 23");

// Each packet, appended whole, is found at offset 0 with nothing dropped; removing it empties the
// buffer, so the next search reports 1, meaning no packet.
TEST(NetParse, FindsTheWorkedExamplesAsWholePackets) {
    for (const Bytes& packet : {kEos, kMessage}) {
        CNetParse parse;
        ASSERT_EQ(parse.Append(packet.data(), (LONG)packet.size()), S_OK);
        ASSERT_EQ(parse.FindPacket(), 0);
        EXPECT_EQ(Kept(parse), packet);
        ASSERT_EQ(parse.RemovePacket(), S_OK);
        EXPECT_EQ(parse.m_cbUsed, 0);
        EXPECT_EQ(parse.FindPacket(), 1);
    }
}

TEST(NetParse, ScanCases) {
    // The inner packet sits 5 garbage bytes into the outer payload.
    const Bytes inner = Packet(4, 9, {'h', 'i'});
    // A packet whose payload carries a whole valid packet, with its own
    // payload checksum broken.
    Bytes outer = Packet(2, 8, Garbage(5) + inner + Garbage(4));
    // Flipping the last byte breaks only the outer payload checksum, so the search must move on
    // and land on the inner packet, at header size + 5.
    outer.back() ^= 0x01;
    Bytes badHeader = Packet(2, 3, Garbage(20));
    // A flipped bit in the header checksum: the payload checksum still holds, but the packet must
    // be skipped.
    badHeader[PacketHeaderCrcOffset] ^= 0x80;
    const Bytes five = Packet(2, 5, Garbage(5));

    struct Case {
        const char* name;
        Bytes input;
        DWORD cbMaxPayload;
        int result;
        // Everything before keepFrom is dropped. For example, 50 bytes of garbage keep the last 10
        // (50 - 40), since those could still begin a header.
        size_t keepFrom;  // FindPacket keeps input[keepFrom:]
    };
    const DWORD kMax = NetPacketMaxPayload;
    const Case cases[] = {
        {"empty buffer", {}, kMax, 1, 0},
        {"ten bytes starting a valid header", Bytes(kEos.begin(), kEos.begin() + 10), kMax, 1, 0},
        {"50 bytes of garbage keep the last 10", Garbage(50), kMax, 1, 40},
        {"garbage, then a packet", Garbage(23) + kMessage + Garbage(3), kMax, 0, 23},
        {"a lone 'Z' run before a packet", Bytes(30, 'Z') + kEos, kMax, 0, 30},
        {"a damaged magic is garbage", Hex("5A 4B 53 47 03 00 00 00 00 00 C8") + kEos, kMax, 0, 11},
        {"a wrong header checksum skips a packet with a right payload checksum", badHeader + kEos, kMax, 0,
         badHeader.size()},
        {"a wrong payload checksum skips to a packet inside the payload", outer, kMax, 0, NetPacketHeaderSize + 5},
        {"an empty payload has no checksum", kEos, kMax, 0, 0},
        {"12 + L bytes are not yet a packet", Bytes(five.begin(), five.end() - 1), kMax, 1, 0},
        {"13 + L bytes are", five, kMax, 0, 0},
        {"L = 0xFFFFFFF5 with a right header checksum is skipped", HeaderClaiming(0xFFFFFFF5) + kMessage, kMax, 0, 11},
        {"L = 0xFFFFFFFF is skipped", HeaderClaiming(0xFFFFFFFF) + kEos, kMax, 0, 11},
        {"L one above the maximum is skipped", HeaderClaiming(kMax + 1) + kEos, kMax, 0, 11},
        {"L at the maximum waits for its payload", HeaderClaiming(kMax) + kEos, kMax, 1, 0},
        {"a tighter maximum skips a longer packet", Packet(2, 1, Garbage(100)) + kEos, 64, 0, 113},
        {"a tighter maximum still takes a packet at the bound", Packet(2, 1, Garbage(64)), 64, 0, 0},
        {"the RC4 flag passes", Packet(0x43, 0, {}), kMax, 0, 0},
        {"an unknown type passes", Packet(0xFF, 200, {1, 2, 3}), kMax, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor argument is the largest payload length accepted; longer announced
        // lengths are skipped rather than waited for.
        CNetParse parse(c.cbMaxPayload);
        // Empty input is never appended, so the empty case searches a buffer that has never held
        // data.
        if (!c.input.empty()) {
            ASSERT_EQ(parse.Append(c.input.data(), (LONG)c.input.size()), S_OK);
        }
        EXPECT_EQ(parse.FindPacket(), c.result);
        // Checks the exact cut: with result 1 the kept bytes may still start a packet, and with
        // result 0 they start with the packet found.
        EXPECT_EQ(Kept(parse), Bytes(c.input.begin() + c.keepFrom, c.input.end()));
    }
}

TEST(NetParse, IncompletePacketStaysAtTheStartUntilTheRestArrives) {
    const Bytes packet = Packet(2, 17, Garbage(300, 7));
    const Bytes input = Garbage(15) + packet + kEos;
    CNetParse parse;
    // The first read holds the 15 garbage bytes and the first 200 bytes of the packet, so the
    // header has arrived but its payload has not.
    size_t cbFirst = 15 + 200;
    ASSERT_EQ(parse.Append(input.data(), (LONG)cbFirst), S_OK);
    EXPECT_EQ(parse.FindPacket(), 1);
    // The garbage is gone and the waiting packet starts the buffer.
    EXPECT_EQ(Kept(parse), Bytes(packet.begin(), packet.begin() + 200));
    // Nothing moves while the header waits.
    EXPECT_EQ(parse.FindPacket(), 1);
    EXPECT_EQ(parse.m_cbUsed, 200);

    // The rest arrives through ReserveTail, with m_cbUsed raised by hand instead of through
    // CommitTail; the search must accept data added either way.
    BYTE* pTail = parse.ReserveTail((LONG)(input.size() - cbFirst));
    ASSERT_NE(pTail, nullptr);
    memcpy(pTail, input.data() + cbFirst, input.size() - cbFirst);
    parse.m_cbUsed += (LONG)(input.size() - cbFirst);

    ASSERT_EQ(parse.FindPacket(), 0);
    EXPECT_EQ(Bytes(parse.m_pData, parse.m_pData + packet.size()), packet);
    ASSERT_EQ(parse.RemovePacket(), S_OK);
    // Removing the packet leaves exactly kEos behind it, which is then found and removed in turn.
    EXPECT_EQ(Kept(parse), kEos);
    ASSERT_EQ(parse.FindPacket(), 0);
    ASSERT_EQ(parse.RemovePacket(), S_OK);
    EXPECT_EQ(parse.m_cbUsed, 0);
}

TEST(NetParse, MaximumCanOnlyBeTightened) {
    // Values above NetPacketMaxPayload are clamped to it, both in the constructor and in
    // SetMaxPayload; smaller values are kept as given.
    CNetParse parse(NetPacketMaxPayload + 100);
    EXPECT_EQ(parse.GetMaxPayload(), NetPacketMaxPayload);
    parse.SetMaxPayload(40);
    EXPECT_EQ(parse.GetMaxPayload(), 40u);
    parse.SetMaxPayload(0xFFFFFFFF);
    EXPECT_EQ(parse.GetMaxPayload(), NetPacketMaxPayload);
}

TEST(NetParse, RemovePacketWithoutAWholePacketChangesNothing) {
    CNetParse parse;
    // E_UNEXPECTED both before any data and with a packet one byte short; in neither case are
    // bytes removed.
    EXPECT_EQ(parse.RemovePacket(), E_UNEXPECTED);
    const Bytes partial(kMessage.begin(), kMessage.end() - 1);
    ASSERT_EQ(parse.Append(partial.data(), (LONG)partial.size()), S_OK);
    EXPECT_EQ(parse.RemovePacket(), E_UNEXPECTED);
    EXPECT_EQ(Kept(parse), partial);
}

TEST(NetParse, ReserveTailRefusesNegativeSizes) {
    CNetParse parse;
    EXPECT_EQ(parse.ReserveTail(-1), nullptr);
    BYTE* pTail = parse.ReserveTail(1024);
    ASSERT_NE(pTail, nullptr);
    // Reserving from empty sets capacity to exactly the request, while m_cbUsed counts only
    // committed bytes.
    EXPECT_EQ(parse.m_cbCapacity, 1024);
    EXPECT_EQ(parse.m_cbUsed, 0);
}

// A read into the reserved tail that fails, or comes back with more than was
// reserved, commits nothing: the buffer holds what it held, and the packet
// waiting in it completes with the next good read.
TEST(NetParse, CommitTailTakesOnlyWhatFitsTheReservation) {
    // 5 bytes of kMessage, so cbRest is 15 - 5 = 10.
    const size_t cbFirst = 5;
    struct Case {
        const char* name;
        LONG cbReserve;
        LONG cbCommit;
        HRESULT hr;
    };
    const LONG cbRest = (LONG)(kMessage.size() - cbFirst);
    const Case cases[] = {
        {"nothing read", cbRest, 0, S_OK},
        {"a negative count", cbRest, -1, E_INVALIDARG},
        {"more than the free tail", cbRest, cbRest + 4096, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNetParse parse;
        ASSERT_EQ(parse.Append(kMessage.data(), (LONG)cbFirst), S_OK);
        ASSERT_EQ(parse.FindPacket(), 1);
        BYTE* pTail = parse.ReserveTail(c.cbReserve);
        ASSERT_NE(pTail, nullptr);
        // What a failed read may have left there.
        memset(pTail, 'Z', (size_t)c.cbReserve);
        // Whatever CommitTail returns, the 'Z' bytes must not become data: the buffer still holds
        // the first 5 bytes, and the packet still waits.
        EXPECT_EQ(parse.CommitTail(c.cbCommit), c.hr);
        EXPECT_EQ(Kept(parse), Bytes(kMessage.begin(), kMessage.begin() + cbFirst));
        EXPECT_EQ(parse.FindPacket(), 1);
        // A fresh reservation after the failed commit takes the real rest, and the packet
        // completes.
        pTail = parse.ReserveTail(cbRest);
        ASSERT_NE(pTail, nullptr);
        memcpy(pTail, kMessage.data() + cbFirst, (size_t)cbRest);
        ASSERT_EQ(parse.CommitTail(cbRest), S_OK);
        ASSERT_EQ(parse.FindPacket(), 0);
        EXPECT_EQ(Kept(parse), kMessage);
    }
}

}  // namespace
