// meritctl {class-id} merit
//
// Sets the merit of a filter registered in the filter category to the merit
// given (hexadecimal) plus 3, so that graph building prefers or avoids it.
// Exit codes: 0 done (or nothing to do), 1 start-up failed, -1 wrong number
// of arguments (with the usage text), -2 a class id that does not parse, -3
// a merit that does not parse or a registration that cannot be changed.
#include <cstdio>
#include <string>

#include "kernel.h"
#include "meritctl/meritarg.h"
#include "objbase.h"
#include "registry.h"
#include "meritctl/setmerit.h"

namespace {

constexpr const char* kUsageLines[] = {
    "Usage:",
    "meritctl [{class-id}] [merit]",
    "MERIT_Values:",
    "MERIT_PREFERRED = 0x800000",
    "MERIT_NORMAL  = 0x600000",
    "MERIT_UNLIKELY = 0x400000",
    "MERIT_DO_NOT_USE = 0x200000",
    "MERIT_SW_COMPRESSOR = 0x100000",
    "MERIT_HW_COMPRESSOR = 0x100050",
    "Errors:",
    "-1 = Invalid number of arguements",
    "-2 = Error obtaining class-id",
    "-3 = Error setting merit",
};

// What the application framework's start-up needs of the platform here: the
// prefix's registry, which every later step reads and writes. A key that is
// merely missing is a fresh prefix, not a failure.
bool StartUp() {
    HKEY hkey = nullptr;
    const LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &hkey);
    if (status == ERROR_SUCCESS) RegCloseKey(hkey);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

}  // namespace

int main(int argc, char** argv) {
    if (!StartUp()) {
        std::fputs("Fatal Error: MFC initialization failed\n", stdout);
        return 1;
    }
    // As on Windows, COM stays initialised until the process ends.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    if (argc != 3) {
        for (const char* line : kUsageLines) std::printf("%s\n", line);
        return -1;
    }
    CLSID clsid;
    if (CLSIDFromString(vorn::Utf8ToUtf16(argv[1]).c_str(), &clsid) != S_OK) return -2;
    DWORD merit = 0;
    // merit + 3 must still be a 32-bit merit.
    if (!ParseMeritArgument(argv[2], &merit) || merit > 0xFFFFFFFCu) return -3;
    if (FAILED(SetMerit(clsid, merit + 3))) return -3;
    return 0;
}
