/*
 * Provides the reference counting and IUnknown lookup shared by CUnknown-based objects, and keeps
 * the live-object count that each constructor and destructor adjusts atomically.
 */
#include "platform/dshow/base/unknown.h"

LONG CBaseObject::m_cObjects = 0;

CBaseObject::CBaseObject(LPCTSTR pName) : m_pName(pName) { InterlockedIncrement(&m_cObjects); }

CBaseObject::~CBaseObject() { InterlockedDecrement(&m_cObjects); }

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName), m_cRef(0), m_inner(this), m_pUnknown(pUnk ? pUnk : &m_inner) {}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/) : CUnknown(pName, pUnk) {}

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // Answers IUnknown with the inner object, so an aggregator gets the non-delegating identity.
    if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return (ULONG)InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    LONG lRef = InterlockedDecrement(&m_cRef);
    if (lRef == 0) {
        // A destructor that hands out and drops a reference to itself must
        // not come back here and delete the object twice.
        m_cRef = 1;
        delete this;
        return 0;
    }
    return (ULONG)(lRef > 0 ? lRef : 1);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = pUnk;
    // For a CUnknown interface this AddRef goes through DECLARE_IUNKNOWN to the owner's count.
    pUnk->AddRef();
    return S_OK;
}
