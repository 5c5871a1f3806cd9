// Creators: the functions an object map and a class factory call to make an
// object of a class, plain or aggregated.
#pragma once

#include <new>

#include "objbase.h"

namespace vorn::atl {

// (pv, riid, ppv): pv is the outer unknown for objects, or the creation
// function for class factories.
typedef HRESULT(WINAPI CreatorFunc)(void* pv, REFIID riid, LPVOID* ppv);

// Runs a new object's FinalConstruct under a temporary reference (a real one
// with DECLARE_PROTECT_FINAL_CONSTRUCT), so that FinalConstruct may hand out
// and release the object; a failure destroys it.
template <class T>
HRESULT FinalConstructNew(T* p) {
    p->InternalFinalConstructAddRef();
    HRESULT hr = p->FinalConstruct();
    p->InternalFinalConstructRelease();
    if (FAILED(hr)) delete p;
    return hr;
}

}  // namespace vorn::atl

// T1 is a CComObject, CComAggObject or class factory type whose constructor
// takes pv; the object's FinalConstruct runs under a temporary reference,
// and a failure destroys it.
template <class T1>
class CComCreator {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        auto* p = new (std::nothrow) T1(pv);
        if (!p) return E_OUTOFMEMORY;
        p->SetVoid(pv);
        HRESULT hr = vorn::atl::FinalConstructNew(p);
        if (FAILED(hr)) return hr;
        hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete p;
        return hr;
    }
};

// T1 without an outer unknown, T2 with one.
template <class T1, class T2>
class CComCreator2 {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
    }
};

template <HRESULT hr>
class CComFailCreator {
public:
    static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) {
        if (ppv) *ppv = nullptr;
        return hr;
    }
};

#define DECLARE_AGGREGATABLE(x) \
public:                         \
    typedef CComCreator2<CComCreator<CComObject<x>>, CComCreator<CComAggObject<x>>> CreatorClass;

#define DECLARE_NOT_AGGREGATABLE(x) \
public:                             \
    typedef CComCreator2<CComCreator<CComObject<x>>, CComFailCreator<CLASS_E_NOAGGREGATION>> CreatorClass;

#define DECLARE_ONLY_AGGREGATABLE(x) \
public:                              \
    typedef CComCreator2<CComFailCreator<E_FAIL>, CComCreator<CComAggObject<x>>> CreatorClass;
