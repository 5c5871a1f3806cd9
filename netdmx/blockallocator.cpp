/*
 * Lets output samples point into parse-buffer blocks instead of owning buffers. Alloc fills the
 * free list with empty CBlockSamples. The filter attaches a block and a byte range to each with
 * Wrap, and the sample then holds a reference on the block. When a sample's last reference goes,
 * ReleaseBuffer unwraps it, dropping that reference before the sample returns to the free list.
 */
#include "netdmx/blockallocator.h"

#include <new>

CBlockSample::CBlockSample(CBaseAllocator* pAllocator, HRESULT* phr)
    : CMediaSample(NAME("Block media sample"), pAllocator, phr, nullptr, 0), m_pBlock(nullptr) {}

CBlockSample::~CBlockSample() { Unwrap(); }

void CBlockSample::Wrap(CParseBlock* pBlock, BYTE* pb, LONG cb) {
    // A sample wrapped again lets go of its previous block first.
    Unwrap();
    m_pBlock = pBlock;
    SetPointer(pb, cb);
}

void CBlockSample::Unwrap() {
    // The pointer is cleared before the block is released, so the sample never points at bytes
    // that may be freed.
    SetPointer(nullptr, 0);
    if (m_pBlock) m_pBlock->Release();
    m_pBlock = nullptr;
}

CBlockAllocator::CBlockAllocator(LPUNKNOWN pUnk, HRESULT* phr) : CMemAllocator(NAME("CBlockAllocator"), pUnk, phr) {}

HRESULT CBlockAllocator::Create(IMemAllocator** ppAllocator) {
    CheckPointer(ppAllocator, E_POINTER);
    *ppAllocator = nullptr;
    HRESULT hr = S_OK;
    CBlockAllocator* pAlloc = new (std::nothrow) CBlockAllocator(nullptr, &hr);
    if (!pAlloc) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pAlloc;
        return hr;
    }
    // The extra reference around the query deletes the allocator if QueryInterface fails and keeps
    // it at one reference if it succeeds.
    pAlloc->NonDelegatingAddRef();
    hr = pAlloc->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAllocator));
    pAlloc->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CBlockAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    CheckPointer(pBuffer, E_POINTER);
    CBlockSample* pSample = dynamic_cast<CBlockSample*>(pBuffer);
    // Only a sample of this allocator whose count has reached zero is unwrapped; anything else
    // passes straight to the base release.
    if (pSample && pSample->IsReturningTo(this)) pSample->Unwrap();
    return CMemAllocator::ReleaseBuffer(pBuffer);
}

HRESULT CBlockAllocator::Alloc() {
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr)) return hr;
    // All the samples already exist, so the ones the filter may still have wrapped are kept.
    if (hr == S_FALSE && m_lAllocated == m_lCount) return S_OK;
    // The old samples go before new ones are made; each new sample starts with no pointer and size
    // 0, so committing sets no memory aside.
    ReallyFree();
    for (; m_lAllocated < m_lCount; m_lAllocated++) {
        CBlockSample* pSample = new (std::nothrow) CBlockSample(this, &hr);
        // Commit fails; the samples made so far are free and go with the next
        // ReallyFree.
        if (!pSample) return E_OUTOFMEMORY;
        m_lFree.Add(pSample);
    }
    m_bChanged = FALSE;
    return S_OK;
}
