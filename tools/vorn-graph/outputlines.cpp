#include "tools/vorn-graph/outputlines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include "annotatedmutex.h"

namespace {

// Guards stdout's line writes; a leaf, taken under filter locks.
vorn::Mutex g_outputLock;

// Someone may read the lines as they come (a terminal, a pipe, a socket):
// each goes out whole at once. Into a file, or /dev/null, nobody waits for
// a line, and stdio's buffer saves a write per line; it is flushed when the
// program exits.
bool LinesAreAwaited() {
    struct stat st = {};
    if (fstat(STDOUT_FILENO, &st) != 0) return true;
    if (S_ISREG(st.st_mode)) return false;
    return !S_ISCHR(st.st_mode) || isatty(STDOUT_FILENO);
}

}  // namespace

void COutputLines::Write(const std::string& line) {
    static const bool bFlushEachLine = LinesAreAwaited();
    vorn::MutexLock lock(g_outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (bFlushEachLine) std::fflush(stdout);
}
