// Packets of the multiplexed stream written out byte by byte from the
// layout, for the demultiplexer's tests. Nothing here uses the component's
// or the support library's writers or checksum code: the checksums are
// computed bit by bit from their definitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wintypes.h"

namespace dmxtest {

using Bytes = std::vector<uint8_t>;

// CRC-8, polynomial 0x18, initial 0xFF, most significant bit first.
uint8_t Crc8(const uint8_t* p, size_t n);
// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF.
uint16_t Crc16(const uint8_t* p, size_t n);

void PutLE16(Bytes& b, uint16_t v);
void PutLE32(Bytes& b, uint32_t v);
void PutLE64(Bytes& b, int64_t v);
void PutGuid(Bytes& b, const GUID& g);
void Append(Bytes& b, const Bytes& more);

// A whole packet: header with its CRC-8, payload, and the payload's CRC-16
// when the payload is not empty.
Bytes Packet(uint8_t type, uint8_t sequence, const Bytes& payload);

// Payload records.
Bytes StreamHeaderRecord(uint8_t streamCount, int64_t baseTime);
Bytes DescriptorRecord(uint8_t streamIndex, uint8_t typeFlags, const GUID& major, const GUID& sub, int32_t sampleSize,
                       int32_t bufferSize, const GUID& format, const Bytes& formatBlock = {});
Bytes SampleRecord(uint8_t streamIndex, uint8_t flags, int64_t start, int64_t duration, const Bytes& data);
Bytes MessageRecord(const std::u16string& text);

// Writes packets with a running sequence number, as a multiplexer does.
class StreamWriter {
public:
    explicit StreamWriter(uint8_t firstSequence = 0) : m_sequence(firstSequence) {}

    StreamWriter& Raw(const Bytes& bytes);
    StreamWriter& Header(uint8_t streamCount, int64_t baseTime);
    StreamWriter& Descriptor(uint8_t streamIndex, const GUID& major, const GUID& sub, int32_t bufferSize,
                             const Bytes& formatBlock = {}, uint8_t typeFlags = 0, int32_t sampleSize = 0);
    StreamWriter& Sample(uint8_t streamIndex, uint8_t flags, int64_t start, int64_t duration, const Bytes& data);
    StreamWriter& Message(const std::u16string& text);
    StreamWriter& EndOfStream();
    StreamWriter& Typed(uint8_t type, const Bytes& payload);
    // The next packet's sequence number is skipped: a lost packet.
    StreamWriter& Skip(int count = 1);

    const Bytes& bytes() const { return m_bytes; }
    uint8_t nextSequence() const { return m_sequence; }

private:
    Bytes m_bytes;
    uint8_t m_sequence;
};

// Sample flag bits as the layout gives them.
inline constexpr uint8_t kDisc = 0x01;
inline constexpr uint8_t kPreroll = 0x02;
inline constexpr uint8_t kSync = 0x04;
inline constexpr uint8_t kTimes = 0x08 | 0x10;
inline constexpr uint8_t kStartOnly = 0x08;

// Distinct bytes for sample n of a stream.
Bytes SampleData(int stream, int n, size_t size);

}  // namespace dmxtest
