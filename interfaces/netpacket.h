// Framing of the VORN byte stream, shared by every writer (multiplexer, sink)
// and every reader (demultiplexer, sink handshake, encrypting connection).
//
// A packet is an 11-byte header, the payload, and a 16-bit payload checksum
// that is present only when the payload is not empty. Multi-byte fields are
// little-endian. The header is read and written by byte offset: no struct of
// this header is ever cast onto received bytes.
#pragma once

#include "wintypes.h"

// "ZKSF" as the four bytes on the wire, and as a little-endian 32-bit value.
inline constexpr BYTE NetPacketMagicBytes[4] = {0x5A, 0x4B, 0x53, 0x46};
inline constexpr DWORD NetPacketMagic = 0x46534B5A;

inline constexpr int NetPacketHeaderSize = 11;
inline constexpr int NetPacketCrcSize = 2;

// Byte offsets of the header fields.
inline constexpr int PacketHeaderMagicOffset = 0;
inline constexpr int PacketHeaderTypeOffset = 4;
inline constexpr int PacketHeaderSequenceOffset = 5;
inline constexpr int PacketHeaderPayloadLengthOffset = 6;
inline constexpr int PacketHeaderCrcOffset = 10;
// The header checksum covers bytes 0-9.
inline constexpr int PacketHeaderCrcSpan = 10;

// The largest payload any writer may frame and any reader accepts. It covers
// the largest sample a multiplexer input delivers in one packet, the same
// sample AES-padded with its record prefix, and a stream descriptor with its
// format block. A reader that knows a tighter bound (the sink's handshake
// reads packets of a few dozen bytes) may pass one to CNetParse, never a
// looser one. Keeping the bound far below 2^31 also keeps every packet size
// (13 + payloadLength) within the buffers' signed 32-bit counts.
inline constexpr DWORD NetPacketMaxPayload = 16777216;

// The type byte. Scoped, because the payload records of the stream share
// these names (the StreamHeader record travels in a StreamHeader packet).
enum class NetPacketType : BYTE {
    StreamHeader = 0,
    StreamDescriptor = 1,
    SamplePacket = 2,
    EndOfStreamPacket = 3,  // empty payload, never encrypted
    MessagePacket = 4,
    LogonChallenge = 5,
    EncryptionOffer = 6,
    EncryptedStreamHeader = 7,
    EncryptedStreamDescriptor = 8,
    EncryptedSamplePacket = 9,
    EncryptedMessagePacket = 10,
    LogonResponse = 0x80,
    EncryptionAnswer = 0x81,
};

// ORed into the type byte of every packet the sink's encrypting connection
// sends; its payload, when not empty, is RC4-encrypted. The packet finder
// gives the bit no meaning.
inline constexpr BYTE RC4PayloadFlag = 0x40;

// The header as it lies on the wire, for writers that assemble one in place.
struct PacketHeader {
    BYTE magic[4];
    BYTE type;
    BYTE sequence;
    BYTE payloadLength[4];  // little-endian
    BYTE headerCrc;         // CRC-8 of bytes 0-9
};
static_assert(sizeof(PacketHeader) == NetPacketHeaderSize);
static_assert(offsetof(PacketHeader, type) == PacketHeaderTypeOffset);
static_assert(offsetof(PacketHeader, sequence) == PacketHeaderSequenceOffset);
static_assert(offsetof(PacketHeader, payloadLength) == PacketHeaderPayloadLengthOffset);
static_assert(offsetof(PacketHeader, headerCrc) == PacketHeaderCrcOffset);

// Bytes a whole packet occupies: 11 for an empty payload, 13 + L otherwise.
// 64-bit, so that a hostile L near 2^32 cannot wrap.
inline constexpr ULONGLONG NetPacketSize(DWORD payloadLength) {
    return payloadLength == 0 ? (ULONGLONG)NetPacketHeaderSize
                              : (ULONGLONG)NetPacketHeaderSize + payloadLength + NetPacketCrcSize;
}

inline DWORD NetPacketReadLE32(const BYTE* pb) {
    return (DWORD)pb[0] | ((DWORD)pb[1] << 8) | ((DWORD)pb[2] << 16) | ((DWORD)pb[3] << 24);
}

inline WORD NetPacketReadLE16(const BYTE* pb) { return (WORD)(pb[0] | (pb[1] << 8)); }

inline void NetPacketWriteLE32(BYTE* pb, DWORD value) {
    pb[0] = (BYTE)value;
    pb[1] = (BYTE)(value >> 8);
    pb[2] = (BYTE)(value >> 16);
    pb[3] = (BYTE)(value >> 24);
}

inline void NetPacketWriteLE16(BYTE* pb, WORD value) {
    pb[0] = (BYTE)value;
    pb[1] = (BYTE)(value >> 8);
}
