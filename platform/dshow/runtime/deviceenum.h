// CDeviceEnum: the system device enumerator (CLSID_SystemDeviceEnum). It
// lists the entries of one filter category as device monikers, in the
// registry's order, read afresh at every call.
#pragma once

#include "strmif.h"
#include "platform/dshow/base/unknown.h"

class CDeviceEnum : public CUnknown, public ICreateDevEnum {
public:
    explicit CDeviceEnum(LPUNKNOWN pUnk);

    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // S_FALSE with *ppEnumMoniker NULL when the category does not exist or
    // has no entries, as documented. CDEF_MERIT_ABOVE_DO_NOT_USE leaves out
    // entries whose FilterData merit is MERIT_DO_NOT_USE or less (and entries
    // without readable FilterData); the other flags change nothing here.
    STDMETHODIMP CreateClassEnumerator(REFCLSID clsidDeviceClass, IEnumMoniker** ppEnumMoniker, DWORD dwFlags) override;
};
