// Class lookup and object creation: registered class objects first, then
// HKCR\CLSID\{clsid}\InprocServer32 and the library it names.
#include <string>
#include <vector>

#include "platform/com/classobjecttable.h"
#include "kernel.h"
#include "platform/com/cominternal.h"
#include "registry.h"
#include "platform/com/serverlibraries.h"

namespace {

// Longest InprocServer32 value we accept; a path longer than PATH_MAX cannot
// be loaded anyway.
constexpr DWORD kMaxServerPathBytes = 8192;

HRESULT ReadInprocServerPath(REFCLSID rclsid, std::string* path) {
    OLECHAR text[39];
    StringFromGUID2(rclsid, text, 39);
    std::string keyName = "CLSID\\" + vorn::Utf16ToUtf8(text) + "\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size);
    std::vector<char> buffer;
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0 &&
        size <= kMaxServerPathBytes) {
        buffer.resize(size + 1);
        status = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    } else {
        status = ERROR_FILE_NOT_FOUND;
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
    buffer.resize(size);
    path->assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return path->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

}  // namespace

VORNAPI HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID /*pvReserved*/, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!vorn::com::CallerMayUseCom()) return CO_E_NOTINITIALIZED;
    HRESULT hr = vorn::com::ClassObjectTable::Instance().Find(rclsid, dwClsContext, riid, ppv);
    if (hr != S_FALSE) return hr;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    std::string registered;
    hr = ReadInprocServerPath(rclsid, &registered);
    if (FAILED(hr)) return hr;
    const std::string path = vorn::com::ServerLibraries::ResolvePath(registered);
    hr = vorn::com::ServerLibraries::Instance().GetClassObject(path, rclsid, riid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

VORNAPI HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object can only hand its outer the non-delegating
    // IUnknown; asking for anything else cannot be honoured.
    if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

VORNAPI HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                      LPDWORD lpdwRegister) {
    return vorn::com::ClassObjectTable::Instance().Register(rclsid, pUnk, dwClsContext, flags, lpdwRegister);
}

VORNAPI HRESULT CoRevokeClassObject(DWORD dwRegister) {
    return vorn::com::ClassObjectTable::Instance().Revoke(dwRegister);
}

VORNAPI void CoFreeUnusedLibraries(void) { vorn::com::ServerLibraries::Instance().FreeUnused(); }

VORNAPI void CoFreeUnusedLibrariesEx(DWORD /*dwUnloadDelay*/, DWORD /*dwReserved*/) {
    vorn::com::ServerLibraries::Instance().FreeUnused();
}
