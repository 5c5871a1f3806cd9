// Helpers shared by the fuzz harnesses: the input taken apart front to back
// (a byte, a number, a counted run of bytes), every take bounded by what is
// left, so that a short input gives zeros and empty runs rather than reads
// past its end; and the check that ends a run when an invariant breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}

    uint8_t Byte() {
        if (m_left == 0) return 0;
        --m_left;
        return *m_p++;
    }
    uint16_t LE16() { return (uint16_t)(Byte() | (Byte() << 8)); }
    uint32_t LE32() { return (uint32_t)LE16() | ((uint32_t)LE16() << 16); }
    // Up to cb bytes; *pcb is how many there were.
    const uint8_t* Bytes(size_t cb, size_t* pcb) {
        if (cb > m_left) cb = m_left;
        const uint8_t* p = m_p;
        m_p += cb;
        m_left -= cb;
        *pcb = cb;
        return p;
    }
    const uint8_t* Rest(size_t* pcb) { return Bytes(m_left, pcb); }
    size_t Left() const { return m_left; }

private:
    const uint8_t* m_p;
    size_t m_left;
};

inline void Require(bool bHolds, const char* pszTarget, const char* pszWhat) {
    if (!bHolds) {
        std::fprintf(stderr, "%s invariant broken: %s\n", pszTarget, pszWhat);
        std::abort();
    }
}

}  // namespace fuzz
