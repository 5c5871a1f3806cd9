// Module handles and file names, procedure lookup.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/platform/kernel/kerneltest.h"

namespace {

std::string RealPath(const char* path) {
    char buf[PATH_MAX];
    return realpath(path, buf) ? buf : "";
}

int AFunctionOfTheProgram() { return 7; }

TEST(Modules, SystemDllNamesNameThePlatformLibrary) {
    HMODULE platform = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(platform, nullptr);
    for (const char* name : {"OLE32.DLL", "oleaut32.dll", "ws2_32", "WinInet.dll", "user32.dll", "advapi32.dll",
                             "c:\\windows\\system32\\kernel32.dll"}) {
        EXPECT_EQ(GetModuleHandleA(name), platform) << name;
    }
    EXPECT_EQ(GetModuleHandleW(u"Ole32.dll"), platform);
    EXPECT_EQ(VornModuleFromAddress(reinterpret_cast<const void*>(&CreateEventA)), platform);
    char path[PATH_MAX];
    DWORD n = GetModuleFileNameA(platform, path, sizeof path);
    EXPECT_EQ(std::string(path, n), RealPath(VORN_PLATFORM_LIBRARY));
    // What a worker thread does to start COM: look the entry point up.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(platform, "CreateEventA")),
              reinterpret_cast<void*>(&CreateEventA));
}

TEST(Modules, NullNamesTheProgram) {
    HMODULE program = GetModuleHandleA(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(VornModuleFromAddress(reinterpret_cast<const void*>(&AFunctionOfTheProgram)), program);
    char path[PATH_MAX];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    EXPECT_EQ(std::string(path, n), RealPath("/proc/self/exe"));
}

TEST(Modules, FileNameTruncatesAsWindowsDoes) {
    HMODULE platform = GetModuleHandleA("kernel32.dll");
    std::string full = RealPath(VORN_PLATFORM_LIBRARY);
    DWORD len = static_cast<DWORD>(full.size());
    struct Case {
        DWORD size;
        DWORD result;
        size_t kept;
        bool cut;
    };
    const Case cases[] = {
        {len + 5, len, len, false}, {len + 1, len, len, false}, {len, len, len - 1, true}, {1, 1, 0, true}};
    for (const Case& c : cases) {
        std::string buf(c.size + 4, '#');
        std::u16string wbuf(c.size + 4, u'#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameA(platform, buf.data(), c.size), c.result);
        EXPECT_EQ(GetLastError(), c.cut ? static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER) : 0u);
        EXPECT_EQ(std::string(buf.c_str()), full.substr(0, c.kept));
        EXPECT_EQ(buf[c.size], '#');  // nothing written past the buffer
        EXPECT_EQ(GetModuleFileNameW(platform, wbuf.data(), c.size), c.result);
        EXPECT_EQ(std::u16string(wbuf.c_str()), vorn::Utf8ToUtf16(full.substr(0, c.kept)));
    }
    char none[1] = {'#'};
    EXPECT_EQ(GetModuleFileNameA(platform, none, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(none[0], '#');
}

TEST(Modules, LoadFindAndFree) {
    const char* lib = "libanl.so.1";            // a small system library nothing here loads
    EXPECT_EQ(GetModuleHandleA(lib), nullptr);  // GetModuleHandle never loads
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    HMODULE h = LoadLibraryA(lib);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetModuleHandleA(lib), h);
    EXPECT_NE(GetProcAddress(h, "getaddrinfo_a"), nullptr);
    EXPECT_EQ(GetProcAddress(h, "no_such_function"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(1)), nullptr);  // ordinals do not exist here
    EXPECT_TRUE(DisableThreadLibraryCalls(h));
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(LoadLibraryA("vorn-no-such-module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
}

TEST(Modules, BadModuleHandlesFailCleanly) {
    int notAModule = 0;
    auto bogus = reinterpret_cast<HMODULE>(&notAModule);
    char path[64];
    EXPECT_EQ(GetModuleFileNameA(bogus, path, sizeof path), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(bogus, "CreateEventA"), nullptr);
    EXPECT_FALSE(FreeLibrary(bogus));
    EXPECT_EQ(VornModuleFromAddress(nullptr), nullptr);
}

}  // namespace
