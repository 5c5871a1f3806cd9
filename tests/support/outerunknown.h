// An outer object for aggregation tests: it answers IUnknown itself and
// hands every other interface to the inner object it aggregates, and it
// counts the references the inner object's interfaces delegate to it.
// Lives on the stack of a test: the count never ends its life. The test
// stores the inner object's non-delegating IUnknown in `inner` and releases
// it at the end.
#pragma once

#include <atomic>

#include "unknwn.h"

namespace vorn::test {

class OuterUnknown final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        if (!inner) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return inner->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }

    // References held on the outer object (1: only the test's own).
    std::atomic<LONG> refs{1};
    // The aggregated object's non-delegating IUnknown.
    IUnknown* inner = nullptr;
};

}  // namespace vorn::test
