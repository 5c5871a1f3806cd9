// What the fan-out benchmark's server and clients both read: the monotonic
// clock they stamp and compare departure times with, and little-endian
// fields of the packets they parse.
#pragma once

#include <time.h>

#include <cstdint>

namespace fanout {

inline uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

inline uint64_t Le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

}  // namespace fanout
