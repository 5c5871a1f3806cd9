#include "platform/dshow/graph/enumfilters.h"

#include <new>

CEnumFilters::CEnumFilters(const std::vector<IBaseFilter*>& filters, size_t position)
    : m_filters(filters), m_position(position), m_cRef(1) {
    for (IBaseFilter* pFilter : m_filters) pFilter->AddRef();
}

CEnumFilters::~CEnumFilters() {
    for (IBaseFilter* pFilter : m_filters) pFilter->Release();
}

STDMETHODIMP CEnumFilters::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumFilters) {
        *ppv = static_cast<IEnumFilters*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumFilters::AddRef() { return InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CEnumFilters::Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) delete this;
    return cRef;
}

STDMETHODIMP CEnumFilters::Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) {
    if (!ppFilter) return E_POINTER;
    if (cFilters > 1 && !pcFetched) return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    ULONG cFetched = 0;
    while (cFetched < cFilters && m_position < m_filters.size()) {
        ppFilter[cFetched] = m_filters[m_position++];
        ppFilter[cFetched]->AddRef();
        ++cFetched;
    }
    if (pcFetched) *pcFetched = cFetched;
    return cFetched == cFilters ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumFilters::Skip(ULONG cFilters) {
    CAutoLock lock(&m_lock);
    size_t left = m_filters.size() - m_position;
    if (cFilters > left) {
        m_position = m_filters.size();
        return S_FALSE;
    }
    m_position += cFilters;
    return S_OK;
}

STDMETHODIMP CEnumFilters::Reset() {
    CAutoLock lock(&m_lock);
    m_position = 0;
    return S_OK;
}

STDMETHODIMP CEnumFilters::Clone(IEnumFilters** ppEnum) {
    if (!ppEnum) return E_POINTER;
    CAutoLock lock(&m_lock);
    *ppEnum = new (std::nothrow) CEnumFilters(m_filters, m_position);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}
