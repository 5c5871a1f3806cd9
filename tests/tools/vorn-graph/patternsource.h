// "VORN Test Pattern Source": a component for the vorn-graph tests. Once
// active it pushes a fixed set of samples on each of its two output pins,
// then ends both streams:
//   "Pattern": "hello" (times 0-400000, media times 0-5, sync point,
//              discontinuity); Repeat times 1000 bytes of (i * 7) & 0xFF
//              (start time 400000 only); one empty sample without times.
//   "Second":  "world" (times 0-100, nothing else set).
// Its IDispatch (without a type library) has one property, Repeat (DISPID
// 1, a long from 0 to 100, coerced from whatever VARIANT the caller gives).
#pragma once

#include "wintypes.h"

// {6E2B43D0-91A7-4C55-8E0F-3A1B2C4D5E01}
inline const CLSID CLSID_VornPatternSource = {
    0x6e2b43d0, 0x91a7, 0x4c55, {0x8e, 0x0f, 0x3a, 0x1b, 0x2c, 0x4d, 0x5e, 0x01}};
