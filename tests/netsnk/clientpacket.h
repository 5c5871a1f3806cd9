// The client's side of the sink's packets, written from the packet layout
// and not from the sink's own code: MD5 of a few parts, a packet framed
// with its checksums, and the RC4 layer's payload cipher. Shared by the
// sink's handshake tests and the flood benchmark's viewer; no test
// framework, no sockets.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "filtercommon/md5encode.h"
#include "filtercommon/packetcrc.h"
#include "filtercommon/rc4encode.h"
#include "interfaces/netpacket.h"

namespace snktest {

using Bytes16 = std::array<BYTE, 16>;

inline Bytes16 Md5(std::initializer_list<std::pair<const void*, size_t>> parts) {
    CMD5Encode md5;
    for (const auto& [p, cb] : parts) md5.Update(p, cb);
    Bytes16 out;
    md5.Final(out.data());
    return out;
}

// XORs a payload with the keystream of RC4 keyed with MD5(sequence | key);
// an empty payload stays as it is.
inline void CryptPayload(BYTE sequence, const Bytes16& key, std::vector<BYTE>* payload) {
    if (payload->empty()) return;
    const Bytes16 packetKey = Md5({{&sequence, 1}, {key.data(), 16}});
    CRC4Encode rc4;
    rc4.SetKey(packetKey.data(), 16);
    rc4.Crypt(payload->data(), payload->data(), payload->size());
}

// A whole packet: header with its CRC-8, then the payload and its CRC-16
// when there is one.
inline std::vector<BYTE> FramePacket(BYTE type, BYTE sequence, const std::vector<BYTE>& payload) {
    std::vector<BYTE> p(NetPacketHeaderSize + (payload.empty() ? 0 : payload.size() + NetPacketCrcSize));
    std::memcpy(p.data(), NetPacketMagicBytes, 4);
    p[PacketHeaderTypeOffset] = type;
    p[PacketHeaderSequenceOffset] = sequence;
    NetPacketWriteLE32(&p[PacketHeaderPayloadLengthOffset], (DWORD)payload.size());
    p[PacketHeaderCrcOffset] = Crc8(p.data(), PacketHeaderCrcSpan);
    if (!payload.empty()) {
        std::memcpy(&p[NetPacketHeaderSize], payload.data(), payload.size());
        NetPacketWriteLE16(&p[NetPacketHeaderSize + payload.size()], Crc16(payload.data(), payload.size()));
    }
    return p;
}

}  // namespace snktest
