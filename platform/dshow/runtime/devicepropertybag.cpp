/*
 * Implements a property bag over one filter category entry's registry key, whose path is computed
 * once at construction. Read opens the key and looks up the value's registry type. ValueToVariant
 * then turns the value into a VARIANT of the matching type, which Read converts to the caller's
 * requested type if that differs. Write opens the key for full access and stores the VARIANT as
 * the matching registry type, with WriteBytes handling byte arrays.
 */
#include "platform/dshow/runtime/devicepropertybag.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/dshow/runtime/filtercategory.h"

namespace {

HRESULT ValueToVariant(const CRegKey& key, LPCOLESTR name, DWORD type, VARIANT* pValue) {
    LSTATUS status;
    // Each case breaks only when its typed query fails, so that status becomes the HRESULT after
    // the switch; other registry types, such as multi-string or 64-bit values, give E_FAIL.
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::u16string text;
            status = key.QueryString(name, &text);
            if (status != ERROR_SUCCESS) break;
            pValue->bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
            if (!pValue->bstrVal) return E_OUTOFMEMORY;
            pValue->vt = VT_BSTR;
            return S_OK;
        }
        case REG_DWORD: {
            DWORD value = 0;
            status = key.QueryDword(name, &value);
            if (status != ERROR_SUCCESS) break;
            pValue->vt = VT_I4;
            // The DWORD is reinterpreted as signed: 0xFFFFFFFF reads back as -1.
            pValue->lVal = LONG(value);
            return S_OK;
        }
        case REG_BINARY: {
            std::vector<BYTE> bytes;
            status = key.QueryBinary(name, &bytes);
            if (status != ERROR_SUCCESS) break;
            SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, ULONG(bytes.size()));
            if (!psa) return E_OUTOFMEMORY;
            void* pData = nullptr;
            if (FAILED(SafeArrayAccessData(psa, &pData))) {
                SafeArrayDestroy(psa);
                return E_FAIL;
            }
            // An empty binary value gives an empty one-dimensional byte array, and memcpy is
            // skipped.
            if (!bytes.empty()) std::memcpy(pData, bytes.data(), bytes.size());
            SafeArrayUnaccessData(psa);
            pValue->vt = VT_ARRAY | VT_UI1;
            pValue->parray = psa;
            return S_OK;
        }
        default:
            return E_FAIL;
    }
    return HResultFromStatus(status);
}

LSTATUS WriteBytes(CRegKey& key, LPCOLESTR name, SAFEARRAY* psa, HRESULT* phr) {
    *phr = S_OK;
    VARTYPE vt = VT_EMPTY;
    // Only a one-dimensional array of signed or unsigned bytes is written. The rejection travels
    // in *phr while the returned status stays ERROR_SUCCESS, so Write checks hr first.
    if (!psa || SafeArrayGetDim(psa) != 1 || FAILED(SafeArrayGetVartype(psa, &vt)) || (vt != VT_UI1 && vt != VT_I1)) {
        *phr = DISP_E_BADVARTYPE;
        return ERROR_SUCCESS;
    }
    void* pData = nullptr;
    *phr = SafeArrayAccessData(psa, &pData);
    if (FAILED(*phr)) return ERROR_SUCCESS;
    // The element count of the single dimension is the byte count, since each element is one byte.
    LSTATUS status = key.SetBinary(name, static_cast<const BYTE*>(pData), psa->rgsabound[0].cElements);
    SafeArrayUnaccessData(psa);
    return status;
}

}  // namespace

CDevicePropertyBag::CDevicePropertyBag(REFCLSID category, const std::u16string& instance)
    : CUnknown(NAME("device property bag"), nullptr), m_path(filtercategory::EntryPath(category, instance)) {}

HRESULT CDevicePropertyBag::Create(REFCLSID category, const std::u16string& instance, IPropertyBag** ppBag) {
    CheckPointer(ppBag, E_POINTER);
    *ppBag = nullptr;
    CDevicePropertyBag* pBag = new (std::nothrow) CDevicePropertyBag(category, instance);
    if (!pBag) return E_OUTOFMEMORY;
    return pBag->NonDelegatingQueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(ppBag));
}

STDMETHODIMP CDevicePropertyBag::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IPropertyBag) return GetInterface(static_cast<IPropertyBag*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CDevicePropertyBag::Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog*) {
    CheckPointer(pszPropName, E_POINTER);
    CheckPointer(pVar, E_POINTER);
    CRegKey key;
    LSTATUS status = key.Open(HKEY_CLASSES_ROOT, m_path);
    if (status != ERROR_SUCCESS) return HResultFromStatus(status);
    DWORD type = REG_NONE;
    status = key.QueryType(pszPropName, &type);
    // A missing value is reported as E_INVALIDARG rather than as the registry error.
    if (status == ERROR_FILE_NOT_FOUND) return E_INVALIDARG;
    if (status != ERROR_SUCCESS) return HResultFromStatus(status);

    VARIANT value;
    VariantInit(&value);
    HRESULT hr = ValueToVariant(key, pszPropName, type, &value);
    if (FAILED(hr)) return hr;
    const VARTYPE wanted = pVar->vt;
    // When no conversion is needed the VARIANT is moved as is, so the caller owns any BSTR or
    // array in it and must clear it.
    if (wanted == VT_EMPTY || wanted == value.vt) {
        *pVar = value;
        return S_OK;
    }
    VARIANT converted;
    VariantInit(&converted);
    hr = VariantChangeType(&converted, &value, 0, wanted);
    // The unconverted value is cleared on both outcomes, and any conversion failure is reported as
    // E_FAIL.
    VariantClear(&value);
    if (FAILED(hr)) return E_FAIL;
    *pVar = converted;
    return S_OK;
}

STDMETHODIMP CDevicePropertyBag::Write(LPCOLESTR pszPropName, VARIANT* pVar) {
    CheckPointer(pszPropName, E_POINTER);
    CheckPointer(pVar, E_POINTER);
    CRegKey key;
    LSTATUS status = key.Open(HKEY_CLASSES_ROOT, m_path, KEY_ALL_ACCESS);
    if (status != ERROR_SUCCESS) return HResultFromStatus(status);
    HRESULT hr = S_OK;
    switch (pVar->vt) {
        case VT_BSTR:
            // A null BSTR is written as an empty string; SysStringLen keeps any embedded zero
            // characters.
            status = key.SetString(pszPropName, std::u16string(pVar->bstrVal ? pVar->bstrVal : u"",
                                                               pVar->bstrVal ? SysStringLen(pVar->bstrVal) : 0));
            break;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            // All four types share ulVal's storage, so the 32-bit pattern is stored unchanged:
            // VT_I4 -1 is written as 0xFFFFFFFF.
            status = key.SetDword(pszPropName, pVar->ulVal);
            break;
        case VT_ARRAY | VT_UI1:
            status = WriteBytes(key, pszPropName, pVar->parray, &hr);
            break;
        default:
            return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) return hr;
    return HResultFromStatus(status);
}
