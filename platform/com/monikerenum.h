// An enumerator over a fixed list of monikers (the running object table's
// entries at the time EnumRunning was called).
#pragma once

#include <vector>

#include "objbase.h"
#include "annotatedmutex.h"

namespace vorn::com {

class MonikerEnum final : public IEnumMoniker {
public:
    // Takes over one reference on each moniker.
    explicit MonikerEnum(std::vector<IMoniker*> monikers, size_t position = 0);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP Next(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) override;
    STDMETHODIMP Skip(ULONG celt) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMoniker** ppenum) override;

private:
    ~MonikerEnum();

    const std::vector<IMoniker*> m_monikers;
    // Guards m_position. A leaf lock.
    vorn::Mutex m_lock;
    size_t m_position VORN_GUARDED_BY(m_lock);
    LONG m_refs = 1;
};

}  // namespace vorn::com
