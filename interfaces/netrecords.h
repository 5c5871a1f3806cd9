// Payload records of the multiplexed stream: what the multiplexer writes into
// the packets of netpacket.h and the demultiplexer reads back.
//
// Every record is laid out here by byte offset, little-endian, with no
// padding. Writers fill byte arrays at these offsets and readers read them
// with length checks; no native struct is ever cast onto received bytes.
// Times are signed 64-bit counts of 100 ns. A GUID travels in its 16-byte
// memory form: a 32-bit, two 16-bit little-endian fields, then 8 bytes.
#pragma once

#include "interfaces/netpacket.h"
#include "wintypes.h"

// StreamHeader (packet type 0, or inside type 7): one per header group; its
// base time is the start of the sample whose writing caused the group.
inline constexpr int StreamHeaderSize = 18;
inline constexpr int StreamHeaderStreamCountOffset = 0;  // unsigned byte
inline constexpr int StreamHeaderReserved1Offset = 1;    // always 1
inline constexpr int StreamHeaderBaseTimeOffset = 2;     // signed 64-bit
inline constexpr int StreamHeaderReserved2Offset = 10;   // two zero 32-bit words
inline constexpr BYTE StreamHeaderReserved1Value = 1;

// StreamDescriptor (packet type 1, or inside type 8): the fixed 58 bytes,
// followed by the stream's format block up to the end of the payload.
inline constexpr int StreamDescriptorSize = 58;
inline constexpr int StreamDescriptorStreamIndexOffset = 0;  // unsigned byte
inline constexpr int StreamDescriptorTypeFlagsOffset = 1;
inline constexpr int StreamDescriptorMajorTypeOffset = 2;    // GUID
inline constexpr int StreamDescriptorSubTypeOffset = 18;     // GUID
inline constexpr int StreamDescriptorSampleSizeOffset = 34;  // signed 32-bit
inline constexpr int StreamDescriptorBufferSizeOffset = 38;  // signed 32-bit
inline constexpr int StreamDescriptorFormatTypeOffset = 42;  // GUID
inline constexpr int StreamDescriptorFormatOffset = 58;
inline constexpr BYTE StreamTypeFlagFixedSizeSamples = 0x01;
inline constexpr BYTE StreamTypeFlagTemporalCompression = 0x02;

// SampleHeader: the first 18 bytes of a SamplePacket (type 2, or inside
// type 9); the sample's bytes (at least one) follow it.
inline constexpr int SampleHeaderSize = 18;
inline constexpr int SampleHeaderStreamIndexOffset = 0;  // unsigned byte
inline constexpr int SampleHeaderFlagsOffset = 1;
inline constexpr int SampleHeaderStartTimeOffset = 2;  // signed 64-bit
inline constexpr int SampleHeaderDurationOffset = 10;  // signed 64-bit
inline constexpr BYTE SampleFlagDiscontinuity = 0x01;
inline constexpr BYTE SampleFlagPreroll = 0x02;
inline constexpr BYTE SampleFlagSyncPoint = 0x04;
// Set together by the writer: the start time and the duration are the
// sample's own; without them the start is a fallback and the duration 0.
inline constexpr BYTE SampleFlagStartTime = 0x08;
inline constexpr BYTE SampleFlagDuration = 0x10;

// MessagePacket (type 4, or inside type 10): the text as UTF-16LE code units,
// without a terminator; an empty text is an empty payload.

// KeyExchangePrefix: the clear first 33 bytes of an EncryptedStreamHeader
// (type 7), followed by the ciphertext of the StreamHeader.
inline constexpr int KeyExchangePrefixSize = 33;
inline constexpr int KeyExchangeModeOffset = 0;  // the encryption mode, 1 or 2
inline constexpr int KeyExchangeSaltOffset = 1;
inline constexpr int KeyExchangeSaltSize = 16;
inline constexpr int KeyExchangeVerifierOffset = 17;
inline constexpr int KeyExchangeVerifierSize = 16;

// The encryption modes as the mode byte carries them.
inline constexpr BYTE NetEncryptionModeNone = 0;
inline constexpr BYTE NetEncryptionModeAes128 = 1;
inline constexpr BYTE NetEncryptionModeAes256 = 2;

// The encrypted packet type that carries a plain record type (types 0, 1, 2
// and 4), or the type itself for the types that are never encrypted.
inline constexpr BYTE NetEncryptedPacketType(BYTE plainType) {
    switch (plainType) {
        case (BYTE)NetPacketType::StreamHeader:
            return (BYTE)NetPacketType::EncryptedStreamHeader;
        case (BYTE)NetPacketType::StreamDescriptor:
            return (BYTE)NetPacketType::EncryptedStreamDescriptor;
        case (BYTE)NetPacketType::SamplePacket:
            return (BYTE)NetPacketType::EncryptedSamplePacket;
        case (BYTE)NetPacketType::MessagePacket:
            return (BYTE)NetPacketType::EncryptedMessagePacket;
        default:
            return plainType;
    }
}

inline void NetRecordWriteLE64(BYTE* pb, LONGLONG value) {
    NetPacketWriteLE32(pb, (DWORD)((ULONGLONG)value & 0xFFFFFFFFu));
    NetPacketWriteLE32(pb + 4, (DWORD)((ULONGLONG)value >> 32));
}

inline LONGLONG NetRecordReadLE64(const BYTE* pb) {
    return (LONGLONG)(((ULONGLONG)NetPacketReadLE32(pb + 4) << 32) | NetPacketReadLE32(pb));
}

inline void NetRecordWriteGuid(BYTE* pb, const GUID& guid) {
    NetPacketWriteLE32(pb, guid.Data1);
    NetPacketWriteLE16(pb + 4, guid.Data2);
    NetPacketWriteLE16(pb + 6, guid.Data3);
    for (int i = 0; i < 8; ++i) pb[8 + i] = guid.Data4[i];
}

inline GUID NetRecordReadGuid(const BYTE* pb) {
    GUID guid;
    guid.Data1 = NetPacketReadLE32(pb);
    guid.Data2 = NetPacketReadLE16(pb + 4);
    guid.Data3 = NetPacketReadLE16(pb + 6);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = pb[8 + i];
    return guid;
}
