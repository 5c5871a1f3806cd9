/*
 * Writes and removes the registry entries behind component registration: the server keys under
 * HKEY_CLASSES_ROOT\CLSID, the whole subtree on removal, and a filter's entry in the filter
 * mapper. Registry status codes become HRESULTs through HResultFromRegistry, and the class key
 * name is built from the GUID's braced text.
 */
#include "platform/dshow/base/dllsetup.h"

#include <string>

#include "kernel.h"
#include "registry.h"
#include "platform/dshow/base/unknown.h"
#include "uuids.h"

namespace {

HRESULT HResultFromRegistry(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32((DWORD)status);
}

std::string ClsidKeyName(REFCLSID clsid) {
    WCHAR text[40];
    // A GUID's braced text is 38 characters plus the terminator, so the 40-character buffer always
    // fits.
    StringFromGUID2(clsid, text, 40);
    return "CLSID\\" + vorn::Utf16ToUtf8(text);
}

HRESULT SetStringValue(HKEY hkey, LPCWSTR name, LPCWSTR value) {
    // REG_SZ sizes are in bytes and include the terminator: a value of 4 characters gives (4 + 1)
    // * 2 = 10 bytes.
    DWORD cb = (DWORD)((std::char_traits<char16_t>::length(value) + 1) * sizeof(WCHAR));
    return HResultFromRegistry(RegSetValueExW(hkey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), cb));
}

}  // namespace

HRESULT EliminateSubKey(HKEY hkey, LPCSTR strSubKey) {
    if (!strSubKey || !*strSubKey) return E_INVALIDARG;
    LSTATUS status = RegDeleteTreeA(hkey, strSubKey);
    // A subkey that is already gone counts as removed, so unregistering twice still succeeds.
    if (status == ERROR_FILE_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
    // Removes any key RegDeleteTreeA left behind; finding it already gone is success.
    status = RegDeleteKeyA(hkey, strSubKey);
    return status == ERROR_FILE_NOT_FOUND ? S_OK : HResultFromRegistry(status);
}

HRESULT AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName, LPCWSTR szThreadingModel,
                                  LPCWSTR szServerType) {
    CheckPointer(szFileName, E_POINTER);
    CheckPointer(szServerType, E_POINTER);
    HKEY hkClass = nullptr;
    HRESULT hr = HResultFromRegistry(RegCreateKeyA(HKEY_CLASSES_ROOT, ClsidKeyName(clsServer).c_str(), &hkClass));
    if (FAILED(hr)) return hr;
    hr = SetStringValue(hkClass, nullptr, szDescription ? szDescription : u"");
    if (SUCCEEDED(hr)) {
        HKEY hkServer = nullptr;
        hr = HResultFromRegistry(RegCreateKeyW(hkClass, szServerType, &hkServer));
        if (SUCCEEDED(hr)) {
            hr = SetStringValue(hkServer, nullptr, szFileName);
            // A NULL threading model leaves the ThreadingModel value out of the server key.
            if (SUCCEEDED(hr) && szThreadingModel) hr = SetStringValue(hkServer, u"ThreadingModel", szThreadingModel);
            // Each opened key is closed on success and failure alike; hr keeps the first failure.
            RegCloseKey(hkServer);
        }
    }
    RegCloseKey(hkClass);
    return hr;
}

HRESULT AMovieSetupUnregisterServer(CLSID clsServer) {
    return EliminateSubKey(HKEY_CLASSES_ROOT, ClsidKeyName(clsServer).c_str());
}

HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* const psetupdata, IFilterMapper2* pIFM2, BOOL bRegister) {
    if (!psetupdata) return S_FALSE;
    CheckPointer(pIFM2, E_POINTER);
    // Pins and types live under the filter's entry; removing it removes
    // them, so a new registration starts clean.
    HRESULT hr = pIFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *psetupdata->clsID);
    if (bRegister) {
        REGFILTER2 rf2 = {};
        // Version 1 of REGFILTER2 reads its pins as REGFILTERPINS, the type AMOVIESETUP_PIN
        // aliases.
        rf2.dwVersion = 1;
        rf2.dwMerit = psetupdata->dwMerit;
        rf2.cPins = psetupdata->nPins;
        rf2.rgPins = psetupdata->lpPin;
        hr = pIFM2->RegisterFilter(*psetupdata->clsID, psetupdata->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                                   nullptr, &rf2);
    }
    // Unregistering a filter that was never registered is not a failure.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return S_OK;
    return hr;
}
