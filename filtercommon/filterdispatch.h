// CFilterDispatchImpl: the IDispatch half of a filter's dual automation
// interface, served from the type library inside the component's own file.
//
// Itf is the dual interface and piid the address of its identifier. The
// template fills Itf's IDispatch slots (3 to 6); the owning class supplies
// IUnknown (slots 0 to 2, delegating to its own non-delegating IUnknown) and
// Itf's own methods (slots 7 on):
//
//     class CExampleFilter : public CBaseFilter, public CFilterDispatchImpl<IQVNetSnk, &IID_IQVNetSnk> {
//         DECLARE_IUNKNOWN
//         ...
//     };
//
// The type information is loaded on the first IDispatch call that needs it
// and kept until the object goes; each object keeps its own reference.
// IDispatch calls come from any thread: the cache is filled without a lock by
// a compare-exchange, so that two threads making the first call at once
// neither lose nor leak a reference (the loser releases its own).
#pragma once

#include "filtercommon/filtermodule.h"
#include "ole2.h"

// Loads the component's type library (the file of g_hFilterModule) and gets
// the type information of iid from it.
HRESULT LoadFilterTypeInfo(REFIID iid, ITypeInfo** ppTypeInfo);

template <class Itf, const IID* piid>
class CFilterDispatchImpl : public Itf {
public:
    CFilterDispatchImpl() : m_pTypeInfo(NULL) {}
    CFilterDispatchImpl(const CFilterDispatchImpl&) = delete;
    CFilterDispatchImpl& operator=(const CFilterDispatchImpl&) = delete;

    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo == NULL) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }

    STDMETHODIMP GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) override {
        return LoadTypeInfo(itinfo, lcid, pptinfo);
    }

    // The interface identifier and the locale are not used.
    STDMETHODIMP GetIDsOfNames(REFIID /*riid*/, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                               DISPID* rgdispid) override {
        ITypeInfo* pTypeInfo = NULL;
        HRESULT hr = LoadTypeInfo(0, lcid, &pTypeInfo);
        if (FAILED(hr)) return hr;
        hr = pTypeInfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
        pTypeInfo->Release();
        return hr;
    }

    STDMETHODIMP Invoke(DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams,
                        VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* pTypeInfo = NULL;
        HRESULT hr = LoadTypeInfo(0, lcid, &pTypeInfo);
        if (FAILED(hr)) return hr;
        hr = pTypeInfo->Invoke(static_cast<Itf*>(this), dispidMember, wFlags, pdispparams, pvarResult, pexcepinfo,
                               puArgErr);
        pTypeInfo->Release();
        return hr;
    }

    // *pptinfo: the type information of *piid, with a reference for the
    // caller. Only index 0 exists.
    HRESULT LoadTypeInfo(UINT itinfo, LCID /*lcid*/, ITypeInfo** pptinfo) {
        if (pptinfo == NULL) return E_POINTER;
        *pptinfo = NULL;
        if (itinfo != 0) return TYPE_E_ELEMENTNOTFOUND;
        ITypeInfo* pTypeInfo = __atomic_load_n(&m_pTypeInfo, __ATOMIC_ACQUIRE);
        if (pTypeInfo == NULL) {
            HRESULT hr = LoadFilterTypeInfo(*piid, &pTypeInfo);
            if (FAILED(hr)) return hr;
            ITypeInfo* pCached =
                (ITypeInfo*)InterlockedCompareExchangePointer((PVOID volatile*)&m_pTypeInfo, pTypeInfo, NULL);
            if (pCached != NULL) {
                pTypeInfo->Release();
                pTypeInfo = pCached;
            }
        }
        pTypeInfo->AddRef();
        *pptinfo = pTypeInfo;
        return S_OK;
    }

protected:
    // Not virtual: the owning object is destroyed through its own class.
    ~CFilterDispatchImpl() {
        if (m_pTypeInfo != NULL) m_pTypeInfo->Release();
    }

    // NULL until first used; then this object's reference.
    ITypeInfo* volatile m_pTypeInfo;
};
