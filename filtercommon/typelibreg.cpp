#include "filtercommon/typelibreg.h"

#include "filtercommon/filtermodule.h"
#include "filtercommon/trace.h"

HRESULT V_RegisterTypeLibrary(LPCWSTR pwszPath) {
    ITypeLib* pTypeLib = NULL;
    HRESULT hr = LoadTypeLib(pwszPath, &pTypeLib);
    if (FAILED(hr)) {
        TracePrint("\nV_RegisterTypeLibrary: LoadTypeLib failed 0x%08x", (unsigned)hr);
        return hr;
    }
    hr = RegisterTypeLib(pTypeLib, pwszPath, NULL);
    if (FAILED(hr)) TracePrint("\nV_RegisterTypeLibrary: RegisterTypeLib failed 0x%08x", (unsigned)hr);
    pTypeLib->Release();
    return hr;
}

HRESULT V_RegisterModuleTypeLibrary(HMODULE hModule) {
    WCHAR wszPath[kcchFilterModulePath];
    HRESULT hr = GetFilterModuleFileName(hModule, wszPath);
    if (FAILED(hr)) return hr;
    return V_RegisterTypeLibrary(wszPath);
}

HRESULT V_UnregisterTypeLibrary(const GUID* pLibid) {
    if (pLibid == NULL) return E_POINTER;
    return UnRegisterTypeLib(*pLibid, 1, 0, 0, SYS_WIN32);
}
