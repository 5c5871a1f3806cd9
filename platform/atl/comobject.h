// CComObject<Base>: a framework class made creatable on its own (not
// aggregated). It supplies IUnknown over Base's COM map and holds a module
// lock while it lives, so that DllCanUnloadNow keeps the library loaded.
#pragma once

#include <new>

#include "platform/atl/commodule.h"
#include "platform/atl/comobjectroot.h"
#include "platform/atl/creator.h"

template <class Base>
class CComObject final : public Base {
public:
    typedef Base _BaseClass;

    explicit CComObject(void* = nullptr) { vorn::atl::ModuleLock(); }
    ~CComObject() {
        this->m_dwRef = -(INT32_MAX / 2);
        this->FinalRelease();
        vorn::atl::ModuleUnlock();
    }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG refs = this->InternalRelease();
        if (refs == 0) delete this;
        return refs;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->ComMapQueryInterface(iid, ppvObject);
    }

    // Creates an object with a reference count of 0 after FinalConstruct
    // succeeded; the caller's first AddRef or QueryInterface owns it.
    static HRESULT WINAPI CreateInstance(CComObject<Base>** pp) {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        auto* p = new (std::nothrow) CComObject<Base>();
        if (!p) return E_OUTOFMEMORY;
        p->SetVoid(nullptr);
        HRESULT hr = vorn::atl::FinalConstructNew(p);
        if (FAILED(hr)) return hr;
        *pp = p;
        return S_OK;
    }
};
