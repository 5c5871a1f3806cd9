// The free-threaded marshaler: an aggregatable object that answers IMarshal
// for its outer object. Every object here lives in one free-threaded world,
// so nothing is ever marshaled and the IMarshal methods return E_NOTIMPL;
// what matters to callers is that the interface is there, and that it
// delegates its IUnknown to the outer object.
#pragma once

#include "objbase.h"

namespace vorn::com {

class FreeThreadedMarshaler final : public IMarshal {
public:
    // The outer unknown is not AddRef'ed: the outer owns this object.
    explicit FreeThreadedMarshaler(IUnknown* outer);

    IUnknown* NonDelegatingUnknown() { return &m_inner; }

    // IUnknown, delegated to the outer object.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMarshal
    STDMETHODIMP GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags,
                                   CLSID* pCid) override;
    STDMETHODIMP GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags,
                                   DWORD* pSize) override;
    STDMETHODIMP MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                  DWORD mshlflags) override;
    STDMETHODIMP UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) override;
    STDMETHODIMP ReleaseMarshalData(IStream* pStm) override;
    STDMETHODIMP DisconnectObject(DWORD dwReserved) override;

private:
    // The non-delegating IUnknown that the outer object holds.
    class Inner final : public IUnknown {
    public:
        explicit Inner(FreeThreadedMarshaler* owner) : m_owner(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;

    private:
        FreeThreadedMarshaler* m_owner;
    };

    ~FreeThreadedMarshaler() = default;

    Inner m_inner;
    IUnknown* m_outer;
    LONG m_refs = 1;
};

}  // namespace vorn::com
