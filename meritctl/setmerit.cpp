#include "meritctl/setmerit.h"

#include <string>

#include "oleauto.h"
#include "ocidl.h"
#include "strmif.h"
#include "uuids.h"

namespace {

// The display name of a filter's entry in the filter category
// (CLSID_LegacyAmFilterCategory), whose instance is the braced class id.
constexpr const char16_t* kFilterEntryPrefix = u"@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE86}\\";

HRESULT OpenFilterEntry(const CLSID& filter, IPropertyBag** ppBag) {
    *ppBag = nullptr;
    IBindCtx* pBindCtx = nullptr;
    HRESULT hr = CreateBindCtx(0, &pBindCtx);
    if (FAILED(hr)) return hr;
    LPOLESTR pszClsid = nullptr;
    hr = StringFromCLSID(filter, &pszClsid);
    if (FAILED(hr)) {
        pBindCtx->Release();
        return hr;
    }
    const std::u16string name = std::u16string(kFilterEntryPrefix) + pszClsid;
    CoTaskMemFree(pszClsid);
    IMoniker* pMoniker = nullptr;
    ULONG cchEaten = 0;
    hr = MkParseDisplayName(pBindCtx, name.c_str(), &cchEaten, &pMoniker);
    pBindCtx->Release();
    if (FAILED(hr)) return hr;
    if (!pMoniker) return E_UNEXPECTED;
    hr = pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(ppBag));
    pMoniker->Release();
    if (SUCCEEDED(hr) && !*ppBag) hr = E_UNEXPECTED;
    return hr;
}

}  // namespace

HRESULT SetMerit(const CLSID& filter, DWORD merit) {
    IFilterMapper2* pMapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                  IID_IFilterMapper2, reinterpret_cast<void**>(&pMapper));
    if (FAILED(hr)) return hr;

    IPropertyBag* pBag = nullptr;
    hr = OpenFilterEntry(filter, &pBag);
    if (FAILED(hr)) {
        pMapper->Release();
        return hr;
    }

    VARIANT varFilterData;
    VariantInit(&varFilterData);
    varFilterData.vt = VT_UI1 | VT_ARRAY;
    hr = pBag->Read(u"FilterData", &varFilterData, nullptr);
    // The bag may answer with another type than asked; only a byte array is
    // a registration record.
    if (SUCCEEDED(hr) && (varFilterData.vt != (VT_UI1 | VT_ARRAY) || !varFilterData.parray)) hr = E_UNEXPECTED;
    if (FAILED(hr)) {
        VariantClear(&varFilterData);
        pBag->Release();
        pMapper->Release();
        return hr;
    }

    IAMFilterData* pFilterData = nullptr;
    hr = pMapper->QueryInterface(IID_IAMFilterData, reinterpret_cast<void**>(&pFilterData));
    if (SUCCEEDED(hr) && !pFilterData) hr = E_UNEXPECTED;
    BYTE* pbData = nullptr;
    bool bLocked = false;
    if (SUCCEEDED(hr)) {
        hr = SafeArrayAccessData(varFilterData.parray, reinterpret_cast<void**>(&pbData));
        bLocked = SUCCEEDED(hr);
    }
    BYTE* pbRecord = nullptr;
    if (SUCCEEDED(hr)) {
        const ULONG cb = varFilterData.parray->rgsabound[0].cElements;
        hr = pFilterData->ParseFilterData(pbData, cb, &pbRecord);
        if (SUCCEEDED(hr) && !pbRecord) hr = E_UNEXPECTED;
    }
    REGFILTER2* pRecord = nullptr;
    if (SUCCEEDED(hr)) {
        pRecord = *reinterpret_cast<REGFILTER2**>(pbRecord);
        if (!pRecord) hr = E_UNEXPECTED;
    }
    if (SUCCEEDED(hr)) {
        if (pRecord->dwMerit == merit) {
            hr = S_OK;
        } else {
            pRecord->dwMerit = merit;
            VARIANT varName;
            VariantInit(&varName);
            varName.vt = VT_BSTR;
            // Without a readable name the mapper keeps the entry's own.
            if (FAILED(pBag->Read(u"FriendlyName", &varName, nullptr)) || varName.vt != VT_BSTR) {
                VariantClear(&varName);
                varName.vt = VT_BSTR;
                varName.bstrVal = nullptr;
            }
            hr = pMapper->RegisterFilter(filter, varName.bstrVal, nullptr, nullptr, nullptr, pRecord);
            VariantClear(&varName);
        }
    }

    // The block ParseFilterData hands out is task memory that the caller
    // owns.
    if (pbRecord) CoTaskMemFree(pbRecord);
    if (bLocked) SafeArrayUnaccessData(varFilterData.parray);
    VariantClear(&varFilterData);
    if (pFilterData) pFilterData->Release();
    pBag->Release();
    pMapper->Release();
    return hr;
}
