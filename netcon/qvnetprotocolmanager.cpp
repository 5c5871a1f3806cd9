#include "netcon/qvnetprotocolmanager.h"

#include <cstring>

#include "netcon/netconurl.h"
#include "registry.h"

namespace {

// A 1024-character value, as the table's readers have always read it.
constexpr DWORD kcchClsidValue = 1024;

std::string ClsidText(REFCLSID clsid) {
    OLECHAR text[39];
    StringFromGUID2(clsid, text, 39);
    return vorn::Utf16ToUtf8(text);
}

HRESULT RegistryFailure(LSTATUS status) { return status > 0 ? HRESULT_FROM_WIN32((DWORD)status) : E_FAIL; }

}  // namespace

std::string CQVNetProtocolManager::ProtocolTableKey() {
    return "CLSID\\" + ClsidText(CLSID_QVNetProtocolManager) + "\\Protocols";
}

HRESULT CQVNetProtocolManager::FinalConstruct() {
    return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
}

void CQVNetProtocolManager::FinalRelease() {
    if (m_pUnkMarshaler != NULL) {
        m_pUnkMarshaler->Release();
        m_pUnkMarshaler = NULL;
    }
}

HRESULT CQVNetProtocolManager::RowName(LPCWSTR pszName, std::string* pName) {
    if (pszName[0] == 0) return E_INVALIDARG;
    for (LPCWSTR p = pszName; *p; ++p) {
        if (*p == u'\\') return E_INVALIDARG;
    }
    const int cb = WideCharToMultiByte(CP_ACP, 0, pszName, -1, NULL, 0, NULL, NULL);
    if (cb <= 1) return E_INVALIDARG;
    pName->resize((size_t)cb);
    if (WideCharToMultiByte(CP_ACP, 0, pszName, -1, pName->data(), cb, NULL, NULL) <= 0) return E_INVALIDARG;
    pName->resize((size_t)cb - 1);
    return S_OK;
}

HRESULT CQVNetProtocolManager::OpenTable(HKEY* phTable) {
    LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, ProtocolTableKey().c_str(), 0, KEY_READ | KEY_WRITE, phTable);
    return status == ERROR_SUCCESS ? S_OK : RegistryFailure(status);
}

STDMETHODIMP CQVNetProtocolManager::RegisterProtocol(LPWSTR pszName, REFCLSID rclsid) {
    if (pszName == NULL) return E_POINTER;
    std::string name;
    HRESULT hr = RowName(pszName, &name);
    if (FAILED(hr)) return hr;
    // An existing row goes first, with anything below it.
    UnregisterProtocol(pszName);
    HKEY hTable = NULL;
    hr = OpenTable(&hTable);
    if (FAILED(hr)) return hr;
    LPOLESTR pszClsid = NULL;
    hr = StringFromCLSID(rclsid, &pszClsid);
    if (FAILED(hr)) {
        RegCloseKey(hTable);
        return hr;
    }
    const std::string clsid = vorn::Utf16ToUtf8(pszClsid);
    CoTaskMemFree(pszClsid);
    HKEY hRow = NULL;
    LSTATUS status = RegCreateKeyExA(hTable, name.c_str(), 0, NULL, 0, KEY_READ | KEY_WRITE, NULL, &hRow, NULL);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExA(hRow, "CLSID", 0, REG_SZ, (const BYTE*)clsid.c_str(), (DWORD)clsid.size() + 1);
        RegCloseKey(hRow);
    }
    RegCloseKey(hTable);
    return status == ERROR_SUCCESS ? S_OK : RegistryFailure(status);
}

STDMETHODIMP CQVNetProtocolManager::UnregisterProtocol(LPWSTR pszName) {
    if (pszName == NULL) return E_POINTER;
    // An empty name would make the tree deletion take the whole table.
    std::string name;
    HRESULT hr = RowName(pszName, &name);
    if (FAILED(hr)) return hr;
    HKEY hTable = NULL;
    hr = OpenTable(&hTable);
    if (FAILED(hr)) return hr;
    LSTATUS status = RegDeleteTreeA(hTable, name.c_str());
    RegCloseKey(hTable);
    return status == ERROR_SUCCESS ? S_OK : RegistryFailure(status);
}

HRESULT CQVNetProtocolManager::ResolveProtocol(LPCWSTR pszURL, IQVNetProtocol** ppProtocol) {
    *ppProtocol = NULL;
    NetConUrlParts url;
    HRESULT hr = CrackNetConUrl(pszURL, &url);
    if (FAILED(hr)) return hr;
    // A scheme that could not be a row (a backslash would reach keys below
    // another row) has none.
    if (url.szScheme[0] == 0 || std::strchr(url.szScheme, '\\') != NULL)
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const std::string key = ProtocolTableKey() + "\\" + url.szScheme;
    HKEY hRow = NULL;
    LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hRow);
    if (status != ERROR_SUCCESS) return RegistryFailure(status);
    char szClsid[kcchClsidValue + 1];
    std::memset(szClsid, 0, sizeof(szClsid));
    DWORD dwType = 0;
    DWORD cb = kcchClsidValue;
    status = RegQueryValueExA(hRow, "CLSID", NULL, &dwType, (BYTE*)szClsid, &cb);
    RegCloseKey(hRow);
    if (status != ERROR_SUCCESS) return RegistryFailure(status);
    if (dwType != REG_SZ) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    CLSID clsid;
    hr = CLSIDFromString(vorn::Utf8ToUtf16(szClsid).c_str(), &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, NULL, CLSCTX_ALL, IID_PPV_ARGS(ppProtocol));
}

STDMETHODIMP CQVNetProtocolManager::Connect(LPWSTR pszURL, IQVNetConnection** ppConnection, ULONG nTimeout) {
    if (ppConnection == NULL) return E_POINTER;
    *ppConnection = NULL;
    CComPtr<IQVNetProtocol> pProtocol;
    HRESULT hr = ResolveProtocol(pszURL, &pProtocol);
    if (FAILED(hr)) return hr;
    return pProtocol->Connect(pszURL, ppConnection, nTimeout);
}

STDMETHODIMP CQVNetProtocolManager::CreateConnectionPoint(LPWSTR pszURL, IQVNetConnectionPoint** ppConnectionPoint) {
    if (ppConnectionPoint == NULL) return E_POINTER;
    *ppConnectionPoint = NULL;
    CComPtr<IQVNetProtocol> pProtocol;
    HRESULT hr = ResolveProtocol(pszURL, &pProtocol);
    if (FAILED(hr)) return hr;
    return pProtocol->CreateConnectionPoint(pszURL, ppConnectionPoint);
}
