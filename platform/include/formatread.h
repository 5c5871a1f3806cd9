// Bounds-checked little-endian reads of platform records that arrive in
// streams and format blocks. A record from outside is never cast to a native
// struct: its fields are read at their byte offsets after the length check.
#pragma once

#include <cstring>

#include "wintypes.h"

namespace vorn {

// True when [off, off + n) lies inside a record of cb bytes, without overflow.
inline bool RecordHas(size_t cb, size_t off, size_t n) { return off <= cb && n <= cb - off; }

inline bool ReadLE16(const BYTE* p, size_t cb, size_t off, WORD* v) {
    if (!p || !RecordHas(cb, off, 2)) return false;
    *v = (WORD)(p[off] | (p[off + 1] << 8));
    return true;
}

inline bool ReadLE32(const BYTE* p, size_t cb, size_t off, DWORD* v) {
    if (!p || !RecordHas(cb, off, 4)) return false;
    *v = (DWORD)p[off] | ((DWORD)p[off + 1] << 8) | ((DWORD)p[off + 2] << 16) | ((DWORD)p[off + 3] << 24);
    return true;
}

inline bool ReadLE64(const BYTE* p, size_t cb, size_t off, ULONGLONG* v) {
    DWORD lo, hi;
    if (!ReadLE32(p, cb, off, &lo) || !ReadLE32(p, cb, off + 4, &hi)) return false;
    *v = ((ULONGLONG)hi << 32) | lo;
    return true;
}

// Copies the fixed part of a record whose native layout equals its stream
// layout (checked with static_assert where the struct is declared); the host
// is little-endian like the stream.
template <class T>
inline bool ReadRecord(const BYTE* p, size_t cb, size_t off, T* out) {
    if (!p || !RecordHas(cb, off, sizeof(T))) return false;
    std::memcpy(out, p + off, sizeof(T));
    return true;
}

}  // namespace vorn
