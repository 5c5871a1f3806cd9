// Smart interface pointers: CComPtr holds one reference, CComQIPtr also
// converts from any interface by QueryInterface.
#pragma once

#include <utility>

#include "objbase.h"

template <class T>
class CComPtr {
public:
    CComPtr() = default;
    CComPtr(T* lp) : p(lp) {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& other) : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    ~CComPtr() { Release(); }

    CComPtr& operator=(T* lp) {
        if (lp) lp->AddRef();
        T* old = std::exchange(p, lp);
        if (old) old->Release();
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(p, std::exchange(other.p, nullptr));
            if (old) old->Release();
        }
        return *this;
    }

    operator T*() const { return p; }
    T& operator*() const { return *p; }
    T* operator->() const { return p; }
    // For out parameters: the pointer must be empty, or its reference would
    // be lost.
    T** operator&() { return &p; }
    bool operator!() const { return p == nullptr; }

    void Release() {
        T* old = std::exchange(p, nullptr);
        if (old) old->Release();
    }
    void Attach(T* lp) {
        T* old = std::exchange(p, lp);
        if (old) old->Release();
    }
    T* Detach() { return std::exchange(p, nullptr); }
    HRESULT CopyTo(T** pp) const {
        if (!pp) return E_POINTER;
        *pp = p;
        if (p) p->AddRef();
        return S_OK;
    }
    template <class Q>
    HRESULT QueryInterface(Q** pp) const {
        if (!p) return E_POINTER;
        return p->QueryInterface(vorn::IidOf<Q>(), reinterpret_cast<void**>(pp));
    }
    HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
        Release();
        return ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, vorn::IidOf<T>(), reinterpret_cast<void**>(&p));
    }
    // Whether both point at the same object (compared by their IUnknown).
    bool IsEqualObject(IUnknown* other) const {
        if (!p || !other) return p == nullptr && other == nullptr;
        IUnknown* mine = nullptr;
        IUnknown* theirs = nullptr;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
        other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&theirs));
        const bool equal = mine == theirs;
        if (mine) mine->Release();
        if (theirs) theirs->Release();
        return equal;
    }

    T* p = nullptr;
};

template <class T>
class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() = default;
    CComQIPtr(T* lp) : CComPtr<T>(lp) {}
    CComQIPtr(IUnknown* lp) {
        if (lp) lp->QueryInterface(vorn::IidOf<T>(), reinterpret_cast<void**>(&this->p));
    }
    CComQIPtr& operator=(T* lp) {
        CComPtr<T>::operator=(lp);
        return *this;
    }
};

template <>
class CComQIPtr<IUnknown> : public CComPtr<IUnknown> {
public:
    CComQIPtr() = default;
    CComQIPtr(IUnknown* lp) : CComPtr<IUnknown>(lp) {}
};
