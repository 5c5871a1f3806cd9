// Prints the process's soft and hard descriptor limits as the platform
// runtime left them: "soft hard" (0 stands for unlimited).
#include <sys/resource.h>

#include <cstdio>

#include "kernel.h"

int main() {
    GetCurrentThreadId();  // links the runtime, whose start-up is under test
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    auto value = [](rlim_t v) { return v == RLIM_INFINITY ? 0ull : (unsigned long long)v; };
    std::printf("%llu %llu\n", value(limit.rlim_cur), value(limit.rlim_max));
    return 0;
}
