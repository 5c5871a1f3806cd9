/*
 * Scales 64-bit values by a ratio through a 128-bit intermediate, clamping only the final quotient
 * to the LONGLONG range.
 */
#include "platform/dshow/base/muldiv.h"

#include <limits>

LONGLONG llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG rnd) {
    __int128 num = (__int128)a * b + rnd;
    if (c == 0) return num < 0 ? std::numeric_limits<LONGLONG>::min() : std::numeric_limits<LONGLONG>::max();
    // Truncates toward zero: llMulDiv(7, 3, 4, 2) is (21 + 2) / 4 = 5.
    __int128 q = num / c;
    if (q > std::numeric_limits<LONGLONG>::max()) return std::numeric_limits<LONGLONG>::max();
    if (q < std::numeric_limits<LONGLONG>::min()) return std::numeric_limits<LONGLONG>::min();
    return (LONGLONG)q;
}

LONGLONG Int64x32Div32(LONGLONG a, LONG b, LONG c, LONG rnd) { return llMulDiv(a, b, c, rnd); }
