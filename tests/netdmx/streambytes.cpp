#include "tests/netdmx/streambytes.h"

#include "tests/support/referencecrc.h"

namespace dmxtest {

uint8_t Crc8(const uint8_t* p, size_t n) { return vorn::test::ReferenceCrc8(p, n); }

uint16_t Crc16(const uint8_t* p, size_t n) { return vorn::test::ReferenceCrc16(p, n); }

void PutLE16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void PutLE32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

void PutLE64(Bytes& b, int64_t v) {
    for (int i = 0; i < 8; i++) b.push_back((uint8_t)((uint64_t)v >> (8 * i)));
}

void PutGuid(Bytes& b, const GUID& g) {
    PutLE32(b, g.Data1);
    PutLE16(b, g.Data2);
    PutLE16(b, g.Data3);
    for (int i = 0; i < 8; i++) b.push_back(g.Data4[i]);
}

void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes Packet(uint8_t type, uint8_t sequence, const Bytes& payload) {
    Bytes b = {'Z', 'K', 'S', 'F', type, sequence};
    PutLE32(b, (uint32_t)payload.size());
    b.push_back(Crc8(b.data(), 10));
    if (!payload.empty()) {
        Append(b, payload);
        PutLE16(b, Crc16(payload.data(), payload.size()));
    }
    return b;
}

Bytes StreamHeaderRecord(uint8_t streamCount, int64_t baseTime) {
    Bytes b = {streamCount, 1};
    PutLE64(b, baseTime);
    PutLE32(b, 0);
    PutLE32(b, 0);
    return b;
}

Bytes DescriptorRecord(uint8_t streamIndex, uint8_t typeFlags, const GUID& major, const GUID& sub, int32_t sampleSize,
                       int32_t bufferSize, const GUID& format, const Bytes& formatBlock) {
    Bytes b = {streamIndex, typeFlags};
    PutGuid(b, major);
    PutGuid(b, sub);
    PutLE32(b, (uint32_t)sampleSize);
    PutLE32(b, (uint32_t)bufferSize);
    PutGuid(b, format);
    Append(b, formatBlock);
    return b;
}

Bytes SampleRecord(uint8_t streamIndex, uint8_t flags, int64_t start, int64_t duration, const Bytes& data) {
    Bytes b = {streamIndex, flags};
    PutLE64(b, start);
    PutLE64(b, duration);
    Append(b, data);
    return b;
}

Bytes MessageRecord(const std::u16string& text) {
    Bytes b;
    for (char16_t c : text) PutLE16(b, (uint16_t)c);
    return b;
}

StreamWriter& StreamWriter::Raw(const Bytes& bytes) {
    Append(m_bytes, bytes);
    return *this;
}

StreamWriter& StreamWriter::Typed(uint8_t type, const Bytes& payload) {
    Append(m_bytes, Packet(type, m_sequence++, payload));
    return *this;
}

StreamWriter& StreamWriter::Header(uint8_t streamCount, int64_t baseTime) {
    return Typed(0, StreamHeaderRecord(streamCount, baseTime));
}

StreamWriter& StreamWriter::Descriptor(uint8_t streamIndex, const GUID& major, const GUID& sub, int32_t bufferSize,
                                       const Bytes& formatBlock, uint8_t typeFlags, int32_t sampleSize) {
    return Typed(1,
                 DescriptorRecord(streamIndex, typeFlags, major, sub, sampleSize, bufferSize, GUID_NULL, formatBlock));
}

StreamWriter& StreamWriter::Sample(uint8_t streamIndex, uint8_t flags, int64_t start, int64_t duration,
                                   const Bytes& data) {
    return Typed(2, SampleRecord(streamIndex, flags, start, duration, data));
}

StreamWriter& StreamWriter::Message(const std::u16string& text) { return Typed(4, MessageRecord(text)); }

StreamWriter& StreamWriter::EndOfStream() { return Typed(3, {}); }

StreamWriter& StreamWriter::Skip(int count) {
    m_sequence = (uint8_t)(m_sequence + count);
    return *this;
}

Bytes SampleData(int stream, int n, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(stream * 97 + n * 31 + i * 7);
    return b;
}

}  // namespace dmxtest
