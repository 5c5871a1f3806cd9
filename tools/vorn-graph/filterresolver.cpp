#include "tools/vorn-graph/filterresolver.h"

#include "platform/atl/comptr.h"
#include "kernel.h"
#include "ocidl.h"
#include "registry.h"
#include "uuids.h"

namespace {

// Bounds the walk over HKCR\CLSID.
constexpr DWORD kMaxClasses = 100000;
constexpr ULONG kMaxMonikers = 10000;

HRESULT CreateByClsid(REFCLSID clsid, IBaseFilter** ppFilter) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
}

}  // namespace

HRESULT CFilterResolver::Create(const std::string& name, IBaseFilter** ppFilter) {
    if (!ppFilter) return E_POINTER;
    *ppFilter = nullptr;
    const std::u16string wname = vorn::Utf8ToUtf16(name);
    if (!name.empty() && name[0] == '{') {
        CLSID clsid;
        HRESULT hr = CLSIDFromString(wname.c_str(), &clsid);
        if (FAILED(hr)) return hr;
        return CreateByClsid(clsid, ppFilter);
    }
    HRESULT hr = FromCategory(wname, ppFilter);
    if (hr == VFW_E_NOT_FOUND) hr = FromClassNames(wname, ppFilter);
    return hr;
}

HRESULT CFilterResolver::FromCategory(const std::u16string& name, IBaseFilter** ppFilter) {
    CComPtr<ICreateDevEnum> pDevEnum;
    if (FAILED(pDevEnum.CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER)))
        return VFW_E_NOT_FOUND;
    CComPtr<IEnumMoniker> pEnum;
    if (pDevEnum->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &pEnum, 0) != S_OK || !pEnum)
        return VFW_E_NOT_FOUND;
    for (ULONG i = 0; i < kMaxMonikers; ++i) {
        CComPtr<IMoniker> pMoniker;
        ULONG cFetched = 0;
        if (pEnum->Next(1, &pMoniker, &cFetched) != S_OK || !pMoniker) break;
        CComPtr<IPropertyBag> pBag;
        if (FAILED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&pBag))) ||
            !pBag)
            continue;
        VARIANT var;
        VariantInit(&var);
        var.vt = VT_BSTR;
        const bool match = SUCCEEDED(pBag->Read(u"FriendlyName", &var, nullptr)) && var.vt == VT_BSTR && var.bstrVal &&
                           name == var.bstrVal;
        VariantClear(&var);
        if (!match) continue;
        HRESULT hr = pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
        if (SUCCEEDED(hr) && *ppFilter) return S_OK;
        var.vt = VT_BSTR;
        CLSID clsid;
        if (SUCCEEDED(pBag->Read(u"CLSID", &var, nullptr)) && var.vt == VT_BSTR && var.bstrVal &&
            SUCCEEDED(CLSIDFromString(var.bstrVal, &clsid))) {
            VariantClear(&var);
            return CreateByClsid(clsid, ppFilter);
        }
        VariantClear(&var);
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    return VFW_E_NOT_FOUND;
}

HRESULT CFilterResolver::FromClassNames(const std::u16string& name, IBaseFilter** ppFilter) {
    HKEY hClasses = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &hClasses) != ERROR_SUCCESS) return VFW_E_NOT_FOUND;
    HRESULT hr = VFW_E_NOT_FOUND;
    WCHAR key[64];
    for (DWORD i = 0; i < kMaxClasses; ++i) {
        DWORD cch = 64;
        if (RegEnumKeyExW(hClasses, i, key, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        WCHAR value[256];
        DWORD cb = sizeof(value);
        if (RegGetValueW(hClasses, key, nullptr, RRF_RT_REG_SZ, nullptr, value, &cb) != ERROR_SUCCESS) continue;
        value[255] = 0;
        CLSID clsid;
        if (name == value && SUCCEEDED(CLSIDFromString(key, &clsid))) {
            hr = CreateByClsid(clsid, ppFilter);
            break;
        }
    }
    RegCloseKey(hClasses);
    return hr;
}
