#include "netparse.h"

#include "packetcrc.h"

CNetParse::CNetParse(DWORD cbMaxPayload) : m_cbMaxPayload(NetPacketMaxPayload) { SetMaxPayload(cbMaxPayload); }

void CNetParse::SetMaxPayload(DWORD cbMaxPayload) {
    m_cbMaxPayload = cbMaxPayload < NetPacketMaxPayload ? cbMaxPayload : NetPacketMaxPayload;
}

// Resynchronisation is byte by byte: a damaged packet is not skipped as a
// whole, the scan goes on at its second byte, so a valid packet that starts
// inside a damaged one is still found. Only positions holding 'Z' can start a
// packet, so memchr jumps over the others; the result is the same as testing
// every position in turn.
int CNetParse::FindPacket() {
    if (m_pData == NULL || m_cbUsed < NetPacketHeaderSize) return 1;

    const BYTE* const pEnd = m_pData + m_cbUsed;
    const BYTE* p = m_pData;
    int result = 1;
    for (;;) {
        ptrdiff_t r = pEnd - p;
        if (r < NetPacketHeaderSize) break;
        const BYTE* pMagic = (const BYTE*)memchr(p, NetPacketMagicBytes[0], (size_t)(r - NetPacketHeaderSize + 1));
        if (pMagic == NULL) {
            p = pEnd - (NetPacketHeaderSize - 1);
            break;
        }
        p = pMagic;
        r = pEnd - p;
        if (memcmp(p, NetPacketMagicBytes, sizeof(NetPacketMagicBytes)) == 0 &&
            Crc8(p + PacketHeaderTypeOffset, PacketHeaderCrcSpan - PacketHeaderTypeOffset, Crc8AfterMagic) ==
                p[PacketHeaderCrcOffset]) {
            DWORD cbPayload = NetPacketReadLE32(p + PacketHeaderPayloadLengthOffset);
            if (cbPayload == 0) {
                result = 0;
                break;
            }
            // A larger length counts as a damaged header: otherwise one hostile
            // header with a matching CRC-8 would make us wait for data forever.
            if (cbPayload <= m_cbMaxPayload) {
                if (NetPacketSize(cbPayload) > (ULONGLONG)r) break;
                const BYTE* pPayload = p + NetPacketHeaderSize;
                if (Crc16(pPayload, cbPayload) == NetPacketReadLE16(pPayload + cbPayload)) {
                    result = 0;
                    break;
                }
            }
        }
        ++p;
    }

    LONG cbKeep = (LONG)(pEnd - p);
    if (p != m_pData) memmove(m_pData, p, (size_t)cbKeep);
    m_cbUsed = cbKeep;
    return result;
}

BYTE* CNetParse::ReserveTail(LONG cb) {
    BYTE* pb = NULL;
    if (FAILED(GetWritePointer(&pb, cb))) return NULL;
    return pb;
}

HRESULT CNetParse::RemovePacket() {
    if (m_pData == NULL || m_cbUsed < NetPacketHeaderSize) return E_UNEXPECTED;
    ULONGLONG cbPacket = NetPacketSize(NetPacketReadLE32(m_pData + PacketHeaderPayloadLengthOffset));
    if (cbPacket > (ULONGLONG)m_cbUsed) return E_UNEXPECTED;
    LONG cbRest = m_cbUsed - (LONG)cbPacket;
    memmove(m_pData, m_pData + cbPacket, (size_t)cbRest);
    m_cbUsed = cbRest;
    return S_OK;
}
