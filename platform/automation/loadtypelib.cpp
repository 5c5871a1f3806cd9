// LoadTypeLib: a type library is the table that a component exports as
// VornTypeLibrary. The component is opened with dlopen, which finds it if it
// is already loaded, and stays loaded for the rest of the process, because
// the ITypeInfo objects point into its table and call its invokers.
#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "platform/automation/typelibrary.h"
#include "kernel.h"
#include "annotatedmutex.h"

namespace vorn::automation {

namespace tl = vorn::typelib;

namespace {

struct LibraryCache {
    // Guards `byPath`. A leaf: nothing else is locked or called while it is
    // held, in particular not dlopen, whose constructors may load type
    // libraries themselves.
    vorn::Mutex lock;
    // Canonical path -> library; each entry holds one reference for ever.
    std::unordered_map<std::string, TypeLibrary*> byPath VORN_GUARDED_BY(lock);
};

LibraryCache& Cache() {
    // Never destroyed: components may release type information while the
    // process exits.
    static LibraryCache* const cache = new LibraryCache;
    return *cache;
}

using TableFn = const tl::LibraryDesc* (*)();

// Opens the component at path and builds its library; *module keeps the
// dlopen reference when this succeeds.
HRESULT OpenLibrary(const std::string& path, TypeLibrary** out, void** handle) {
    TypeLibrary* builtin = BuiltinLibrary();
    if (!builtin) return E_OUTOFMEMORY;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return TYPE_E_CANTLOADLIBRARY;

    // dlsym searches the module's dependencies too; only the module's own
    // table counts.
    void* symbol = dlsym(module, VORN_TYPELIB_SYMBOL);
    link_map* own = nullptr;
    link_map* found = nullptr;
    Dl_info info;
    if (!symbol || dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 ||
        !dladdr1(symbol, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) || found != own) {
        dlclose(module);
        return TYPE_E_CANTLOADLIBRARY;
    }
    const tl::LibraryDesc* desc = reinterpret_cast<TableFn>(symbol)();
    HRESULT hr = S_OK;
    if (!desc) {
        hr = TYPE_E_CANTLOADLIBRARY;
    } else if (desc->format != tl::kFormatVersion || desc->size != sizeof(tl::LibraryDesc)) {
        hr = TYPE_E_UNSUPFORMAT;
    } else if (tl::CheckLibrary(*desc) != tl::Defect::None) {
        hr = TYPE_E_INVDATAREAD;
    } else if (!(*out = TypeLibrary::Create(desc, builtin))) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        dlclose(module);
    } else {
        *handle = module;
    }
    return hr;
}

HRESULT LoadTypeLibrary(LPCOLESTR szFile, TypeLibrary** pptlib) {
    *pptlib = nullptr;
    const std::string host = HostPath(Utf16ToUtf8(szFile));
    char resolved[PATH_MAX];
    if (host.empty() || host.size() >= PATH_MAX || !realpath(host.c_str(), resolved)) return TYPE_E_CANTLOADLIBRARY;
    const std::string path(resolved);

    LibraryCache& cache = Cache();
    {
        vorn::MutexLock guard(cache.lock);
        if (auto it = cache.byPath.find(path); it != cache.byPath.end()) {
            it->second->AddRef();
            *pptlib = it->second;
            return S_OK;
        }
    }
    TypeLibrary* lib = nullptr;
    void* module = nullptr;
    if (HRESULT hr = OpenLibrary(path, &lib, &module); FAILED(hr)) return hr;

    vorn::MutexLock guard(cache.lock);
    auto [it, inserted] = cache.byPath.try_emplace(path, lib);
    if (!inserted) {
        // Another thread loaded it meanwhile; its dlopen reference suffices.
        lib->Release();
        dlclose(module);
    }
    it->second->AddRef();
    *pptlib = it->second;
    return S_OK;
}

}  // namespace
}  // namespace vorn::automation

using vorn::automation::TypeLibrary;

VORNAPI HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    if (!szFile || !*szFile) return E_INVALIDARG;
    TypeLibrary* lib = nullptr;
    HRESULT hr = vorn::automation::LoadTypeLibrary(szFile, &lib);
    *pptlib = lib;
    return hr;
}

VORNAPI HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    if (regkind != REGKIND_DEFAULT && regkind != REGKIND_REGISTER && regkind != REGKIND_NONE) return E_INVALIDARG;
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLib(szFile, &lib);
    if (FAILED(hr)) return hr;
    if (regkind == REGKIND_REGISTER) {
        hr = RegisterTypeLib(lib, szFile, nullptr);
        if (FAILED(hr)) {
            lib->Release();
            return hr;
        }
    }
    *pptlib = lib;
    return S_OK;
}
