// CMediaDispatch: the IDispatch half of a media component's dual automation
// interface, served from the type library inside the component's own file
// (LoadMediaTypeInfo).
//
// Itf is the dual interface and piid the address of its identifier. The
// template fills Itf's IDispatch slots; the owning class supplies IUnknown
// (DECLARE_IUNKNOWN) and Itf's own methods, so the interface's layout is the
// one its clients know:
//
//     class CExampleSource : public CBaseFilter, public CMediaDispatch<IExample, &IID_IExample> { ... };
//
// GetTypeInfo has one index (DISP_E_BADINDEX for others); GetIDsOfNames and
// Invoke take only IID_NULL (DISP_E_UNKNOWNINTERFACE). The type information
// is loaded on the first call that needs it and kept until the object goes.
// IDispatch calls come from any thread: the cache is filled without a lock
// by a compare-exchange, and threads that race keep the first one.
#pragma once

#include <atomic>

#include "platform/media/common/mediamodule.h"

template <class Itf, const IID* piid>
class CMediaDispatch : public Itf {
public:
    CMediaDispatch() = default;
    CMediaDispatch(const CMediaDispatch&) = delete;
    CMediaDispatch& operator=(const CMediaDispatch&) = delete;

    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
        CheckPointer(pctinfo, E_POINTER);
        *pctinfo = 1;
        return S_OK;
    }

    STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID /*lcid*/, ITypeInfo** ppTInfo) override {
        CheckPointer(ppTInfo, E_POINTER);
        *ppTInfo = nullptr;
        if (iTInfo != 0) return DISP_E_BADINDEX;
        HRESULT hr = LoadTypeInfo();
        if (FAILED(hr)) return hr;
        *ppTInfo = m_pTypeInfo.load();
        (*ppTInfo)->AddRef();
        return S_OK;
    }

    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID /*lcid*/,
                               DISPID* rgDispId) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        HRESULT hr = LoadTypeInfo();
        if (FAILED(hr)) return hr;
        return m_pTypeInfo.load()->GetIDsOfNames(rgszNames, cNames, rgDispId);
    }

    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID /*lcid*/, WORD wFlags, DISPPARAMS* pDispParams,
                        VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        HRESULT hr = LoadTypeInfo();
        if (FAILED(hr)) return hr;
        return m_pTypeInfo.load()->Invoke(static_cast<Itf*>(this), dispIdMember, wFlags, pDispParams, pVarResult,
                                          pExcepInfo, puArgErr);
    }

protected:
    // Not virtual: the owning object is destroyed through its own class.
    ~CMediaDispatch() {
        if (ITypeInfo* pInfo = m_pTypeInfo.exchange(nullptr)) pInfo->Release();
    }

private:
    HRESULT LoadTypeInfo() {
        if (m_pTypeInfo.load()) return S_OK;
        ITypeInfo* pInfo = nullptr;
        HRESULT hr = LoadMediaTypeInfo(*piid, &pInfo);
        if (FAILED(hr)) return hr;
        ITypeInfo* pExpected = nullptr;
        if (!m_pTypeInfo.compare_exchange_strong(pExpected, pInfo)) pInfo->Release();
        return S_OK;
    }

    // NULL until first used; then this object's reference.
    std::atomic<ITypeInfo*> m_pTypeInfo{nullptr};
};
