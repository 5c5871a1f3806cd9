// Modules. An HMODULE is the dlopen handle of a shared object, which in glibc
// is the object's link_map; handles are checked against the loaded objects'
// list before use, so a bad one gives an error rather than a crash.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/kernel/kinternal.h"

namespace {

// The Windows system DLLs whose calls this library provides.
constexpr const char* kSystemDlls[] = {"ole32.dll",  "oleaut32.dll", "kernel32.dll", "advapi32.dll",
                                       "ws2_32.dll", "wininet.dll",  "user32.dll"};

// By base name, so that "c:\windows\system32\ole32.dll" counts too.
bool IsSystemDll(std::string_view name) {
    size_t slash = name.find_last_of("\\/");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string lower;
    for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower.find('.') == std::string::npos) lower += ".dll";
    for (const char* dll : kSystemDlls) {
        if (lower == dll) return true;
    }
    return false;
}

HMODULE MainModule() {
    static HMODULE main = static_cast<HMODULE>(dlopen(nullptr, RTLD_NOW));
    return main;
}

HMODULE ModuleOf(const void* address) {
    Dl_info info;
    link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return nullptr;
    if (reinterpret_cast<HMODULE>(map) == MainModule()) return MainModule();
    // dlsym on a handle needs the object's search list, which an object
    // loaded at start-up gets only from a dlopen. The extra reference is
    // given back at once; the module stays loaded by whoever loaded it.
    void* h = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return static_cast<HMODULE>(h);
}

HMODULE PlatformModule() {
    static HMODULE self = ModuleOf(reinterpret_cast<const void*>(&PlatformModule));
    return self;
}

link_map* FirstObject() {
    static link_map* first = [] {
        link_map* map = nullptr;
        if (dlinfo(MainModule(), RTLD_DI_LINKMAP, &map) != 0) return static_cast<link_map*>(nullptr);
        while (map && map->l_prev) map = map->l_prev;
        return map;
    }();
    return first;
}

// The file name of a loaded module, or false. The list of loaded objects is
// walked inside dl_iterate_phdr, which holds the loader's lock, so a
// concurrent dlopen or dlclose cannot change it under our feet.
bool LoadedName(HMODULE h, std::string* name) {
    struct Search {
        link_map* first;
        HMODULE h;
        std::string* name;
        bool found;
    } search{FirstObject(), h, name, false};
    if (!h) return false;
    dl_iterate_phdr(
        [](dl_phdr_info*, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            for (link_map* map = s->first; map; map = map->l_next) {
                if (reinterpret_cast<HMODULE>(map) != s->h) continue;
                if (s->name) *s->name = map->l_name ? map->l_name : "";
                s->found = true;
                break;
            }
            return 1;  // one pass over the list is enough
        },
        &search);
    return search.found;
}

bool IsLoaded(HMODULE h) { return LoadedName(h, nullptr); }

bool ModulePath(HMODULE h, std::string* out) {
    if (!h) h = MainModule();
    std::string path;
    if (!LoadedName(h, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    if (path.empty()) path = "/proc/self/exe";  // the main program
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) path = resolved;
    *out = path;
    return true;
}

HMODULE Load(const std::string& name) {
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string path;
    if (IsSystemDll(name)) {
        if (!ModulePath(PlatformModule(), &path)) return nullptr;
    } else {
        path = vorn::HostPath(name);
    }
    // RTLD_LOCAL: each component keeps its own copy of the support libraries.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(h);
}

HMODULE Find(const char* name) {
    if (!name) return MainModule();
    if (IsSystemDll(name)) return PlatformModule();
    // A handle from RTLD_NOLOAD counts as a reference: give it back at once,
    // the module stays loaded by whoever loaded it.
    void* h = *name ? dlopen(vorn::HostPath(name).c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlclose(h);
    return static_cast<HMODULE>(h);
}

// Copies with Windows' truncation rule: a name that does not fit is cut to
// nSize - 1 characters plus NUL, and the result is nSize with
// ERROR_INSUFFICIENT_BUFFER.
template <class Char>
DWORD CopyName(const std::basic_string<Char>& name, Char* out, DWORD nSize) {
    if (nSize == 0 || !out) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (name.size() < nSize) {
        std::copy(name.begin(), name.end(), out);
        out[name.size()] = 0;
        return static_cast<DWORD>(name.size());
    }
    std::copy(name.begin(), name.begin() + (nSize - 1), out);
    out[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

}  // namespace

HMODULE GetModuleHandleA(LPCSTR lpModuleName) { return Find(lpModuleName); }

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return Find(nullptr);
    return Find(vorn::kernel::NarrowArg(lpModuleName).c_str());
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::string path;
    if (!ModulePath(hModule, &path)) return 0;
    return CopyName(path, lpFilename, nSize);
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string path;
    if (!ModulePath(hModule, &path)) return 0;
    return CopyName(vorn::Utf8ToUtf16(path), lpFilename, nSize);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) { return Load(lpLibFileName ? lpLibFileName : ""); }

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return Load(vorn::kernel::NarrowArg(lpLibFileName)); }

BOOL FreeLibrary(HMODULE hLibModule) {
    if (!IsLoaded(hLibModule)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    dlclose(hLibModule);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (!IsLoaded(hModule)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Small values are ordinals, which shared objects do not have.
    if (reinterpret_cast<uintptr_t>(lpProcName) <= 0xFFFF) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* sym = dlsym(hModule, lpProcName);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

HMODULE VornModuleFromAddress(const void* address) {
    HMODULE h = ModuleOf(address);
    if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}
