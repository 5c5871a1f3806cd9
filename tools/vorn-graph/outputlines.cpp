#include "tools/vorn-graph/outputlines.h"

#include <cstdio>
#include <mutex>

namespace {

// Guards stdout's line writes; a leaf, taken under filter locks.
std::mutex g_outputLock;

}  // namespace

void COutputLines::Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
