#include "platform/com/monikerenum.h"

#include <new>

#include "kernel.h"
#include "annotatedmutex.h"

namespace vorn::com {

MonikerEnum::MonikerEnum(std::vector<IMoniker*> monikers, size_t position)
    : m_monikers(std::move(monikers)), m_position(position) {}

MonikerEnum::~MonikerEnum() {
    for (IMoniker* moniker : m_monikers) moniker->Release();
}

STDMETHODIMP MonikerEnum::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumMoniker) {
        *ppv = static_cast<IEnumMoniker*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) MonikerEnum::AddRef() { return ULONG(InterlockedIncrement(&m_refs)); }

STDMETHODIMP_(ULONG) MonikerEnum::Release() {
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) delete this;
    return ULONG(refs);
}

STDMETHODIMP MonikerEnum::Next(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) {
    if (!rgelt || (celt > 1 && !pceltFetched)) return E_POINTER;
    vorn::MutexLock lock(m_lock);
    ULONG fetched = 0;
    while (fetched < celt && m_position < m_monikers.size()) {
        IMoniker* moniker = m_monikers[m_position++];
        moniker->AddRef();
        rgelt[fetched++] = moniker;
    }
    if (pceltFetched) *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
}

STDMETHODIMP MonikerEnum::Skip(ULONG celt) {
    vorn::MutexLock lock(m_lock);
    const size_t left = m_monikers.size() - m_position;
    if (celt > left) {
        m_position = m_monikers.size();
        return S_FALSE;
    }
    m_position += celt;
    return S_OK;
}

STDMETHODIMP MonikerEnum::Reset() {
    vorn::MutexLock lock(m_lock);
    m_position = 0;
    return S_OK;
}

STDMETHODIMP MonikerEnum::Clone(IEnumMoniker** ppenum) {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    size_t position;
    {
        vorn::MutexLock lock(m_lock);
        position = m_position;
    }
    for (IMoniker* moniker : m_monikers) moniker->AddRef();
    auto* clone = new (std::nothrow) MonikerEnum(m_monikers, position);
    if (!clone) {
        for (IMoniker* moniker : m_monikers) moniker->Release();
        return E_OUTOFMEMORY;
    }
    *ppenum = clone;
    return S_OK;
}

}  // namespace vorn::com
