// Slicing by sixteen: the state is folded into the first bytes of a
// 16-byte block, and each byte of the block is looked up in the table of its
// distance from the block's end (table k: the byte followed by k zero
// bytes). Both checksums run most significant bit first with a register of
// whole bytes, so the state XORs onto the leading bytes unchanged.
#include "filtercommon/packetcrc.h"

#include <cstring>

namespace {

constexpr int kSlices = 16;

constexpr std::array<std::array<WORD, 256>, kSlices> MakeCrc16Slices() {
    std::array<std::array<WORD, 256>, kSlices> t{};
    t[0] = Crc16Table;
    for (int k = 1; k < kSlices; ++k) {
        for (int v = 0; v < 256; ++v) {
            const WORD prev = t[k - 1][v];
            t[k][v] = (WORD)((prev << 8) ^ Crc16Table[prev >> 8]);
        }
    }
    return t;
}

constexpr std::array<std::array<BYTE, 256>, kSlices> MakeCrc8Slices() {
    std::array<std::array<BYTE, 256>, kSlices> t{};
    t[0] = Crc8Table;
    for (int k = 1; k < kSlices; ++k) {
        for (int v = 0; v < 256; ++v) t[k][v] = Crc8Table[t[k - 1][v]];
    }
    return t;
}

constexpr auto kCrc16Slices = MakeCrc16Slices();
constexpr auto kCrc8Slices = MakeCrc8Slices();

// a * b modulo x^16 + x^12 + x^5 + 1, both as the register holds them.
constexpr WORD Crc16MulMod(WORD a, WORD b) {
    WORD r = 0;
    for (int i = 15; i >= 0; --i) {
        r = (WORD)((r << 1) ^ ((r & 0x8000) ? 0x1021 : 0));
        if ((b >> i) & 1) r ^= a;
    }
    return r;
}

// x^(8 * 2^k) modulo the polynomial.
constexpr std::array<WORD, 64> MakeCrc16Powers() {
    std::array<WORD, 64> t{};
    t[0] = 0x0100;
    for (int k = 1; k < 64; ++k) t[k] = Crc16MulMod(t[k - 1], t[k - 1]);
    return t;
}

constexpr auto kCrc16Powers = MakeCrc16Powers();

static_assert(Crc16MulMod(0x0100, 0x0100) == 0x1021, "x^16 is the polynomial's low part");

}  // namespace

WORD Crc16(const BYTE* pb, size_t cb, WORD crc) {
    const auto& t = kCrc16Slices;
    while (cb >= kSlices) {
        crc = (WORD)(t[15][pb[0] ^ (crc >> 8)] ^ t[14][pb[1] ^ (crc & 0xFF)] ^ t[13][pb[2]] ^ t[12][pb[3]] ^
                     t[11][pb[4]] ^ t[10][pb[5]] ^ t[9][pb[6]] ^ t[8][pb[7]] ^ t[7][pb[8]] ^ t[6][pb[9]] ^
                     t[5][pb[10]] ^ t[4][pb[11]] ^ t[3][pb[12]] ^ t[2][pb[13]] ^ t[1][pb[14]] ^ t[0][pb[15]]);
        pb += kSlices;
        cb -= kSlices;
    }
    return Crc16Bytewise(pb, cb, crc);
}

BYTE Crc8(const BYTE* pb, size_t cb, BYTE crc) {
    const auto& t = kCrc8Slices;
    while (cb >= kSlices) {
        crc = (BYTE)(t[15][pb[0] ^ crc] ^ t[14][pb[1]] ^ t[13][pb[2]] ^ t[12][pb[3]] ^ t[11][pb[4]] ^ t[10][pb[5]] ^
                     t[9][pb[6]] ^ t[8][pb[7]] ^ t[7][pb[8]] ^ t[6][pb[9]] ^ t[5][pb[10]] ^ t[4][pb[11]] ^
                     t[3][pb[12]] ^ t[2][pb[13]] ^ t[1][pb[14]] ^ t[0][pb[15]]);
        pb += kSlices;
        cb -= kSlices;
    }
    return Crc8Bytewise(pb, cb, crc);
}

WORD Crc16Shift(WORD crc, ULONGLONG cb) {
    for (int k = 0; cb != 0 && crc != 0; ++k, cb >>= 1) {
        if (cb & 1) crc = Crc16MulMod(crc, kCrc16Powers[k]);
    }
    return crc;
}
