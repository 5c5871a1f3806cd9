// A holder of one COM reference, released when the holder goes.
#pragma once

#include <utility>

#include "unknwn.h"

namespace vorn::test {

// How a holder takes the pointer it is given: kAdopt takes over a reference
// the caller already holds (what CoCreateInstance or QueryInterface gave);
// kAddRef takes a reference of its own (an object made with new, whose
// count is still 0).
enum class RefTake { kAdopt, kAddRef };

template <class T, RefTake kTake = RefTake::kAdopt>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : m_p(p) {
        if (kTake == RefTake::kAddRef && m_p) m_p->AddRef();
    }
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Reset();
            m_p = std::exchange(other.m_p, nullptr);
        }
        return *this;
    }

    void Reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For out parameters: releases what is held first; what the callee
    // stores is adopted.
    T** Out() {
        Reset();
        return &m_p;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(m_p, nullptr); }
    // QueryInterface for U into `out`.
    template <class U, RefTake kOther>
    HRESULT As(Ref<U, kOther>* out) const {
        return m_p->QueryInterface(vorn::IidOf<U>(), out->OutVoid());
    }

    // The standard library's spellings, for tests written against them.
    T* get() const { return Get(); }
    void reset() { Reset(); }

private:
    T* m_p = nullptr;
};

}  // namespace vorn::test
