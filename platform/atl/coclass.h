// CComCoClass<T, pclsid>: what makes a framework class a creatable COM class
// with a class identifier: its class factory, its creator (aggregatable by
// default), and direct creation for code inside the module.
#pragma once

#include "platform/atl/aggobject.h"
#include "platform/atl/classfactory.h"
#include "platform/atl/comobject.h"
#include "platform/atl/creator.h"

template <class T, const CLSID* pclsid>
class CComCoClass {
public:
    DECLARE_CLASSFACTORY()
    DECLARE_AGGREGATABLE(T)

    static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
    static LPCSTR WINAPI GetObjectDescription() { return nullptr; }

    template <class Q>
    static HRESULT CreateInstance(IUnknown* punkOuter, Q** pp) {
        return T::CreatorClass::CreateInstance(punkOuter, vorn::IidOf<Q>(), reinterpret_cast<void**>(pp));
    }
    template <class Q>
    static HRESULT CreateInstance(Q** pp) {
        return T::CreatorClass::CreateInstance(nullptr, vorn::IidOf<Q>(), reinterpret_cast<void**>(pp));
    }
};
