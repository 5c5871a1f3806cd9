// CFilterMapper: the filter mapper (CLSID_FilterMapper2) with IFilterMapper2
// and IAMFilterData. It keeps nothing in memory: every registration is in the
// registry (see filtercategory.h), so mappers in any number of objects and
// processes see the same filters, and a change made directly in the registry
// (a FilterData written through a device moniker's property bag) counts at
// the next enumeration.
//
// RegisterFilter writes the entry HKCR\CLSID\{category}\Instance\{instance}
// (category CLSID_LegacyAmFilterCategory when none is given; instance the
// filter's braced CLSID when none is given) with "FriendlyName", "CLSID" and
// "FilterData" (CFilterData's format), and gives the class key
// HKCR\CLSID\{clsid} the filter's name when it has none. Registering into the
// filter category also enters that category among the categories (merit
// MERIT_NORMAL) when it is not there yet.
//
// EnumMatchingFilters searches the filter category and every category
// entered with CreateCategory. When dwMerit is above MERIT_DO_NOT_USE,
// categories whose merit is MERIT_DO_NOT_USE or less are skipped, as
// documented. A filter is listed when its merit is at least dwMerit and its
// pins meet the requirements (see CFilterQuery); entries without readable
// FilterData are passed over. Filters come in order of merit, highest first;
// equal merits keep the order of categories (the filter category first) and
// of entries in the registry. A filter registered in several categories is
// listed once, at its highest merit.
//
// The object holds no state and no lock; every call is a sequence of atomic
// registry operations.
#pragma once

#include <string>

#include "strmif.h"
#include "platform/dshow/base/unknown.h"

class CFilterMapper : public CUnknown, public IFilterMapper2, public IAMFilterData {
public:
    explicit CFilterMapper(LPUNKNOWN pUnk);

    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IFilterMapper2
    STDMETHODIMP CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) override;
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no such entry.
    STDMETHODIMP UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) override;
    // A NULL Name keeps the entry's registered name, else takes the class
    // key's. E_POINTER without prf2; E_INVALIDARG for a record that
    // CFilterData refuses, an empty instance name or one holding a backslash.
    STDMETHODIMP RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
                                LPCOLESTR szInstance, const REGFILTER2* prf2) override;
    // E_INVALIDARG when dwFlags is not 0 (reserved); E_POINTER for type
    // counts without type arrays. An empty result is S_OK with an empty
    // enumerator.
    STDMETHODIMP EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit,
                                     BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes,
                                     const REGPINMEDIUM* pMedIn, const CLSID* pPinCategoryIn, BOOL bRender,
                                     BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                     const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) override;

    // IAMFilterData. Corrupt bytes give HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
    // and *prgbRegFilter2 NULL; the block handed out is CFilterData's task
    // memory form, which the caller frees with one CoTaskMemFree.
    STDMETHODIMP ParseFilterData(BYTE* rgbFilterData, ULONG cb, BYTE** prgbRegFilter2) override;
    STDMETHODIMP CreateFilterData(REGFILTER2* prf2, BYTE** prgbFilterData, ULONG* pcb) override;
};
