#include "platform/dshow/runtime/monikerenum.h"

#include <new>

CMonikerEnum::CMonikerEnum(const std::vector<IMoniker*>& monikers, size_t position)
    : CUnknown(NAME("moniker enumerator"), nullptr), m_monikers(monikers), m_position(position) {
    for (IMoniker* pMoniker : m_monikers) pMoniker->AddRef();
}

CMonikerEnum::~CMonikerEnum() {
    for (IMoniker* pMoniker : m_monikers) pMoniker->Release();
}

HRESULT CMonikerEnum::Create(const std::vector<IMoniker*>& monikers, IEnumMoniker** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    *ppEnum = nullptr;
    CMonikerEnum* pEnum = new (std::nothrow) CMonikerEnum(monikers);
    if (!pEnum) return E_OUTOFMEMORY;
    return pEnum->NonDelegatingQueryInterface(IID_IEnumMoniker, reinterpret_cast<void**>(ppEnum));
}

STDMETHODIMP CMonikerEnum::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IEnumMoniker) return GetInterface(static_cast<IEnumMoniker*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMonikerEnum::Next(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) {
    CheckPointer(rgelt, E_POINTER);
    if (!pceltFetched && celt != 1) return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    ULONG fetched = 0;
    while (fetched < celt && m_position < m_monikers.size()) {
        rgelt[fetched] = m_monikers[m_position++];
        rgelt[fetched++]->AddRef();
    }
    if (pceltFetched) *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
}

STDMETHODIMP CMonikerEnum::Skip(ULONG celt) {
    CAutoLock lock(&m_lock);
    const size_t left = m_monikers.size() - m_position;
    if (celt > left) {
        m_position = m_monikers.size();
        return S_FALSE;
    }
    m_position += celt;
    return S_OK;
}

STDMETHODIMP CMonikerEnum::Reset() {
    CAutoLock lock(&m_lock);
    m_position = 0;
    return S_OK;
}

STDMETHODIMP CMonikerEnum::Clone(IEnumMoniker** ppenum) {
    CheckPointer(ppenum, E_POINTER);
    *ppenum = nullptr;
    size_t position;
    {
        CAutoLock lock(&m_lock);
        position = m_position;
    }
    CMonikerEnum* pEnum = new (std::nothrow) CMonikerEnum(m_monikers, position);
    if (!pEnum) return E_OUTOFMEMORY;
    return pEnum->NonDelegatingQueryInterface(IID_IEnumMoniker, reinterpret_cast<void**>(ppenum));
}
