// Aggregation: CComAggObject<contained> is what an outer object holds when
// it aggregates a framework class. Its own IUnknown is the non-delegating
// one (it counts the inner object's references); the contained object's
// interfaces delegate their IUnknown to the outer object.
#pragma once

#include <new>

#include "platform/atl/commodule.h"
#include "platform/atl/comobjectroot.h"
#include "platform/atl/creator.h"

// Wraps Base so that AddRef, Release and QueryInterface on any of its interfaces go to the outer
// object whose pointer was given at construction. To the client, every inner interface therefore
// has the outer object's identity.
template <class Base>
class CComContainedObject final : public Base {
public:
    typedef Base _BaseClass;

    explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }

    STDMETHOD_(ULONG, AddRef)() override { return this->OuterAddRef(); }
    STDMETHOD_(ULONG, Release)() override { return this->OuterRelease(); }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->OuterQueryInterface(iid, ppvObject);
    }
    IUnknown* GetControllingUnknown() override { return this->m_pOuterUnknown; }
};

template <class contained>
class CComAggObject final : public IUnknown,
                            public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
public:
    // The contained object receives the outer pointer. The module lock taken here is held for the
    // object's whole life and released in the destructor.
    explicit CComAggObject(void* pv) : m_contained(pv) { vorn::atl::ModuleLock(); }
    ~CComAggObject() {
        // The count is forced far below zero, so an AddRef and Release pair made during
        // FinalRelease cannot bring it back to zero and delete the object a second time.
        this->m_dwRef = -(INT32_MAX / 2);
        m_contained.FinalRelease();
        vorn::atl::ModuleUnlock();
    }

    void SetVoid(void* pv) { m_contained.SetVoid(pv); }
    void InternalFinalConstructAddRef() { this->InternalAddRef(); }
    void InternalFinalConstructRelease() { this->InternalRelease(); }
    HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG refs = this->InternalRelease();
        if (refs == 0) delete this;
        return refs;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        // IUnknown alone is answered by this non-delegating object; every other IID goes to the
        // contained object's COM map.
        if (iid == IID_IUnknown) {
            *ppvObject = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained.ComMapQueryInterface(iid, ppvObject);
    }

    static HRESULT WINAPI CreateInstance(LPUNKNOWN pUnkOuter, CComAggObject<contained>** pp) {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        // Without an outer object this class has nothing to delegate to, so a creation without one
        // is refused.
        if (!pUnkOuter) return CLASS_E_NOAGGREGATION;
        auto* p = new (std::nothrow) CComAggObject<contained>(pUnkOuter);
        if (!p) return E_OUTOFMEMORY;
        HRESULT hr = vorn::atl::FinalConstructNew(p);
        if (FAILED(hr)) return hr;
        *pp = p;
        return S_OK;
    }

    CComContainedObject<contained> m_contained;
};
