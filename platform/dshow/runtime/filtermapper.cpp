#include "platform/dshow/runtime/filtermapper.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/dshow/runtime/devicemoniker.h"
#include "platform/dshow/runtime/filtercategory.h"
#include "platform/dshow/runtime/filterdata.h"
#include "platform/dshow/runtime/filterquery.h"
#include "platform/dshow/runtime/monikerenum.h"
#include "uuids.h"

namespace {

// Registry key names are at most 255 characters and cannot hold a backslash.
constexpr size_t kMaxInstanceChars = 255;

struct Category {
    CLSID clsid;
    DWORD merit;
};

struct Found {
    DWORD merit;
    CLSID filter;
    CLSID category;
    std::u16string instance;
};

bool ValidInstanceName(const std::u16string& name) {
    return !name.empty() && name.size() <= kMaxInstanceChars && name.find(u'\\') == std::u16string::npos;
}

std::u16string CategoryEntryPath(REFCLSID category) {
    return filtercategory::EntryPath(CLSID_ActiveMovieCategories, GuidText(category));
}

// The filter category first, then every category entered with
// CreateCategory, in the registry's order.
std::vector<Category> SearchedCategories() {
    std::vector<Category> categories;
    DWORD legacyMerit = filtercategory::kLegacyCategoryMerit;
    CRegKey legacy;
    if (legacy.Open(HKEY_CLASSES_ROOT, CategoryEntryPath(CLSID_LegacyAmFilterCategory)) == ERROR_SUCCESS) {
        legacy.QueryDword(filtercategory::kMerit, &legacyMerit);
    }
    categories.push_back({CLSID_LegacyAmFilterCategory, legacyMerit});

    CRegKey all;
    std::vector<std::u16string> names;
    if (all.Open(HKEY_CLASSES_ROOT, filtercategory::InstancesPath(CLSID_ActiveMovieCategories)) != ERROR_SUCCESS ||
        all.EnumSubkeys(&names) != ERROR_SUCCESS) {
        return categories;
    }
    for (const std::u16string& name : names) {
        CLSID clsid;
        if (!ParseGuidText(name, &clsid) || clsid == CLSID_LegacyAmFilterCategory) continue;
        DWORD merit = MERIT_DO_NOT_USE;
        CRegKey entry;
        if (entry.Open(all.Get(), name) == ERROR_SUCCESS) entry.QueryDword(filtercategory::kMerit, &merit);
        categories.push_back({clsid, merit});
    }
    return categories;
}

void CollectMatches(const Category& category, const CFilterQuery& query, DWORD dwMerit, std::vector<Found>* found) {
    CRegKey instances;
    std::vector<std::u16string> names;
    if (instances.Open(HKEY_CLASSES_ROOT, filtercategory::InstancesPath(category.clsid)) != ERROR_SUCCESS ||
        instances.EnumSubkeys(&names) != ERROR_SUCCESS) {
        return;
    }
    for (const std::u16string& name : names) {
        CRegKey entry;
        if (entry.Open(instances.Get(), name) != ERROR_SUCCESS) continue;
        std::vector<BYTE> bytes;
        CFilterData data;
        if (entry.QueryBinary(filtercategory::kFilterData, &bytes) != ERROR_SUCCESS ||
            FAILED(data.Decode(bytes.data(), bytes.size()))) {
            continue;
        }
        if (data.Merit() < dwMerit || !query.Matches(data)) continue;
        std::u16string clsidText;
        CLSID clsid;
        if (entry.QueryString(filtercategory::kClsid, &clsidText) != ERROR_SUCCESS ||
            !ParseGuidText(clsidText, &clsid)) {
            continue;
        }
        found->push_back({data.Merit(), clsid, category.clsid, name});
    }
}

// The name to register when the caller gives none: the entry's own, else the
// class key's, else the class identifier's text.
std::u16string DefaultName(REFCLSID clsidFilter, const std::u16string& entryPath) {
    std::u16string name;
    CRegKey key;
    if (key.Open(HKEY_CLASSES_ROOT, entryPath) == ERROR_SUCCESS &&
        key.QueryString(filtercategory::kFriendlyName, &name) == ERROR_SUCCESS && !name.empty()) {
        return name;
    }
    if (key.Open(HKEY_CLASSES_ROOT, ClassKeyPath(clsidFilter)) == ERROR_SUCCESS &&
        key.QueryString(nullptr, &name) == ERROR_SUCCESS && !name.empty()) {
        return name;
    }
    return GuidText(clsidFilter);
}

HRESULT SetEntry(const std::u16string& path, const std::u16string& name, REFCLSID clsid, const BYTE* data, size_t cb) {
    CRegKey entry;
    LSTATUS status = entry.Create(HKEY_CLASSES_ROOT, path);
    if (status == ERROR_SUCCESS) status = entry.SetString(filtercategory::kFriendlyName, name);
    if (status == ERROR_SUCCESS) status = entry.SetString(filtercategory::kClsid, GuidText(clsid));
    if (status == ERROR_SUCCESS && data) status = entry.SetBinary(filtercategory::kFilterData, data, cb);
    return HResultFromStatus(status);
}

}  // namespace

CFilterMapper::CFilterMapper(LPUNKNOWN pUnk) : CUnknown(NAME("filter mapper"), pUnk) {}

CUnknown* WINAPI CFilterMapper::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CUnknown* pObject = new (std::nothrow) CFilterMapper(pUnk);
    if (!pObject && phr) *phr = E_OUTOFMEMORY;
    return pObject;
}

STDMETHODIMP CFilterMapper::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2*>(this), ppv);
    if (riid == IID_IAMFilterData) return GetInterface(static_cast<IAMFilterData*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CFilterMapper::CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) {
    CRegKey entry;
    LSTATUS status = entry.Create(HKEY_CLASSES_ROOT, CategoryEntryPath(clsidCategory));
    if (status == ERROR_SUCCESS)
        status = entry.SetString(filtercategory::kFriendlyName, Description ? Description : u"");
    if (status == ERROR_SUCCESS) status = entry.SetString(filtercategory::kClsid, GuidText(clsidCategory));
    if (status == ERROR_SUCCESS) status = entry.SetDword(filtercategory::kMerit, dwCategoryMerit);
    return HResultFromStatus(status);
}

STDMETHODIMP CFilterMapper::UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) {
    const CLSID category = pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
    const std::u16string instance = szInstance ? std::u16string(szInstance) : GuidText(Filter);
    if (!ValidInstanceName(instance)) return E_INVALIDARG;
    const std::u16string path = filtercategory::EntryPath(category, instance);
    CRegKey entry;
    LSTATUS status = entry.Open(HKEY_CLASSES_ROOT, path);
    if (status != ERROR_SUCCESS) return HResultFromStatus(status);
    entry.Close();
    status = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    // RegDeleteTree may or may not take the key itself with its subtree.
    if (status == ERROR_SUCCESS) status = RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
    return HResultFromStatus(status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status);
}

STDMETHODIMP CFilterMapper::RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker,
                                           const CLSID* pclsidCategory, LPCOLESTR szInstance, const REGFILTER2* prf2) {
    if (ppMoniker) *ppMoniker = nullptr;
    CheckPointer(prf2, E_POINTER);
    CFilterData data;
    HRESULT hr = data.Set(*prf2);
    if (FAILED(hr)) return hr;

    const CLSID category = pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
    const std::u16string instance = szInstance ? std::u16string(szInstance) : GuidText(clsidFilter);
    if (!ValidInstanceName(instance)) return E_INVALIDARG;
    const std::u16string path = filtercategory::EntryPath(category, instance);
    const std::u16string name = Name ? std::u16string(Name) : DefaultName(clsidFilter, path);

    const std::vector<BYTE> bytes = data.Encode();
    hr = SetEntry(path, name, clsidFilter, bytes.data(), bytes.size());
    if (FAILED(hr)) return hr;

    CRegKey classKey;
    LSTATUS status = classKey.Create(HKEY_CLASSES_ROOT, ClassKeyPath(clsidFilter));
    std::u16string className;
    if (status == ERROR_SUCCESS && (classKey.QueryString(nullptr, &className) != ERROR_SUCCESS || className.empty())) {
        status = classKey.SetString(nullptr, name);
    }
    if (status != ERROR_SUCCESS) return HResultFromStatus(status);

    if (category == CLSID_LegacyAmFilterCategory) {
        CRegKey categoryEntry;
        if (categoryEntry.Open(HKEY_CLASSES_ROOT, CategoryEntryPath(category)) != ERROR_SUCCESS) {
            hr = CreateCategory(category, filtercategory::kLegacyCategoryMerit, u"DirectShow Filters");
            if (FAILED(hr)) return hr;
        }
    }
    return ppMoniker ? CDeviceMoniker::Create(category, instance, ppMoniker) : S_OK;
}

STDMETHODIMP CFilterMapper::EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit,
                                                BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes,
                                                const REGPINMEDIUM* pMedIn, const CLSID* pPinCategoryIn, BOOL bRender,
                                                BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                                const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) {
    CheckPointer(ppEnum, E_POINTER);
    *ppEnum = nullptr;
    if (dwFlags != 0) return E_INVALIDARG;
    if ((cInputTypes && !pInputTypes) || (cOutputTypes && !pOutputTypes)) return E_POINTER;

    const CFilterQuery query(bExactMatch, {bInputNeeded, cInputTypes, pInputTypes, pMedIn, pPinCategoryIn, bRender},
                             {bOutputNeeded, cOutputTypes, pOutputTypes, pMedOut, pPinCategoryOut, FALSE});
    std::vector<Found> found;
    for (const Category& category : SearchedCategories()) {
        if (dwMerit > MERIT_DO_NOT_USE && category.merit <= MERIT_DO_NOT_USE) continue;
        CollectMatches(category, query, dwMerit, &found);
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.merit > b.merit; });

    std::vector<IMoniker*> monikers;
    std::vector<CLSID> listed;
    HRESULT hr = S_OK;
    for (const Found& filter : found) {
        if (std::find(listed.begin(), listed.end(), filter.filter) != listed.end()) continue;
        listed.push_back(filter.filter);
        IMoniker* pMoniker = nullptr;
        hr = CDeviceMoniker::Create(filter.category, filter.instance, &pMoniker);
        if (FAILED(hr)) break;
        monikers.push_back(pMoniker);
    }
    if (SUCCEEDED(hr)) hr = CMonikerEnum::Create(monikers, ppEnum);
    for (IMoniker* pMoniker : monikers) pMoniker->Release();
    return hr;
}

STDMETHODIMP CFilterMapper::ParseFilterData(BYTE* rgbFilterData, ULONG cb, BYTE** prgbRegFilter2) {
    CheckPointer(prgbRegFilter2, E_POINTER);
    *prgbRegFilter2 = nullptr;
    CheckPointer(rgbFilterData, E_POINTER);
    CFilterData data;
    HRESULT hr = data.Decode(rgbFilterData, cb);
    if (FAILED(hr)) return hr;
    return data.ToTaskMemory(prgbRegFilter2);
}

STDMETHODIMP CFilterMapper::CreateFilterData(REGFILTER2* prf2, BYTE** prgbFilterData, ULONG* pcb) {
    CheckPointer(prgbFilterData, E_POINTER);
    CheckPointer(pcb, E_POINTER);
    *prgbFilterData = nullptr;
    *pcb = 0;
    CheckPointer(prf2, E_POINTER);
    CFilterData data;
    HRESULT hr = data.Set(*prf2);
    if (FAILED(hr)) return hr;
    const std::vector<BYTE> bytes = data.Encode();
    BYTE* copy = static_cast<BYTE*>(CoTaskMemAlloc(bytes.size()));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, bytes.data(), bytes.size());
    *prgbFilterData = copy;
    *pcb = ULONG(bytes.size());
    return S_OK;
}
