// The class factory of a framework class: CreateInstance calls the class's
// creator, LockServer holds the module.
#pragma once

#include "platform/atl/comobjectroot.h"
#include "platform/atl/commodule.h"
#include "platform/atl/creator.h"

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    // The creator comes in as the factory's creation argument.
    void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<vorn::atl::CreatorFunc*>(pv); }

    STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
        if (!ppvObj) return E_POINTER;
        *ppvObj = nullptr;
        // An aggregated object must hand its outer the non-delegating
        // IUnknown; no other interface would do.
        if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        if (!m_pfnCreateInstance) return E_UNEXPECTED;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }

    STDMETHOD(LockServer)(BOOL fLock) override {
        if (fLock)
            vorn::atl::ModuleLock();
        else
            vorn::atl::ModuleUnlock();
        return S_OK;
    }

private:
    vorn::atl::CreatorFunc* m_pfnCreateInstance = nullptr;
};

// A factory is an object of the module like any other: while a client holds
// one, the library stays loaded.
#define DECLARE_CLASSFACTORY() \
public:                        \
    typedef CComCreator<CComObject<CComClassFactory>> ClassFactoryCreatorClass;
