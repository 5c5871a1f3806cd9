// Stream-time constants shared by the components. Stream and reference times
// count 100 ns units: UNITS of them a second (reftime.h). Readers' sample
// times are byte offsets times UNITS.
#pragma once

#include "platform/dshow/base/reftime.h"

// Bits a byte times units a second: a byte count times this over a duration
// in units is a bit rate, and over a bit rate it is a duration in units.
inline constexpr LONGLONG BITS_PER_BYTE_UNITS = 8LL * UNITS;

// The buffer size a pin asks for when nothing says otherwise, and the
// smallest one the components' allocators accept.
inline constexpr LONG DEFAULT_BUFFER_SIZE = 8192;
