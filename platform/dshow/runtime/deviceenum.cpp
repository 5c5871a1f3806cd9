/*
 * Implements the system device enumerator. CreateClassEnumerator opens a category's instance key
 * and wraps each subkey name in a device moniker, optionally dropping entries whose FilterData
 * merit is too low. It then hands the list to a moniker enumerator.
 */
#include "platform/dshow/runtime/deviceenum.h"

#include <new>
#include <string>
#include <vector>

#include "platform/dshow/runtime/devicemoniker.h"
#include "platform/dshow/runtime/filtercategory.h"
#include "platform/dshow/runtime/filterdata.h"
#include "platform/dshow/runtime/monikerenum.h"

namespace {

// A failure to open the entry, read its FilterData or decode it yields false, so under the merit
// flag such entries are left out.
bool MeritAboveDoNotUse(const CRegKey& instances, const std::u16string& name) {
    CRegKey entry;
    std::vector<BYTE> bytes;
    CFilterData data;
    return entry.Open(instances.Get(), name) == ERROR_SUCCESS &&
           entry.QueryBinary(filtercategory::kFilterData, &bytes) == ERROR_SUCCESS &&
           SUCCEEDED(data.Decode(bytes.data(), bytes.size())) && data.Merit() > MERIT_DO_NOT_USE;
}

}  // namespace

CDeviceEnum::CDeviceEnum(LPUNKNOWN pUnk) : CUnknown(NAME("system device enumerator"), pUnk) {}

CUnknown* WINAPI CDeviceEnum::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CUnknown* pObject = new (std::nothrow) CDeviceEnum(pUnk);
    if (!pObject && phr) *phr = E_OUTOFMEMORY;
    return pObject;
}

STDMETHODIMP CDeviceEnum::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_ICreateDevEnum) return GetInterface(static_cast<ICreateDevEnum*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CDeviceEnum::CreateClassEnumerator(REFCLSID clsidDeviceClass, IEnumMoniker** ppEnumMoniker,
                                                DWORD dwFlags) {
    CheckPointer(ppEnumMoniker, E_POINTER);
    *ppEnumMoniker = nullptr;
    CRegKey instances;
    std::vector<std::u16string> names;
    LSTATUS status = instances.Open(HKEY_CLASSES_ROOT, filtercategory::InstancesPath(clsidDeviceClass));
    // A category key that does not exist is treated as an empty category, not as an error.
    if (status == ERROR_FILE_NOT_FOUND) return S_FALSE;
    if (status == ERROR_SUCCESS) status = instances.EnumSubkeys(&names);
    if (status != ERROR_SUCCESS) return HResultFromStatus(status);

    std::vector<IMoniker*> monikers;
    HRESULT hr = S_OK;
    for (const std::u16string& name : names) {
        if ((dwFlags & CDEF_MERIT_ABOVE_DO_NOT_USE) && !MeritAboveDoNotUse(instances, name)) continue;
        IMoniker* pMoniker = nullptr;
        hr = CDeviceMoniker::Create(clsidDeviceClass, name, &pMoniker);
        // The first moniker that cannot be made ends the loop, and its error becomes the result,
        // with no enumerator created.
        if (FAILED(hr)) break;
        monikers.push_back(pMoniker);
    }
    if (SUCCEEDED(hr) && !monikers.empty()) hr = CMonikerEnum::Create(monikers, ppEnumMoniker);
    // The references that Create gave the list are dropped on every path, after the enumerator has
    // been built from them.
    for (IMoniker* pMoniker : monikers) pMoniker->Release();
    if (FAILED(hr)) return hr;
    return monikers.empty() ? S_FALSE : S_OK;
}
