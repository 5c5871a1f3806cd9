// The finder over a long stream of valid packets with garbage and damaged
// packets spliced in: however the stream is cut into reads, exactly the valid
// packets come out, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "filtercommon/netparse.h"
#include "tests/filtercommon/netparse/packethelpers.h"

namespace {

struct Stream {
    Bytes bytes;
    std::vector<Bytes> packets;  // the valid ones, in stream order
};

Bytes RandomBytes(std::mt19937& rng, size_t cb, bool bNoMagic) {
    Bytes bytes(cb);
    for (BYTE& b : bytes) {
        b = (BYTE)rng();
        if (bNoMagic && b == 'Z') b = 'Y';
    }
    return bytes;
}

size_t PayloadSize(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0:
            return 0;
        case 1:
            return 1 + rng() % 4;
        case 2:
            return 2000 + rng() % 18000;
        default:
            return rng() % 1400;
    }
}

Stream MakeStream(unsigned seed) {
    std::mt19937 rng(seed);
    Stream stream;
    BYTE sequence = 0;
    for (int i = 0; i < 400; ++i) {
        size_t cbPayload = PayloadSize(rng);
        Bytes packet = Packet((BYTE)(rng() % 11), sequence++, RandomBytes(rng, cbPayload, false));
        switch (rng() % 10) {
            case 0:  // garbage, which never holds a magic
                stream.bytes += RandomBytes(rng, rng() % 300, true);
                break;
            case 1:  // wrong header checksum
                packet[PacketHeaderCrcOffset] ^= (BYTE)(1 + rng() % 255);
                stream.bytes += packet;
                continue;
            case 2:  // wrong payload checksum
                if (cbPayload > 0) {
                    packet[NetPacketHeaderSize + rng() % cbPayload] ^= (BYTE)(1 + rng() % 255);
                    stream.bytes += packet;
                    continue;
                }
                break;
            case 3:  // cut short; the reader waits for its length, then resyncs
                packet.resize(1 + rng() % (packet.size() - 1));
                stream.bytes += packet;
                continue;
            case 4:  // a header announcing more than any packet may carry
                stream.bytes += HeaderClaiming(NetPacketMaxPayload + 1 + rng() % 1000);
                break;
        }
        stream.bytes += packet;
        stream.packets.push_back(packet);
    }
    // Enough trailing garbage for every cut-short packet's announced length to
    // have arrived, so the last valid packets come out too.
    stream.bytes += RandomBytes(rng, NetPacketHeaderSize + 20000 + NetPacketCrcSize, true);
    return stream;
}

// Feeds the stream in reads of the given sizes, taking turns between the
// ways in (Append; ReserveTail plus a raise of m_cbUsed; and a reserved tail
// larger than the read, as a file read that came back short leaves it,
// filled with what came and junk behind it, of which only the read is
// committed), and collects the packets found after each read.
std::vector<Bytes> Parse(const Bytes& input, const std::function<size_t()>& nextRead) {
    CNetParse parse;
    std::vector<Bytes> found;
    size_t pos = 0;
    int way = 0;
    while (pos < input.size()) {
        size_t cb = std::min(nextRead(), input.size() - pos);
        if (way == 0) {
            EXPECT_EQ(parse.Append(input.data() + pos, (LONG)cb), S_OK);
        } else {
            const size_t cbReserved = way == 1 ? cb : cb + 1 + cb % 97;
            BYTE* pTail = parse.ReserveTail((LONG)cbReserved);
            EXPECT_NE(pTail, nullptr);
            if (pTail == NULL) break;
            memcpy(pTail, input.data() + pos, cb);
            if (way == 1) {
                parse.m_cbUsed += (LONG)cb;
            } else {
                memset(pTail + cb, 'Z', cbReserved - cb);
                EXPECT_EQ(parse.CommitTail((LONG)cb), S_OK);
            }
        }
        way = (way + 1) % 3;
        pos += cb;
        while (parse.FindPacket() == 0) {
            DWORD cbPayload = NetPacketReadLE32(parse.m_pData + PacketHeaderPayloadLengthOffset);
            found.emplace_back(parse.m_pData, parse.m_pData + NetPacketSize(cbPayload));
            EXPECT_EQ(parse.RemovePacket(), S_OK);
        }
        // Without a waiting header at most 10 bytes stay behind.
        EXPECT_LE((ULONGLONG)parse.m_cbUsed,
                  parse.m_cbUsed >= NetPacketHeaderSize
                      ? NetPacketSize(NetPacketReadLE32(parse.m_pData + PacketHeaderPayloadLengthOffset)) - 1
                      : 10);
    }
    return found;
}

TEST(NetParseStream, EveryChunkingYieldsExactlyTheValidPackets) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const Stream stream = MakeStream(seed);
        ASSERT_GT(stream.packets.size(), 250u);

        std::mt19937 rng(seed * 7919);
        struct Chunking {
            const char* name;
            std::function<size_t()> next;
        };
        const Chunking chunkings[] = {
            {"all at once", [] { return SIZE_MAX; }},
            {"one byte", [] { return (size_t)1; }},
            {"1 to 16 bytes", [&] { return (size_t)(1 + rng() % 16); }},
            {"1024-byte reads", [] { return (size_t)1024; }},
            {"1 byte to 64 KiB", [&] { return (size_t)(1 + rng() % 65536); }},
        };
        for (const Chunking& chunking : chunkings) {
            SCOPED_TRACE(chunking.name);
            std::vector<Bytes> found = Parse(stream.bytes, chunking.next);
            ASSERT_EQ(found.size(), stream.packets.size());
            for (size_t i = 0; i < found.size(); ++i) ASSERT_EQ(found[i], stream.packets[i]) << "packet " << i;
        }
    }
}

}  // namespace
