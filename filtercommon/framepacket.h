// Helpers for writers of the packet stream (multiplexer, sink): the header
// and the payload checksum as they go on the wire.
#pragma once

#include "interfaces/netpacket.h"
#include "wintypes.h"

// Fills the 11 header bytes at pbHeader: magic, type, sequence, payload length
// and the header checksum. A payload longer than NetPacketMaxPayload gives
// E_INVALIDARG and writes nothing, since no reader would accept the packet.
HRESULT FramePacketHeader(BYTE* pbHeader, BYTE type, BYTE sequence, SIZE_T cbPayload);

// The two checksum bytes that follow a non-empty payload, over the payload
// as sent; pass the CRC-16 of all payload pieces (Crc16 continues).
inline void FramePayloadCrc(BYTE* pbCrc, WORD payloadCrc) { NetPacketWriteLE16(pbCrc, payloadCrc); }
