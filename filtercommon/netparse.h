// CNetParse: the receive buffer of every reader of the packet stream. It
// finds valid packets in arbitrary input and drops what cannot be one.
//
// Readers put bytes in (ReserveTail and a raise of m_cbUsed, or Append), then
// while FindPacket returns 0 handle the packet at m_pData and RemovePacket;
// when it returns 1 they read more. A found packet always starts at m_pData:
// header there, payload at m_pData + 11, its checksum behind the payload.
//
// Owned by one reading thread; no lock.
#pragma once

#include "buffer.h"
#include "netpacket.h"

class CNetParse : public CBuffer {
public:
    // cbMaxPayload: the largest payload this reader accepts; a header that
    // announces more is treated as damaged. Never above NetPacketMaxPayload.
    explicit CNetParse(DWORD cbMaxPayload = NetPacketMaxPayload);

    // 0: a complete, valid packet begins at m_pData, and every byte that
    // stood before it has been dropped. 1: no complete valid packet yet;
    // what cannot begin one has been dropped and the rest moved to the start
    // (at most 10 bytes when no valid header was seen; a valid header whose
    // payload is still missing stays at the start with all bytes after it).
    int FindPacket();
    // The address of cb free bytes after the used ones; NULL when the buffer
    // cannot grow or cb < 0.
    BYTE* ReserveTail(LONG cb);
    // Drops the packet that FindPacket left at the start. E_UNEXPECTED, with
    // nothing dropped, when the buffer does not hold a whole packet there.
    HRESULT RemovePacket();

    void SetMaxPayload(DWORD cbMaxPayload);
    DWORD GetMaxPayload() const { return m_cbMaxPayload; }

private:
    DWORD m_cbMaxPayload;
};
