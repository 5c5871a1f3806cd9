#include "platform/dshow/base/memallocator.h"

#include <cstdlib>
#include <new>

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr, TRUE, FALSE), m_pBuffer(nullptr) {}

// Commit holds a reference until the decommit completes, so a destroyed
// allocator is decommitted with every sample back.
CMemAllocator::~CMemAllocator() {
    CAutoLock lock(&m_Lock);
    ReallyFree();
}

CUnknown* WINAPI CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    HRESULT hr = S_OK;
    CUnknown* pUnkRet = new (std::nothrow) CMemAllocator(NAME("CMemAllocator"), pUnk, &hr);
    if (!pUnkRet) {
        hr = E_OUTOFMEMORY;
    } else if (FAILED(hr)) {
        delete pUnkRet;
        pUnkRet = nullptr;
    }
    if (phr) *phr = hr;
    return pUnkRet;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    CheckPointer(pRequest, E_POINTER);
    CheckPointer(pActual, E_POINTER);
    LONG align = pRequest->cbAlign;
    if (align <= 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;

    // Each slot is the prefix padded to the alignment, then the buffer
    // rounded up to it, so that every buffer (not its prefix) starts
    // aligned and the prefix bytes lie just before it.
    LONGLONG prefixPad = ((LONGLONG)pRequest->cbPrefix + align - 1) / align * align;
    LONGLONG size = ((LONGLONG)pRequest->cbBuffer + align - 1) / align * align;
    if (size > 0x7FFFFFFF || (prefixPad + size) * pRequest->cBuffers > kMaxPoolBytes) return E_INVALIDARG;

    CAutoLock lock(&m_Lock);
    *pActual = {};
    if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
    if (m_lAllocated != m_lFree.GetCount()) return VFW_E_BUFFERS_OUTSTANDING;
    pActual->cbBuffer = m_lSize = (LONG)size;
    pActual->cBuffers = m_lCount = pRequest->cBuffers;
    pActual->cbAlign = m_lAlignment = align;
    pActual->cbPrefix = m_lPrefix = pRequest->cbPrefix;
    m_bChanged = TRUE;
    return S_OK;
}

HRESULT CMemAllocator::Alloc() {
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE && m_pBuffer) return S_OK;

    ReallyFree();
    LONGLONG prefixPad = ((LONGLONG)m_lPrefix + m_lAlignment - 1) / m_lAlignment * m_lAlignment;
    LONGLONG slot = prefixPad + m_lSize;
    size_t align = m_lAlignment < (LONG)sizeof(void*) ? sizeof(void*) : (size_t)m_lAlignment;
    size_t total = (size_t)(slot * m_lCount);
    void* p = nullptr;
    if (posix_memalign(&p, align, total ? total : 1) != 0) return E_OUTOFMEMORY;
    m_pBuffer = static_cast<BYTE*>(p);

    BYTE* pNext = m_pBuffer;
    for (; m_lAllocated < m_lCount; m_lAllocated++, pNext += slot) {
        CMediaSample* pSample =
            new (std::nothrow) CMediaSample(NAME("Default memory media sample"), this, &hr, pNext + prefixPad, m_lSize);
        if (!pSample) {
            // Commit fails; the samples made so far are free and go with
            // the next ReallyFree.
            return E_OUTOFMEMORY;
        }
        m_lFree.Add(pSample);
    }
    m_bChanged = FALSE;
    return S_OK;
}

void CMemAllocator::Free() {
    // The block stays for the next Commit with the same properties.
}

void CMemAllocator::ReallyFree() {
    while (CMediaSample* pSample = m_lFree.RemoveHead()) {
        delete pSample;
        m_lAllocated--;
    }
    // Samples still out would point into the block; with the protocol kept
    // there are none.
    m_lAllocated = 0;
    std::free(m_pBuffer);
    m_pBuffer = nullptr;
}

HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator) {
    CheckPointer(ppAllocator, E_POINTER);
    *ppAllocator = nullptr;
    HRESULT hr = S_OK;
    CUnknown* pUnk = CMemAllocator::CreateInstance(nullptr, &hr);
    if (!pUnk) return hr;
    pUnk->NonDelegatingAddRef();
    hr = pUnk->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAllocator));
    pUnk->NonDelegatingRelease();
    return hr;
}
