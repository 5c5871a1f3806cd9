// Registration of an in-process server's class key, for the DllRegisterServer
// and DllUnregisterServer of components.
#include <string>

#include "platform/com/cominternal.h"
#include "kernel.h"
#include "registry.h"

namespace {

std::string ClassKeyName(REFCLSID rclsid) {
    OLECHAR text[39];
    StringFromGUID2(rclsid, text, 39);
    return "CLSID\\" + vorn::Utf16ToUtf8(text);
}

LSTATUS SetString(HKEY key, const char* name, const std::string& value) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
}

}  // namespace

VORNAPI HRESULT VornRegisterInprocServer(REFCLSID rclsid, LPCSTR name, HMODULE module, LPCSTR threadingModel) {
    if (!module) return E_INVALIDARG;
    char path[4096];
    DWORD length = GetModuleFileNameA(module, path, sizeof(path));
    if (length == 0 || length >= sizeof(path)) {
        DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    HKEY classKey = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, ClassKeyName(rclsid).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &classKey, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    if (name) status = SetString(classKey, nullptr, name);
    HKEY serverKey = nullptr;
    if (status == ERROR_SUCCESS)
        status = RegCreateKeyExA(classKey, "InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                                 nullptr, &serverKey, nullptr);
    if (status == ERROR_SUCCESS) status = SetString(serverKey, nullptr, std::string(path, length));
    if (status == ERROR_SUCCESS && threadingModel) status = SetString(serverKey, "ThreadingModel", threadingModel);
    if (serverKey) RegCloseKey(serverKey);
    RegCloseKey(classKey);
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

VORNAPI HRESULT VornUnregisterInprocServer(REFCLSID rclsid) {
    LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, ClassKeyName(rclsid).c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return S_OK;
    return HRESULT_FROM_WIN32(status);
}
