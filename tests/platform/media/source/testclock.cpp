#include "tests/platform/media/source/testclock.h"

#include <chrono>

namespace mediatest {

REFERENCE_TIME TestClock::Now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return ns / 100;
}

}  // namespace mediatest
