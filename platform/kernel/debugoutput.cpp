// OutputDebugString: there is no debugger to listen, so the text goes to
// stderr when VORN_DEBUG_OUTPUT is set and is dropped otherwise. One write per
// call keeps lines of different threads apart.
#include <unistd.h>

#include <cstdlib>

#include "platform/kernel/kinternal.h"

namespace {

bool Enabled() {
    const char* env = std::getenv("VORN_DEBUG_OUTPUT");
    return env && *env;
}

void WriteAll(const char* text, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void OutputDebugStringA(LPCSTR lpOutputString) {
    if (!lpOutputString || !Enabled()) return;
    WriteAll(lpOutputString, std::strlen(lpOutputString));
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (!lpOutputString || !Enabled()) return;
    std::string text = vorn::kernel::NarrowArg(lpOutputString);
    WriteAll(text.data(), text.size());
}
