// 64-bit scaling without intermediate overflow, for converting between time
// bases (units, bytes, samples).
#pragma once

#include "wintypes.h"

// (a * b + rnd) / c with the product kept exact. A quotient outside the
// LONGLONG range, or c == 0, gives the extreme of the sign the true result
// would have (0x7FFFFFFFFFFFFFFF or 0x8000000000000000).
LONGLONG llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG rnd);
// The same with 32-bit factors.
LONGLONG Int64x32Div32(LONGLONG a, LONG b, LONG c, LONG rnd);
