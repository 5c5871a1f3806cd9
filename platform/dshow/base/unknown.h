// The COM object root of the base classes: CBaseObject counts the live
// objects of this component (DllCanUnloadNow asks it), INonDelegatingUnknown
// is the inner IUnknown of an object that can be aggregated, and CUnknown
// implements it with a reference count, routing the ordinary IUnknown calls
// to the owner (the aggregating object, or its own inner IUnknown).
#pragma once

#include "kernel.h"
#include "objbase.h"

#ifndef NAME
#define NAME(x) (x)
#endif

#define CheckPointer(p, ret)              \
    {                                     \
        if ((p) == nullptr) return (ret); \
    }
#define ValidateReadPtr(p, cb) ((void)0)
#define ValidateWritePtr(p, cb) ((void)0)
#define ValidateReadWritePtr(p, cb) ((void)0)

class CBaseObject {
public:
    explicit CBaseObject(LPCTSTR pName);
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    // Objects of this component (static library copy) still alive.
    static LONG ObjectsActive() { return m_cObjects; }

protected:
    LPCTSTR m_pName;

private:
    static LONG m_cObjects;
};

struct INonDelegatingUnknown {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID riid, void** ppv) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk);
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CUnknown() override = default;

    // The IUnknown that QueryInterface/AddRef/Release go to: the aggregating
    // object, or GetInner() when not aggregated.
    LPUNKNOWN GetOwner() const { return m_pUnknown; }
    // This object's non-delegating IUnknown: what an aggregator keeps, and
    // what QueryInterface(IID_IUnknown) on a non-aggregated object returns.
    LPUNKNOWN GetInner() { return &m_inner; }

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

protected:
    // Starts at 0: the creator takes the first reference.
    volatile LONG m_cRef;

private:
    // A real IUnknown whose methods are the non-delegating ones, so that no
    // INonDelegatingUnknown pointer is ever called as an IUnknown.
    struct Inner : public IUnknown {
        explicit Inner(CUnknown* owner) : m_owner(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            return m_owner->NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_owner->NonDelegatingRelease(); }
        CUnknown* m_owner;
    };
    Inner m_inner;
    const LPUNKNOWN m_pUnknown;
};

// Hands out an interface pointer with a reference added (through the
// object's delegating AddRef).
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// The IUnknown methods of a class derived from CUnknown and from interfaces:
// they delegate to the owner.
#define DECLARE_IUNKNOWN                                                                                            \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                                         \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
