/*
 * Gives CMediaPosition its COM identity and the IDispatch half that IMediaPosition inherits;
 * IMediaPosition's own methods are not defined here and are left to derived classes, so this class
 * only answers interface requests and refuses scripting access.
 */
#include "platform/dshow/base/mediaposition.h"

CMediaPosition::CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk) : CUnknown(pName, pUnk) {}

// phr is ignored because nothing here can fail, so the caller's *phr is left as it was.
CMediaPosition::CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/) : CUnknown(pName, pUnk) {}

STDMETHODIMP CMediaPosition::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // IMediaPosition derives from IDispatch, so both requests get the same pointer; every other
    // IID, IUnknown included, goes to CUnknown.
    if (riid == IID_IMediaPosition || riid == IID_IDispatch)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMediaPosition::GetTypeInfoCount(UINT* pctinfo) {
    CheckPointer(pctinfo, E_POINTER);
    *pctinfo = 0;
    return S_OK;
}

STDMETHODIMP CMediaPosition::GetTypeInfo(UINT /*itinfo*/, LCID /*lcid*/, ITypeInfo** pptinfo) {
    CheckPointer(pptinfo, E_POINTER);
    *pptinfo = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CMediaPosition::GetIDsOfNames(REFIID /*riid*/, LPOLESTR* /*rgszNames*/, UINT /*cNames*/, LCID /*lcid*/,
                                           DISPID* /*rgdispid*/) {
    return E_NOTIMPL;
}

STDMETHODIMP CMediaPosition::Invoke(DISPID /*dispidMember*/, REFIID /*riid*/, LCID /*lcid*/, WORD /*wFlags*/,
                                    DISPPARAMS* /*pdispparams*/, VARIANT* /*pvarResult*/, EXCEPINFO* /*pexcepinfo*/,
                                    UINT* /*puArgErr*/) {
    return E_NOTIMPL;
}
