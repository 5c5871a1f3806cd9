// CNetParse over arbitrary bytes. The first input byte chooses the read sizes
// and the reader's payload bound; the rest is the stream. Every packet found
// must be whole and valid, what stays behind must be bounded, and reading the
// stream in pieces must find the same packets as reading it at once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "filtercommon/netparse.h"
#include "filtercommon/packetcrc.h"

namespace {

void Require(bool bHolds, const char* pszWhat) {
    if (!bHolds) {
        fprintf(stderr, "netparse invariant broken: %s\n", pszWhat);
        abort();
    }
}

void CheckFound(const CNetParse& parse) {
    const BYTE* pb = parse.m_pData;
    Require(parse.m_cbUsed >= NetPacketHeaderSize, "a found packet has a whole header");
    Require(memcmp(pb, NetPacketMagicBytes, 4) == 0, "magic");
    Require(Crc8(pb, PacketHeaderCrcSpan) == pb[PacketHeaderCrcOffset], "header checksum");
    DWORD cbPayload = NetPacketReadLE32(pb + PacketHeaderPayloadLengthOffset);
    Require(cbPayload <= parse.GetMaxPayload(), "payload bound");
    Require(NetPacketSize(cbPayload) <= (ULONGLONG)parse.m_cbUsed, "whole packet buffered");
    if (cbPayload > 0)
        Require(Crc16(pb + NetPacketHeaderSize, cbPayload) == NetPacketReadLE16(pb + NetPacketHeaderSize + cbPayload),
                "payload checksum");
}

void CheckWaiting(const CNetParse& parse) {
    if (parse.m_cbUsed < NetPacketHeaderSize) return;
    // More than 10 bytes stay only behind a valid header whose packet is
    // still incomplete.
    const BYTE* pb = parse.m_pData;
    Require(memcmp(pb, NetPacketMagicBytes, 4) == 0, "kept bytes start with a magic");
    Require(Crc8(pb, PacketHeaderCrcSpan) == pb[PacketHeaderCrcOffset], "kept header is valid");
    DWORD cbPayload = NetPacketReadLE32(pb + PacketHeaderPayloadLengthOffset);
    Require(cbPayload > 0 && cbPayload <= parse.GetMaxPayload(), "kept header's length is acceptable");
    Require(NetPacketSize(cbPayload) > (ULONGLONG)parse.m_cbUsed, "kept packet is incomplete");
}

std::vector<std::vector<BYTE>> Parse(const BYTE* pb, size_t cb, DWORD cbMaxPayload, unsigned readSeed) {
    CNetParse parse(cbMaxPayload);
    std::vector<std::vector<BYTE>> found;
    size_t pos = 0;
    unsigned state = readSeed;
    while (pos < cb) {
        size_t cbRead = cb - pos;
        if (readSeed != 0) {
            state = state * 1103515245u + 12345u;
            cbRead = std::min(cbRead, (size_t)(1 + (state >> 16) % 64));
        }
        BYTE* pTail = parse.ReserveTail((LONG)cbRead);
        Require(pTail != NULL, "small reservations succeed");
        memcpy(pTail, pb + pos, cbRead);
        parse.m_cbUsed += (LONG)cbRead;
        pos += cbRead;
        while (parse.FindPacket() == 0) {
            CheckFound(parse);
            DWORD cbPayload = NetPacketReadLE32(parse.m_pData + PacketHeaderPayloadLengthOffset);
            found.emplace_back(parse.m_pData, parse.m_pData + NetPacketSize(cbPayload));
            Require(parse.RemovePacket() == S_OK, "RemovePacket after a find");
        }
        CheckWaiting(parse);
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    BYTE control = data[0];
    // Half the inputs run with a tight bound, as the sink's handshake reads.
    DWORD cbMaxPayload = (control & 0x80) ? NetPacketMaxPayload : (DWORD)(control & 0x7F);
    unsigned readSeed = 1u + control;
    auto inPieces = Parse(data + 1, size - 1, cbMaxPayload, readSeed);
    auto atOnce = Parse(data + 1, size - 1, cbMaxPayload, 0);
    Require(inPieces == atOnce, "the same packets whatever the reads");
    return 0;
}
