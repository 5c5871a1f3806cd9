// Process start-up of the platform runtime: limits a Windows process does not
// have. A Windows server holds as many sockets as memory allows; a Linux
// process starts with a soft descriptor limit (often 1024) far below its
// hard one, which a sink serving a thousand clients would meet (each client
// is a socket, and the socket thread's wait adds a descriptor of its own).
// So the runtime raises the soft limit to the hard limit when it loads, as
// servers do. Every wait of the platform uses poll, never select, so
// descriptors above FD_SETSIZE are safe.
#include <sys/resource.h>

#include <cstdio>

namespace {

// The kernel's own ceiling on descriptors, which an unlimited hard limit
// stands for.
rlim_t KernelDescriptorCeiling() {
    rlim_t ceiling = 1048576;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long n = 0;
        if (std::fscanf(f, "%llu", &n) == 1 && n > 0) ceiling = (rlim_t)n;
        std::fclose(f);
    }
    return ceiling;
}

__attribute__((constructor)) void RaiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) target = KernelDescriptorCeiling();
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return;
    limit.rlim_cur = target;
    // A failure leaves the limit as it was; the process still runs.
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
