// CMediaPosition: the COM object shape of an IMediaPosition implementation.
// The base classes carry no type library, so the IDispatch half answers
// GetTypeInfoCount with 0 and refuses the rest (E_NOTIMPL); applications use
// the vtable methods.
#pragma once

#include "strmif.h"
#include "platform/dshow/base/unknown.h"

class CMediaPosition : public CUnknown, public IMediaPosition {
public:
    CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk);
    CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) override;
    STDMETHODIMP Invoke(DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams,
                        VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) override;
};
