// vorn-reg [--prefix DIR] add KEY NAME (sz|dword) DATA
// vorn-reg [--prefix DIR] query KEY NAME
//
// Writes (creating the key) or prints one value of the prefix's registry.
// KEY starts with its root: HKCU, HKLM or HKCR (or the roots' long names),
// e.g. "HKCU\Software\TWS\Vistrel Player\TWSettings". Exit status 1 on any
// failure, with the registry's error code.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "registry.h"

namespace {

int Usage(const char* why) {
    if (why) std::fprintf(stderr, "vorn-reg: %s\n", why);
    std::fprintf(stderr,
                 "usage: vorn-reg [--prefix DIR] add KEY NAME (sz|dword) DATA\n"
                 "       vorn-reg [--prefix DIR] query KEY NAME\n");
    return why ? 2 : 0;
}

// Splits "HKCU\sub\key" into its root and the path below it.
bool SplitKey(const std::string& text, HKEY* pRoot, std::string* pPath) {
    const size_t slash = text.find('\\');
    const std::string root = text.substr(0, slash);
    *pPath = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
        *pRoot = HKEY_CURRENT_USER;
    } else if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
        *pRoot = HKEY_LOCAL_MACHINE;
    } else if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") {
        *pRoot = HKEY_CLASSES_ROOT;
    } else {
        return false;
    }
    return true;
}

int Add(HKEY root, const std::string& path, const std::string& name, const std::string& type, const std::string& data) {
    std::vector<BYTE> bytes;
    DWORD regType = REG_SZ;
    if (type == "sz") {
        bytes.assign(data.begin(), data.end());
        bytes.push_back(0);
    } else if (type == "dword") {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(data.c_str(), &end, 0);
        if (data.empty() || *end != 0 || errno != 0 || value > 0xFFFFFFFFul) return Usage("DATA is not a DWORD");
        const DWORD dword = static_cast<DWORD>(value);
        bytes.resize(sizeof(dword));
        std::memcpy(bytes.data(), &dword, sizeof(dword));
        regType = REG_DWORD;
    } else {
        return Usage("the type is sz or dword");
    }
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "vorn-reg: cannot create the key (error %ld)\n", static_cast<long>(status));
        return 1;
    }
    status = RegSetValueExA(key, name.c_str(), 0, regType, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "vorn-reg: cannot write the value (error %ld)\n", static_cast<long>(status));
        return 1;
    }
    return 0;
}

int Query(HKEY root, const std::string& path, const std::string& name) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "vorn-reg: no such key (error %ld)\n", static_cast<long>(status));
        return 1;
    }
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> bytes(size + 1);
    if (status == ERROR_SUCCESS) status = RegQueryValueExA(key, name.c_str(), nullptr, &type, bytes.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "vorn-reg: no such value (error %ld)\n", static_cast<long>(status));
        return 1;
    }
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD value = 0;
        std::memcpy(&value, bytes.data(), sizeof(value));
        std::printf("%lu\n", static_cast<unsigned long>(value));
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        bytes[size] = 0;
        std::printf("%s\n", reinterpret_cast<const char*>(bytes.data()));
    } else {
        std::fprintf(stderr, "vorn-reg: the value is of type %lu, neither sz nor dword\n",
                     static_cast<unsigned long>(type));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--prefix") == 0) {
            if (++i == argc) return Usage("--prefix needs a directory");
            vorn::SetPrefix(argv[i]);
        } else if (std::strncmp(arg, "--prefix=", 9) == 0) {
            vorn::SetPrefix(arg + 9);
        } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            return Usage(nullptr);
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) return Usage("no command");
    HKEY root = nullptr;
    std::string path;
    if (args.size() >= 2 && !SplitKey(args[1], &root, &path)) return Usage("KEY starts with HKCU, HKLM or HKCR");
    if (args[0] == "add" && args.size() == 5) return Add(root, path, args[2], args[3], args[4]);
    if (args[0] == "query" && args.size() == 3) return Query(root, path, args[2]);
    return Usage("wrong command or arguments");
}
