/*
 * Finds the component's own file and uses it to load type information for automation and to
 * register or unregister its type library. The attach and detach hooks run DllEntryPoint, which
 * records g_hInst, so MediaModulePath and everything built on it depend on MediaProcessAttach
 * having run first.
 */
#include "platform/media/common/mediamodule.h"

#include <dlfcn.h>

#include "kernel.h"

std::u16string MediaModulePath() {
    WCHAR path[4096];
    DWORD cch = GetModuleFileNameW(g_hInst, path, sizeof(path) / sizeof(path[0]));
    // GetModuleFileNameW returns 0 on failure and the full buffer size when the path was cut
    // short, so both cases give an empty path rather than a truncated one.
    if (cch == 0 || cch >= sizeof(path) / sizeof(path[0])) return {};
    return std::u16string(path, cch);
}

HRESULT LoadMediaTypeInfo(REFIID iid, ITypeInfo** ppTypeInfo) {
    *ppTypeInfo = nullptr;
    const std::u16string path = MediaModulePath();
    if (path.empty()) return TYPE_E_CANTLOADLIBRARY;
    ITypeLib* pLib = nullptr;
    HRESULT hr = LoadTypeLib(path.c_str(), &pLib);
    if (FAILED(hr)) return hr;
    ITypeInfo* pInfo = nullptr;
    hr = pLib->GetTypeInfoOfGuid(iid, &pInfo);
    pLib->Release();
    if (FAILED(hr)) return hr;
    *ppTypeInfo = pInfo;
    return S_OK;
}

HRESULT MediaRegisterServer(bool bTypeLib) {
    HRESULT hr = AMovieDllRegisterServer2(TRUE);
    // If class registration fails, this stops here; without bTypeLib the class table's result is
    // returned unchanged.
    if (FAILED(hr) || !bTypeLib) return hr;
    const std::u16string path = MediaModulePath();
    if (path.empty()) return E_FAIL;
    ITypeLib* pLib = nullptr;
    hr = LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &pLib);
    // LoadTypeLibEx is used here only to register the library, so the loaded library is released
    // at once and hr reports the registration.
    if (pLib) pLib->Release();
    return hr;
}

HRESULT MediaUnregisterServer(const GUID* pLibId) {
    HRESULT hr = AMovieDllRegisterServer2(FALSE);
    if (pLibId) UnRegisterTypeLib(*pLibId, 1, 0, 0, SYS_WIN32);
    return hr;
}

void MediaProcessAttach(bool bStayLoaded) {
    // This function is linked into the component, so its address names the
    // component's file.
    const void* self = reinterpret_cast<const void*>(&MediaProcessAttach);
    if (bStayLoaded) {
        Dl_info info = {};
        // RTLD_NOLOAD finds the already loaded file without loading it again, and RTLD_NODELETE
        // keeps it mapped after any later dlclose; the handle is deliberately not stored.
        if (dladdr(self, &info) && info.dli_fname) dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    // The module handle comes from the same address, so DllEntryPoint records the module that
    // holds this code.
    DllEntryPoint(reinterpret_cast<HINSTANCE>(VornModuleFromAddress(self)), DLL_PROCESS_ATTACH, nullptr);
}

void MediaProcessDetach() { DllEntryPoint(g_hInst, DLL_PROCESS_DETACH, nullptr); }
