// Arithmetic on media times and byte counts that come from outside (upstream
// time stamps, counters that run for days). Sums and differences wrap the
// way 64-bit two's complement hardware wraps instead of being undefined, and
// scaled products take a 128-bit intermediate so that they do not overflow
// where the quotient itself fits.
#pragma once

#include <cstdint>

#include "wintypes.h"

namespace netmux {

inline LONGLONG WrapAdd(LONGLONG a, LONGLONG b) { return (LONGLONG)((ULONGLONG)a + (ULONGLONG)b); }
inline LONGLONG WrapSub(LONGLONG a, LONGLONG b) { return (LONGLONG)((ULONGLONG)a - (ULONGLONG)b); }

// a x b / c, truncated toward zero, from a 128-bit product; saturated to the
// signed 64-bit range. c must not be 0.
inline LONGLONG ScaleTime(LONGLONG a, LONGLONG b, LONGLONG c) {
    __int128 q = (__int128)a * b / c;
    if (q > (__int128)INT64_MAX) return INT64_MAX;
    if (q < (__int128)INT64_MIN) return INT64_MIN;
    return (LONGLONG)q;
}

// A 64-bit value as a 32-bit LONG, saturated.
inline LONG SaturateToLong(LONGLONG v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (LONG)v;
}

}  // namespace netmux
