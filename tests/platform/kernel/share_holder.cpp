// Test helper: share_holder <path> <access> <share> opens the file with
// CreateFileA (OPEN_ALWAYS), writes "ok\n" or "err <code>\n" to stdout, and
// keeps the handle until its standard input reaches end of file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kernel.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    DWORD access = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
    DWORD share = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0));
    HANDLE h = CreateFileA(argv[1], access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("err %u\n", GetLastError());
    } else {
        std::printf("ok\n");
    }
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return 0;
}
