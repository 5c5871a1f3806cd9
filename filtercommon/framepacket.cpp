#include "filtercommon/framepacket.h"

#include "filtercommon/packetcrc.h"

HRESULT FramePacketHeader(BYTE* pbHeader, BYTE type, BYTE sequence, SIZE_T cbPayload) {
    if (pbHeader == NULL) return E_POINTER;
    if (cbPayload > NetPacketMaxPayload) return E_INVALIDARG;
    memcpy(pbHeader + PacketHeaderMagicOffset, NetPacketMagicBytes, sizeof(NetPacketMagicBytes));
    pbHeader[PacketHeaderTypeOffset] = type;
    pbHeader[PacketHeaderSequenceOffset] = sequence;
    NetPacketWriteLE32(pbHeader + PacketHeaderPayloadLengthOffset, (DWORD)cbPayload);
    pbHeader[PacketHeaderCrcOffset] =
        Crc8(pbHeader + PacketHeaderTypeOffset, PacketHeaderCrcSpan - PacketHeaderTypeOffset, Crc8AfterMagic);
    return S_OK;
}
