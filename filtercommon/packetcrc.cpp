// Slicing by sixteen: the state is folded into the first bytes of a
// 16-byte block, and each byte of the block is looked up in the table of its
// distance from the block's end (table k: the byte followed by k zero
// bytes). Both checksums run most significant bit first with a register of
// whole bytes, so the state XORs onto the leading bytes unchanged.
#include "filtercommon/packetcrc.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)

// Folding with carry-less multiplication. A 16-byte block read most
// significant byte first is a polynomial of degree below 128; a value A
// that stands for everything before the next N bits moves past them as
// A x^N = H x^(N+64) + L x^N (H and L its 64-bit halves), and with the two
// powers taken modulo the polynomial (degree below 16) each product stays
// below 80 bits. What is left at the end is a 16-byte block congruent to
// the whole stretch, whose checksum from state 0 is the stretch's own; the
// running state enters, as in the tables, XORed onto the first two bytes.
constexpr uint64_t kX128 = kCrc16Powers[4];                                 // x^128
constexpr uint64_t kX192 = Crc16MulMod(kCrc16Powers[4], kCrc16Powers[3]);   // x^192
constexpr uint64_t kX512 = kCrc16Powers[6];                                 // x^512
constexpr uint64_t kX576 = Crc16MulMod(kCrc16Powers[6], kCrc16Powers[3]);   // x^576
constexpr uint64_t kX2048 = kCrc16Powers[8];                                // x^2048
constexpr uint64_t kX2112 = Crc16MulMod(kCrc16Powers[8], kCrc16Powers[3]);  // x^2112

// Crc16Folded starts from four blocks, so it takes at least this many bytes.
constexpr size_t kFoldMin = 64;

// The sixteen bytes in the opposite order: memory order <-> most significant
// byte first.
__attribute__((target("pclmul,ssse3"))) inline __m128i ReverseBytes(__m128i a) {
    return _mm_shuffle_epi8(a, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i LoadBigEndian(const BYTE* pb) {
    return ReverseBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pb)));
}

// a x^N with k holding x^(N+64) above x^N.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

__attribute__((target("pclmul,ssse3"))) WORD Crc16Folded(const BYTE* pb, size_t cb, WORD crc) {
    const __m128i k128 = _mm_set_epi64x((long long)kX192, (long long)kX128);
    const __m128i k512 = _mm_set_epi64x((long long)kX576, (long long)kX512);
    __m128i a0 = _mm_xor_si128(LoadBigEndian(pb), _mm_set_epi64x((long long)((uint64_t)crc << 48), 0));
    __m128i a1 = LoadBigEndian(pb + 16);
    __m128i a2 = LoadBigEndian(pb + 32);
    __m128i a3 = LoadBigEndian(pb + 48);
    pb += 64;
    cb -= 64;
    for (; cb >= 64; pb += 64, cb -= 64) {
        a0 = _mm_xor_si128(Fold(a0, k512), LoadBigEndian(pb));
        a1 = _mm_xor_si128(Fold(a1, k512), LoadBigEndian(pb + 16));
        a2 = _mm_xor_si128(Fold(a2, k512), LoadBigEndian(pb + 32));
        a3 = _mm_xor_si128(Fold(a3, k512), LoadBigEndian(pb + 48));
    }
    __m128i a = _mm_xor_si128(Fold(a0, k128), a1);
    a = _mm_xor_si128(Fold(a, k128), a2);
    a = _mm_xor_si128(Fold(a, k128), a3);
    for (; cb >= 16; pb += 16, cb -= 16) a = _mm_xor_si128(Fold(a, k128), LoadBigEndian(pb));
    BYTE rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), ReverseBytes(a));
    return Crc16Sliced(pb, cb, Crc16Sliced(rest, sizeof(rest), 0));
}

// Crc16FoldedWide starts from four 64-byte blocks.
constexpr size_t kWideFoldMin = 256;

// Crc16Folded with 64-byte registers, each four 16-byte blocks side by side:
// four of them move 256 bytes on per round, then fold onto one another and
// down to the four 16-byte blocks that Crc16Folded ends with.
#define VORN_WIDE_FOLD __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3")))

VORN_WIDE_FOLD inline __m512i LoadBigEndianWide(const BYTE* pb) {
    // Each 16-byte lane in the opposite order, as ReverseBytes.
    const __m512i reverse =
        _mm512_set_epi64(0x0001020304050607, 0x08090A0B0C0D0E0F, 0x0001020304050607, 0x08090A0B0C0D0E0F,
                         0x0001020304050607, 0x08090A0B0C0D0E0F, 0x0001020304050607, 0x08090A0B0C0D0E0F);
    return _mm512_shuffle_epi8(_mm512_loadu_si512(pb), reverse);
}

VORN_WIDE_FOLD inline __m512i FoldWide(__m512i a, __m512i k) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(a, k, 0x11), _mm512_clmulepi64_epi128(a, k, 0x00));
}

VORN_WIDE_FOLD WORD Crc16FoldedWide(const BYTE* pb, size_t cb, WORD crc) {
    const __m512i k2048 = _mm512_set_epi64((long long)kX2112, (long long)kX2048, (long long)kX2112, (long long)kX2048,
                                           (long long)kX2112, (long long)kX2048, (long long)kX2112, (long long)kX2048);
    const __m512i k512 = _mm512_set_epi64((long long)kX576, (long long)kX512, (long long)kX576, (long long)kX512,
                                          (long long)kX576, (long long)kX512, (long long)kX576, (long long)kX512);
    __m512i z0 = _mm512_xor_si512(LoadBigEndianWide(pb),
                                  _mm512_zextsi128_si512(_mm_set_epi64x((long long)((uint64_t)crc << 48), 0)));
    __m512i z1 = LoadBigEndianWide(pb + 64);
    __m512i z2 = LoadBigEndianWide(pb + 128);
    __m512i z3 = LoadBigEndianWide(pb + 192);
    pb += 256;
    cb -= 256;
    for (; cb >= 256; pb += 256, cb -= 256) {
        z0 = _mm512_xor_si512(FoldWide(z0, k2048), LoadBigEndianWide(pb));
        z1 = _mm512_xor_si512(FoldWide(z1, k2048), LoadBigEndianWide(pb + 64));
        z2 = _mm512_xor_si512(FoldWide(z2, k2048), LoadBigEndianWide(pb + 128));
        z3 = _mm512_xor_si512(FoldWide(z3, k2048), LoadBigEndianWide(pb + 192));
    }
    __m512i z = _mm512_xor_si512(FoldWide(z0, k512), z1);
    z = _mm512_xor_si512(FoldWide(z, k512), z2);
    z = _mm512_xor_si512(FoldWide(z, k512), z3);
    for (; cb >= 64; pb += 64, cb -= 64) z = _mm512_xor_si512(FoldWide(z, k512), LoadBigEndianWide(pb));
    const __m128i k128 = _mm_set_epi64x((long long)kX192, (long long)kX128);
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, z);
    __m128i a = _mm_xor_si128(Fold(lanes[0], k128), lanes[1]);
    a = _mm_xor_si128(Fold(a, k128), lanes[2]);
    a = _mm_xor_si128(Fold(a, k128), lanes[3]);
    for (; cb >= 16; pb += 16, cb -= 16) a = _mm_xor_si128(Fold(a, k128), LoadBigEndian(pb));
    BYTE rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), ReverseBytes(a));
    return Crc16Sliced(pb, cb, Crc16Sliced(rest, sizeof(rest), 0));
}

#undef VORN_WIDE_FOLD

bool HaveWideFolding() {
    static const bool bHave = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul") &&
               __builtin_cpu_supports("ssse3");
    }();
    return bHave;
}

bool HaveFolding() {
    // Asked once; the processor's features may be read before main (a
    // static initializer of another library), hence the explicit init.
    static const bool bHave = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    }();
    return bHave;
}

#endif

}  // namespace

WORD Crc16(const BYTE* pb, size_t cb, WORD crc) {
#if defined(__x86_64__)
    if (cb >= kWideFoldMin && HaveWideFolding()) return Crc16FoldedWide(pb, cb, crc);
    if (cb >= kFoldMin && HaveFolding()) return Crc16Folded(pb, cb, crc);
#endif
    return Crc16Sliced(pb, cb, crc);
}

WORD Crc16Sliced(const BYTE* pb, size_t cb, WORD crc) {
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
