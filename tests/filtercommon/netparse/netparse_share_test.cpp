// CNetParse's shared blocks: bytes handed out with ShareBlock stay where
// they are and unchanged whatever the buffer does next, and holders that
// never let go cannot make it set aside more than its share limit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "filtercommon/netparse.h"
#include "tests/filtercommon/netparse/packethelpers.h"

namespace {

// A packet's payload as a holder keeps it: the block reference, where the
// bytes lie and what they were when shared.
struct Held {
    CParseBlock* pBlock;
    const BYTE* pb;
    Bytes expected;
};

Bytes PayloadOf(BYTE seed, size_t cb) {
    Bytes payload(cb);
    for (size_t i = 0; i < cb; ++i) payload[i] = (BYTE)(seed * 31 + i * 7);
    return payload;
}

// Finds the next packet and shares its payload; false when there is none or
// the buffer refuses.
bool ShareNext(CNetParse& parse, Held* pHeld) {
    if (parse.FindPacket() != 0) return false;
    const DWORD cb = NetPacketReadLE32(parse.m_pData + PacketHeaderPayloadLengthOffset);
    const BYTE* pb = parse.m_pData + NetPacketHeaderSize;
    CParseBlock* pBlock = parse.ShareBlock();
    if (pBlock == NULL) return false;
    *pHeld = {pBlock, pb, Bytes(pb, pb + cb)};
    return parse.RemovePacket() == S_OK;
}

TEST(NetParseShare, HeldBytesOutliveWhatTheBufferDoesNext) {
    const Bytes first = Packet(2, 0, PayloadOf(1, 300));
    const Bytes second = Packet(2, 1, PayloadOf(2, 300));
    // Enough to need a larger block than the first packets filled.
    Bytes many;
    for (int i = 0; i < 40; ++i) many += Packet(2, (BYTE)(2 + i), PayloadOf((BYTE)(3 + i), 500));

    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<CNetParse>&)> next;
    };
    // Each starts with the first packet shared and removed and the first 100
    // bytes of the second waiting behind it.
    const Case cases[] = {
        {"the rest moves down once the block runs out of packets",
         [&](std::unique_ptr<CNetParse>& pParse) {
             CNetParse& parse = *pParse;
             EXPECT_EQ(parse.FindPacket(), 1);
             ASSERT_EQ(parse.Append(second.data() + 100, (LONG)second.size() - 100), S_OK);
             ASSERT_EQ(parse.FindPacket(), 0);
             ASSERT_EQ(parse.RemovePacket(), S_OK);
             // Fills the front of the block, where the moved bytes would go.
             ASSERT_EQ(parse.Append(many.data(), 200), S_OK);
             parse.FindPacket();
         }},
        {"the block grows",
         [&](std::unique_ptr<CNetParse>& pParse) {
             CNetParse& parse = *pParse;
             ASSERT_EQ(parse.Append(second.data() + 100, (LONG)second.size() - 100), S_OK);
             ASSERT_EQ(parse.Append(many.data(), (LONG)many.size()), S_OK);
             while (parse.FindPacket() == 0) ASSERT_EQ(parse.RemovePacket(), S_OK);
         }},
        {"the buffer is emptied and filled again",
         [&](std::unique_ptr<CNetParse>& pParse) {
             CNetParse& parse = *pParse;
             parse.Empty();
             ASSERT_EQ(parse.Append(many.data(), (LONG)many.size()), S_OK);
             while (parse.FindPacket() == 0) ASSERT_EQ(parse.RemovePacket(), S_OK);
         }},
        {"the buffer is cleared and filled again",
         [&](std::unique_ptr<CNetParse>& pParse) {
             CNetParse& parse = *pParse;
             parse.Clear();
             ASSERT_EQ(parse.Append(many.data(), (LONG)many.size()), S_OK);
             while (parse.FindPacket() == 0) ASSERT_EQ(parse.RemovePacket(), S_OK);
         }},
        {"the next reads land in the reserved tail",
         [&](std::unique_ptr<CNetParse>& pParse) {
             CNetParse& parse = *pParse;
             const Bytes rest = Bytes(second.begin() + 100, second.end()) + many;
             // Larger than any block so far: the tail must grow, and its
             // junk must land nowhere a holder reads.
             for (LONG cbReserve : {(LONG)rest.size() * 2, (LONG)rest.size()}) {
                 BYTE* pTail = parse.ReserveTail(cbReserve);
                 ASSERT_NE(pTail, nullptr);
                 memset(pTail, 'Z', (size_t)cbReserve);
             }
             BYTE* pTail = parse.ReserveTail((LONG)rest.size());
             ASSERT_NE(pTail, nullptr);
             memcpy(pTail, rest.data(), rest.size());
             ASSERT_EQ(parse.CommitTail((LONG)rest.size()), S_OK);
             while (parse.FindPacket() == 0) ASSERT_EQ(parse.RemovePacket(), S_OK);
         }},
        {"the buffer is destroyed", [](std::unique_ptr<CNetParse>& pParse) { pParse.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pParse = std::make_unique<CNetParse>();
        CNetParse& parse = *pParse;
        const Bytes start = first + Bytes(second.begin(), second.begin() + 100);
        ASSERT_EQ(parse.Append(start.data(), (LONG)start.size()), S_OK);
        Held held = {};
        ASSERT_TRUE(ShareNext(parse, &held));
        c.next(pParse);
        EXPECT_EQ(Bytes(held.pb, held.pb + held.expected.size()), held.expected);
        held.pBlock->Release();
    }
}

// The same stream through a buffer whose every packet is shared and held
// for a while, and through one that shares nothing: the same packets, and
// every held payload intact when let go.
TEST(NetParseShare, SharingFindsThePacketsAnUnsharedBufferFinds) {
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        stream += Packet(2, (BYTE)i, PayloadOf((BYTE)i, 50 + (size_t)(i * 37) % 900));
        if (i % 7 == 0) stream += Garbage(13, (BYTE)i);
    }
    CNetParse plain;
    CNetParse shared;
    std::vector<Held> held;
    size_t cFound = 0;
    for (size_t pos = 0; pos < stream.size(); pos += 333) {
        const LONG cb = (LONG)std::min<size_t>(333, stream.size() - pos);
        ASSERT_EQ(plain.Append(stream.data() + pos, cb), S_OK);
        ASSERT_EQ(shared.Append(stream.data() + pos, cb), S_OK);
        for (;;) {
            const int result = plain.FindPacket();
            ASSERT_EQ(shared.FindPacket(), result);
            if (result != 0) break;
            ASSERT_EQ(Bytes(shared.m_pData, shared.m_pData + NetPacketHeaderSize),
                      Bytes(plain.m_pData, plain.m_pData + NetPacketHeaderSize));
            const DWORD cbPayload = NetPacketReadLE32(shared.m_pData + PacketHeaderPayloadLengthOffset);
            const BYTE* pb = shared.m_pData + NetPacketHeaderSize;
            CParseBlock* pBlock = shared.ShareBlock();
            ASSERT_NE(pBlock, nullptr);
            held.push_back({pBlock, pb, Bytes(pb, pb + cbPayload)});
            ASSERT_EQ(plain.RemovePacket(), S_OK);
            ASSERT_EQ(shared.RemovePacket(), S_OK);
            ++cFound;
            // Holders let go out of order and some time later.
            if (held.size() > 20) {
                const size_t i = (cFound * 7) % held.size();
                EXPECT_EQ(Bytes(held[i].pb, held[i].pb + held[i].expected.size()), held[i].expected);
                held[i].pBlock->Release();
                held.erase(held.begin() + (ptrdiff_t)i);
            }
        }
    }
    EXPECT_EQ(cFound, 300u);
    for (Held& h : held) {
        EXPECT_EQ(Bytes(h.pb, h.pb + h.expected.size()), h.expected);
        h.pBlock->Release();
    }
}

// Holders that keep every payload: the blocks left to them stop at the
// limit, past which the buffer refuses to share (its callers copy), and the
// buffer shares again once they let go.
TEST(NetParseShare, HoldersThatNeverLetGoPinNoMoreThanTheLimit) {
    constexpr LONGLONG kLimit = 65536;
    CNetParse parse;
    parse.SetShareLimit(kLimit);
    std::vector<Held> held;
    int cRefused = 0;
    for (int i = 0; i < 400; ++i) {
        // A forged header with a long length now and then grows the block.
        const Bytes packet =
            (i % 50 == 7 ? HeaderClaiming(20000) : Bytes()) + Packet(2, (BYTE)i, PayloadOf((BYTE)i, 700));
        ASSERT_EQ(parse.Append(packet.data(), (LONG)packet.size()), S_OK);
        while (parse.FindPacket() == 0) {
            const DWORD cbPayload = NetPacketReadLE32(parse.m_pData + PacketHeaderPayloadLengthOffset);
            const BYTE* pb = parse.m_pData + NetPacketHeaderSize;
            if (CParseBlock* pBlock = parse.ShareBlock()) {
                held.push_back({pBlock, pb, Bytes(pb, pb + cbPayload)});
            } else {
                ++cRefused;
            }
            ASSERT_EQ(parse.RemovePacket(), S_OK);
            EXPECT_LE(parse.SharedBytes(), kLimit);
        }
    }
    EXPECT_GT(cRefused, 0);
    for (Held& h : held) {
        EXPECT_EQ(Bytes(h.pb, h.pb + h.expected.size()), h.expected);
        h.pBlock->Release();
    }
    held.clear();
    // Let go: the next blocks are shared again.
    int cShared = 0;
    for (int i = 0; i < 200; ++i) {
        const Bytes packet = Packet(2, (BYTE)i, PayloadOf((BYTE)i, 700));
        ASSERT_EQ(parse.Append(packet.data(), (LONG)packet.size()), S_OK);
        while (parse.FindPacket() == 0) {
            if (CParseBlock* pBlock = parse.ShareBlock()) {
                ++cShared;
                pBlock->Release();
            }
            ASSERT_EQ(parse.RemovePacket(), S_OK);
        }
    }
    EXPECT_EQ(cShared, 200);
    EXPECT_LE(parse.SharedBytes(), kLimit);
}

}  // namespace
