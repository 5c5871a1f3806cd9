// vorn-regsvr [-u] [--prefix DIR] component.so...
// vorn-regsvr [-u] [--prefix DIR] --all
//
// Registers (or with -u unregisters) components in the prefix's registry by
// calling their DllRegisterServer (DllUnregisterServer). --all takes every
// component of the build this program belongs to. Exits 0 when every
// component succeeded, 1 when one failed (each failure is printed with its
// HRESULT), 2 for a bad command line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "objbase.h"
#include "registry.h"
#include "tools/vorn-regsvr/regsvr.h"

namespace {

int Usage(const char* message) {
    if (message) std::fprintf(stderr, "vorn-regsvr: %s\n", message);
    std::fprintf(stderr, "usage: vorn-regsvr [-u] [--prefix DIR] (--all | component.so...)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    bool all = false;
    std::vector<std::string> components;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-u") == 0 || std::strcmp(arg, "--unregister") == 0) {
            unregister = true;
        } else if (std::strcmp(arg, "--all") == 0) {
            all = true;
        } else if (std::strcmp(arg, "--prefix") == 0) {
            if (++i == argc) return Usage("--prefix needs a directory");
            vorn::SetPrefix(argv[i]);
        } else if (std::strncmp(arg, "--prefix=", 9) == 0) {
            vorn::SetPrefix(arg + 9);
        } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            Usage(nullptr);
            return 0;
        } else if (arg[0] == '-' && arg[1] != 0) {
            return Usage((std::string("unknown option ") + arg).c_str());
        } else {
            components.push_back(arg);
        }
    }
    if (all) {
        if (!components.empty()) return Usage("--all takes no component names");
        components = vorn::regsvr::Registration::BuildComponents("/proc/self/exe");
        if (components.empty()) {
            std::fprintf(stderr, "vorn-regsvr: no components found beside this program\n");
            return 1;
        }
        // The system's filters unregister through the filter mapper too, so
        // the platform's components go last.
        if (unregister) std::reverse(components.begin(), components.end());
    }
    if (components.empty()) return Usage("no component given");
    // An unusable prefix would show only as a registry error per component.
    std::string prefixError;
    if (!vorn::CheckPrefix(&prefixError)) {
        std::fprintf(stderr, "vorn-regsvr: %s\n", prefixError.c_str());
        return 1;
    }

    // Components may create objects while they register (DllRegisterServer
    // of the connection server creates its protocol manager).
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int failures = 0;
    for (const std::string& component : components) {
        std::string error;
        HRESULT hr = vorn::regsvr::Registration::Run(component, unregister, &error);
        if (FAILED(hr)) {
            std::fprintf(stderr, "vorn-regsvr: %s\n", error.c_str());
            ++failures;
        } else {
            std::printf("%s %s\n", unregister ? "unregistered" : "registered", component.c_str());
        }
    }
    CoUninitialize();
    // Every later command opens this registry: it finds the changes in the
    // database file, not in a write-ahead log it would have to read back.
    RegFlushKey(HKEY_LOCAL_MACHINE);
    return failures ? 1 : 0;
}
