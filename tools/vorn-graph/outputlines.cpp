#include "tools/vorn-graph/outputlines.h"

#include <cstdio>
#include "annotatedmutex.h"

namespace {

// Guards stdout's line writes; a leaf, taken under filter locks.
vorn::Mutex g_outputLock;

}  // namespace

void COutputLines::Write(const std::string& line) {
    vorn::MutexLock lock(g_outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
