#include "platform/com/freethreadedmarshaler.h"

#include <new>

#include "kernel.h"

namespace vorn::com {

FreeThreadedMarshaler::FreeThreadedMarshaler(IUnknown* outer) : m_inner(this), m_outer(outer ? outer : &m_inner) {}

STDMETHODIMP FreeThreadedMarshaler::Inner::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
    } else if (riid == IID_IMarshal) {
        *ppv = static_cast<IMarshal*>(m_owner);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) FreeThreadedMarshaler::Inner::AddRef() { return ULONG(InterlockedIncrement(&m_owner->m_refs)); }

STDMETHODIMP_(ULONG) FreeThreadedMarshaler::Inner::Release() {
    LONG refs = InterlockedDecrement(&m_owner->m_refs);
    if (refs == 0) delete m_owner;
    return ULONG(refs);
}

STDMETHODIMP FreeThreadedMarshaler::QueryInterface(REFIID riid, void** ppv) {
    return m_outer->QueryInterface(riid, ppv);
}
STDMETHODIMP_(ULONG) FreeThreadedMarshaler::AddRef() { return m_outer->AddRef(); }
STDMETHODIMP_(ULONG) FreeThreadedMarshaler::Release() { return m_outer->Release(); }

STDMETHODIMP FreeThreadedMarshaler::GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* pCid) {
    if (pCid) *pCid = GUID_NULL;
    return E_NOTIMPL;
}
STDMETHODIMP FreeThreadedMarshaler::GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* pSize) {
    if (pSize) *pSize = 0;
    return E_NOTIMPL;
}
STDMETHODIMP FreeThreadedMarshaler::MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) { return E_NOTIMPL; }
STDMETHODIMP FreeThreadedMarshaler::UnmarshalInterface(IStream*, REFIID, void** ppv) {
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP FreeThreadedMarshaler::ReleaseMarshalData(IStream*) { return E_NOTIMPL; }
STDMETHODIMP FreeThreadedMarshaler::DisconnectObject(DWORD) { return E_NOTIMPL; }

}  // namespace vorn::com

VORNAPI HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal) {
    if (!ppunkMarshal) return E_INVALIDARG;
    auto* marshaler = new (std::nothrow) vorn::com::FreeThreadedMarshaler(punkOuter);
    *ppunkMarshal = marshaler ? marshaler->NonDelegatingUnknown() : nullptr;
    return marshaler ? S_OK : E_OUTOFMEMORY;
}
