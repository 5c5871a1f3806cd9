// The two checksums of the packet framing.
//
// Crc8: polynomial 0x18, initial value 0xFF, most significant bit first, no
// final XOR (the header checksum). Crc16: CRC-16/CCITT-FALSE, polynomial
// 0x1021, initial value 0xFFFF, no reflection, no final XOR (the payload
// checksum). Both take the running state as their last argument, so a
// checksum can be continued over several pieces, and a writer can start the
// header checksum from Crc8AfterMagic instead of the four magic bytes.
//
// Crc8 and Crc16 are the one implementation every reader and writer calls:
// sixteen bytes per step through sixteen tables (packetcrc.cpp); Crc16 folds
// long stretches with carry-less multiplication where the processor has it
// (chosen at run time). The byte-at-a-time forms below are the definition
// they must equal; they stay constexpr for values fixed at compile time.
#pragma once

#include <array>

#include "interfaces/netpacket.h"
#include "wintypes.h"

inline constexpr BYTE Crc8Init = 0xFF;
inline constexpr WORD Crc16Init = 0xFFFF;

namespace packetcrc_detail {

constexpr std::array<BYTE, 256> MakeCrc8Table() {
    std::array<BYTE, 256> table{};
    for (int i = 0; i < 256; ++i) {
        BYTE crc = (BYTE)i;
        for (int bit = 0; bit < 8; ++bit) crc = (BYTE)((crc & 0x80) ? (crc << 1) ^ 0x18 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<WORD, 256> MakeCrc16Table() {
    std::array<WORD, 256> table{};
    for (int i = 0; i < 256; ++i) {
        WORD crc = (WORD)(i << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (WORD)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

}  // namespace packetcrc_detail

inline constexpr std::array<BYTE, 256> Crc8Table = packetcrc_detail::MakeCrc8Table();
inline constexpr std::array<WORD, 256> Crc16Table = packetcrc_detail::MakeCrc16Table();

constexpr BYTE Crc8Bytewise(const BYTE* pb, size_t cb, BYTE crc = Crc8Init) {
    for (size_t i = 0; i < cb; ++i) crc = Crc8Table[crc ^ pb[i]];
    return crc;
}

constexpr WORD Crc16Bytewise(const BYTE* pb, size_t cb, WORD crc = Crc16Init) {
    for (size_t i = 0; i < cb; ++i) crc = (WORD)((crc << 8) ^ Crc16Table[(crc >> 8) ^ pb[i]]);
    return crc;
}

BYTE Crc8(const BYTE* pb, size_t cb, BYTE crc = Crc8Init);
WORD Crc16(const BYTE* pb, size_t cb, WORD crc = Crc16Init);
// Crc16 through the tables alone, whatever the processor has.
WORD Crc16Sliced(const BYTE* pb, size_t cb, WORD crc = Crc16Init);

// The CRC-16 state after cb zero bytes have followed `crc` (crc times
// x^(8 cb) modulo the polynomial), in O(log cb) steps. With it the checksum
// of any stretch follows from the running states at its two ends:
// Crc16 over [a, b) = state(b) XOR Crc16Shift(state(a) XOR Crc16Init, b - a)
// when both states were taken along one pass over the bytes.
WORD Crc16Shift(WORD crc, ULONGLONG cb);

// The header checksum's state after the four magic bytes.
inline constexpr BYTE Crc8AfterMagic = Crc8Bytewise(NetPacketMagicBytes, sizeof(NetPacketMagicBytes));
