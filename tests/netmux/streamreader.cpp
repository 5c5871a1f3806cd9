#include "tests/netmux/streamreader.h"

#include <cstdio>

#include "tests/support/referencecrc.h"

namespace streamreader {

namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

int64_t Le64(const uint8_t* p) { return (int64_t)((uint64_t)Le32(p) | ((uint64_t)Le32(p + 4) << 32)); }

GUID ReadGuid(const uint8_t* p) {
    GUID g;
    g.Data1 = Le32(p);
    g.Data2 = (uint16_t)(p[4] | (p[5] << 8));
    g.Data3 = (uint16_t)(p[6] | (p[7] << 8));
    for (int i = 0; i < 8; ++i) g.Data4[i] = p[8 + i];
    return g;
}

}  // namespace

uint8_t Crc8(const uint8_t* p, size_t n) { return vorn::test::ReferenceCrc8(p, n); }

uint16_t Crc16(const uint8_t* p, size_t n) { return vorn::test::ReferenceCrc16(p, n); }

bool Parse(const std::vector<uint8_t>& bytes, std::vector<Packet>* pPackets, std::string* pError) {
    char text[160];
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 11) {
            std::snprintf(text, sizeof text, "truncated header at offset %zu", pos);
            *pError = text;
            return false;
        }
        const uint8_t* h = bytes.data() + pos;
        if (h[0] != 'Z' || h[1] != 'K' || h[2] != 'S' || h[3] != 'F') {
            std::snprintf(text, sizeof text, "no magic at offset %zu", pos);
            *pError = text;
            return false;
        }
        if (Crc8(h, 10) != h[10]) {
            std::snprintf(text, sizeof text, "header checksum wrong at offset %zu", pos);
            *pError = text;
            return false;
        }
        Packet packet;
        packet.offset = pos;
        packet.type = h[4];
        packet.sequence = h[5];
        uint32_t length = Le32(h + 6);
        size_t size = length == 0 ? 11 : 13 + (size_t)length;
        if (bytes.size() - pos < size) {
            std::snprintf(text, sizeof text, "truncated payload at offset %zu", pos);
            *pError = text;
            return false;
        }
        if (length > 0) {
            const uint8_t* payload = h + 11;
            uint16_t stored = (uint16_t)(payload[length] | (payload[length + 1] << 8));
            if (Crc16(payload, length) != stored) {
                std::snprintf(text, sizeof text, "payload checksum wrong at offset %zu", pos);
                *pError = text;
                return false;
            }
            packet.payload.assign(payload, payload + length);
        }
        packet.size = size;
        pPackets->push_back(std::move(packet));
        pos += size;
    }
    return true;
}

bool ReadStreamHeader(const Packet& packet, StreamHeader* pOut) {
    const std::vector<uint8_t>& p = packet.payload;
    if (p.size() != 18) return false;
    pOut->streamCount = p[0];
    pOut->reserved1 = p[1];
    pOut->baseTime = Le64(&p[2]);
    pOut->reservedZero = Le32(&p[10]) == 0 && Le32(&p[14]) == 0;
    return true;
}

bool ReadStreamDescriptor(const Packet& packet, StreamDescriptor* pOut) {
    const std::vector<uint8_t>& p = packet.payload;
    if (p.size() < 58) return false;
    pOut->streamIndex = p[0];
    pOut->typeFlags = p[1];
    pOut->majortype = ReadGuid(&p[2]);
    pOut->subtype = ReadGuid(&p[18]);
    pOut->sampleSize = (int32_t)Le32(&p[34]);
    pOut->bufferSize = (int32_t)Le32(&p[38]);
    pOut->formattype = ReadGuid(&p[42]);
    pOut->format.assign(p.begin() + 58, p.end());
    return true;
}

bool ReadSample(const Packet& packet, Sample* pOut) {
    const std::vector<uint8_t>& p = packet.payload;
    if (p.size() < 19) return false;
    pOut->streamIndex = p[0];
    pOut->flags = p[1];
    pOut->start = Le64(&p[2]);
    pOut->duration = Le64(&p[10]);
    pOut->data.assign(p.begin() + 18, p.end());
    return true;
}

std::u16string ReadMessage(const Packet& packet) {
    std::u16string text;
    for (size_t i = 0; i + 1 < packet.payload.size(); i += 2) {
        text.push_back((char16_t)(packet.payload[i] | (packet.payload[i + 1] << 8)));
    }
    return text;
}

}  // namespace streamreader
