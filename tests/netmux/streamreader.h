// A reader of the multiplexed packet stream written from the packet layout
// alone, for the tests: it shares no code with the writer (its own bitwise
// checksums, its own record offsets), so that a fault in the writer's framing
// or records cannot hide behind the same fault in the check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wintypes.h"

namespace streamreader {

// CRC-8, polynomial 0x18, initial 0xFF, MSB first, no final XOR.
uint8_t Crc8(const uint8_t* p, size_t n);
// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF.
uint16_t Crc16(const uint8_t* p, size_t n);

struct Packet {
    size_t offset = 0;  // of the header in the stream
    uint8_t type = 0;
    uint8_t sequence = 0;
    std::vector<uint8_t> payload;
    size_t size = 0;  // header, payload and checksum
};

// Splits a byte stream into packets. Every packet must follow the previous
// one directly with a valid header and payload checksum; the first fault is
// described in *pError and ends the parse (false).
bool Parse(const std::vector<uint8_t>& bytes, std::vector<Packet>* pPackets, std::string* pError);

struct StreamHeader {
    int streamCount;
    int reserved1;
    int64_t baseTime;
    bool reservedZero;
};

struct StreamDescriptor {
    int streamIndex;
    int typeFlags;
    GUID majortype;
    GUID subtype;
    int32_t sampleSize;
    int32_t bufferSize;
    GUID formattype;
    std::vector<uint8_t> format;
};

struct Sample {
    int streamIndex;
    int flags;
    int64_t start;
    int64_t duration;
    std::vector<uint8_t> data;
};

// False when the payload is too short for the record.
bool ReadStreamHeader(const Packet& packet, StreamHeader* pOut);
bool ReadStreamDescriptor(const Packet& packet, StreamDescriptor* pOut);
bool ReadSample(const Packet& packet, Sample* pOut);
// The UTF-16LE text of a message packet.
std::u16string ReadMessage(const Packet& packet);

}  // namespace streamreader
