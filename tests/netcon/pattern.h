// The byte pattern of the transfer tests: the byte at stream offset i is a
// fixed function of i, so a reader checks order, loss and duplication without
// keeping what it read, and the sender fills any range on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace netcontest {

inline uint64_t PatternWord(uint64_t index) {
    uint64_t w = (index + 1) * 0x9E3779B97F4A7C15ull;
    return w ^ (w >> 29);
}

inline uint8_t PatternByte(uint64_t offset) { return (uint8_t)(PatternWord(offset >> 3) >> ((offset & 7) * 8)); }

// Whole words at a time where the offset allows (the host is little-endian,
// so byte k of a word is its bits 8k and up).
inline void FillPattern(uint8_t* p, uint64_t offset, size_t cb) {
    size_t i = 0;
    for (; i < cb && ((offset + i) & 7) != 0; ++i) p[i] = PatternByte(offset + i);
    for (; i + 8 <= cb; i += 8) {
        const uint64_t w = PatternWord((offset + i) >> 3);
        std::memcpy(p + i, &w, 8);
    }
    for (; i < cb; ++i) p[i] = PatternByte(offset + i);
}

// Follows a stream from offset 0; the first byte out of place is kept.
class PatternChecker {
public:
    void Feed(const uint8_t* p, size_t cb) {
        size_t i = 0;
        if (m_firstBad == kNone) {
            for (; i < cb && ((m_offset + i) & 7) != 0; ++i) Check(p[i], m_offset + i);
            for (; i + 8 <= cb && m_firstBad == kNone; i += 8) {
                const uint64_t w = PatternWord((m_offset + i) >> 3);
                if (std::memcmp(p + i, &w, 8) != 0) {
                    for (size_t k = 0; k < 8; ++k) Check(p[i + k], m_offset + i + k);
                }
            }
            for (; i < cb; ++i) Check(p[i], m_offset + i);
        }
        m_offset += cb;
    }
    uint64_t Offset() const { return m_offset; }
    bool Intact() const { return m_firstBad == kNone; }
    uint64_t FirstBad() const { return m_firstBad; }

private:
    static constexpr uint64_t kNone = ~0ull;
    void Check(uint8_t b, uint64_t offset) {
        if (m_firstBad == kNone && b != PatternByte(offset)) m_firstBad = offset;
    }
    uint64_t m_offset = 0;
    uint64_t m_firstBad = kNone;
};

}  // namespace netcontest
