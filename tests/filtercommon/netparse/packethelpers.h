// Packet building blocks for the finder's tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "filtercommon/framepacket.h"
#include "filtercommon/packetcrc.h"

using Bytes = std::vector<BYTE>;

// "5A 4B 53" -> {0x5A, 0x4B, 0x53}
inline Bytes Hex(const char* psz) {
    Bytes bytes;
    unsigned value;
    int consumed;
    while (sscanf(psz, " %2x%n", &value, &consumed) == 1) {
        bytes.push_back((BYTE)value);
        psz += consumed;
    }
    return bytes;
}

inline Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

// A whole valid packet framed by the library's writer helpers.
inline Bytes Packet(BYTE type, BYTE sequence, const Bytes& payload) {
    Bytes packet(NetPacketHeaderSize);
    if (FAILED(FramePacketHeader(packet.data(), type, sequence, payload.size()))) return {};
    if (!payload.empty()) {
        packet = packet + payload;
        BYTE crc[2];
        FramePayloadCrc(crc, Crc16(payload.data(), payload.size()));
        packet = packet + Bytes{crc[0], crc[1]};
    }
    return packet;
}

// A header with any length field and a matching header checksum.
inline Bytes HeaderClaiming(DWORD cbPayload, BYTE type = 2) {
    Bytes header = {0x5A, 0x4B, 0x53, 0x46, type, 0, 0, 0, 0, 0, 0};
    NetPacketWriteLE32(header.data() + PacketHeaderPayloadLengthOffset, cbPayload);
    header[PacketHeaderCrcOffset] = Crc8(header.data(), PacketHeaderCrcSpan);
    return header;
}

inline Bytes Garbage(size_t cb, BYTE seed = 1) {
    Bytes bytes(cb);
    for (size_t i = 0; i < cb; ++i) {
        BYTE b = (BYTE)(seed + i * 37);
        bytes[i] = b == 'Z' ? 'Y' : b;
    }
    return bytes;
}
