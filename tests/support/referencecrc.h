// The two packet checksums bit by bit from their definitions: the reference
// that the tests' own stream readers and writers use, sharing no code with
// the support library's table-driven checksums, so that a fault there cannot
// hide behind the same fault in a check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::test {

// CRC-8, polynomial 0x18, initial 0xFF, most significant bit first, no final XOR.
inline uint8_t ReferenceCrc8(const uint8_t* p, size_t n, uint8_t crc = 0xFF) {
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc & 0x80) ? (uint8_t)((crc << 1) ^ 0x18) : (uint8_t)(crc << 1);
    }
    return crc;
}

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
inline uint16_t ReferenceCrc16(const uint8_t* p, size_t n, uint16_t crc = 0xFFFF) {
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int k = 0; k < 8; k++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

}  // namespace vorn::test
