#include "filtercommon/rc4packet.h"

#include "filtercommon/md5encode.h"
#include "interfaces/netpacket.h"
#include "filtercommon/packetcrc.h"
#include "filtercommon/rc4encode.h"
#include "wincrypt.h"

namespace {

void CryptPayload(BYTE* pbPacket, DWORD cbPayload, const BYTE key[16]) {
    BYTE packetKey[16];
    CMD5Encode md5;
    md5.Update(&pbPacket[PacketHeaderSequenceOffset], 1);
    md5.Update(key, 16);
    md5.Final(packetKey);
    CRC4Encode rc4;
    rc4.SetKey(packetKey, sizeof packetKey);
    SecureZeroMemory(packetKey, sizeof packetKey);
    BYTE* pbPayload = pbPacket + NetPacketHeaderSize;
    rc4.Crypt(pbPayload, pbPayload, cbPayload);
}

void FixChecksums(BYTE* pbPacket, DWORD cbPayload) {
    pbPacket[PacketHeaderCrcOffset] = Crc8(pbPacket, PacketHeaderCrcSpan);
    if (cbPayload > 0)
        NetPacketWriteLE16(pbPacket + NetPacketHeaderSize + cbPayload,
                           Crc16(pbPacket + NetPacketHeaderSize, cbPayload));
}

}  // namespace

void ApplyRC4PacketLayer(BYTE* pbPacket, const BYTE key[16]) {
    const DWORD cbPayload = NetPacketReadLE32(pbPacket + PacketHeaderPayloadLengthOffset);
    pbPacket[PacketHeaderTypeOffset] |= RC4PayloadFlag;
    if (cbPayload > 0) CryptPayload(pbPacket, cbPayload, key);
    FixChecksums(pbPacket, cbPayload);
}

void RemoveRC4PacketLayer(BYTE* pbPacket, const BYTE key[16]) {
    const DWORD cbPayload = NetPacketReadLE32(pbPacket + PacketHeaderPayloadLengthOffset);
    pbPacket[PacketHeaderTypeOffset] &= (BYTE)~RC4PayloadFlag;
    if (cbPayload > 0) CryptPayload(pbPacket, cbPayload, key);
    FixChecksums(pbPacket, cbPayload);
}
