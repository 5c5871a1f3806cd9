/*
 * Runs the IMemAllocator commit and decommit protocol over a free list of CMediaSample objects,
 * while a derived class creates the samples in Alloc and destroys them in Free. Commit checks the
 * properties through Alloc and takes a reference on the allocator. Decommit frees at once when
 * every sample is back. While samples are still out, it leaves Free and the matching Release to
 * the ReleaseBuffer that brings the last one home. GetBuffer blocks on a semaphore that
 * NotifySample releases once for each waiting thread.
 */
#include "platform/dshow/base/baseallocator.h"

// Without bEvent there is no semaphore, so GetBuffer never blocks and gives VFW_E_TIMEOUT on an
// empty list. A failed semaphore overwrites *phr only while it still holds success, so an earlier
// error is kept.
CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent,
                               BOOL /*fEnableReleaseCallback*/)
    : CUnknown(pName, pUnk),
      m_hSem(nullptr),
      m_lWaiting(0),
      m_lCount(0),
      m_lAllocated(0),
      m_lSize(0),
      m_lAlignment(0),
      m_lPrefix(0),
      m_bChanged(FALSE),
      m_bCommitted(FALSE),
      m_bDecommitInProgress(FALSE) {
    if (bEvent) {
        m_hSem = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
        if (!m_hSem && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
    }
}

CBaseAllocator::~CBaseAllocator() {
    // The derived destructor has decommitted and freed: Free is pure and
    // cannot be called from here.
    if (m_hSem) CloseHandle(m_hSem);
}

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    CheckPointer(pRequest, E_POINTER);
    CheckPointer(pActual, E_POINTER);
    CAutoLock lock(&m_Lock);
    *pActual = {};
    if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
    if (m_lAllocated != m_lFree.GetCount()) return VFW_E_BUFFERS_OUTSTANDING;
    // The values are stored as given; nonpositive ones are refused only later, by Alloc at Commit.
    pActual->cbBuffer = m_lSize = pRequest->cbBuffer;
    pActual->cBuffers = m_lCount = pRequest->cBuffers;
    pActual->cbAlign = m_lAlignment = pRequest->cbAlign;
    pActual->cbPrefix = m_lPrefix = pRequest->cbPrefix;
    m_bChanged = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pActual) {
    CheckPointer(pActual, E_POINTER);
    CAutoLock lock(&m_Lock);
    pActual->cbBuffer = m_lSize;
    pActual->cBuffers = m_lCount;
    pActual->cbAlign = m_lAlignment;
    pActual->cbPrefix = m_lPrefix;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
    CAutoLock lock(&m_Lock);
    if (m_bCommitted) return S_OK;
    m_bCommitted = TRUE;
    if (m_bDecommitInProgress) {
        // Samples are still out, so the pool cannot have changed: cancel
        // the pending decommit and keep its reference.
        m_bDecommitInProgress = FALSE;
        return S_OK;
    }
    // S_FALSE from Alloc (properties unchanged) counts as success and still takes the reference
    // below.
    HRESULT hr = Alloc();
    if (FAILED(hr)) {
        m_bCommitted = FALSE;
        return hr;
    }
    // Balanced by the Release in Decommit, or in the ReleaseBuffer that completes a deferred
    // decommit.
    AddRef();
    return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
    BOOL bRelease = FALSE;
    {
        CAutoLock lock(&m_Lock);
        if (!m_bCommitted && !m_bDecommitInProgress) return S_OK;
        m_bCommitted = FALSE;
        // Example: with 4 samples allocated and 1 free, the decommit is deferred, and the third
        // ReleaseBuffer after it brings the free count to 4 and runs Free.
        if (m_lFree.GetCount() < m_lAllocated) {
            m_bDecommitInProgress = TRUE;
        } else {
            m_bDecommitInProgress = FALSE;
            Free();
            bRelease = TRUE;
        }
        // Waiters come back, see the decommit and fail.
        NotifySample();
    }
    // Outside the lock, because this may be the last reference and delete the allocator along with
    // m_Lock.
    if (bRelease) Release();
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* /*pStartTime*/,
                                       REFERENCE_TIME* /*pEndTime*/, DWORD dwFlags) {
    CheckPointer(ppBuffer, E_POINTER);
    *ppBuffer = nullptr;
    CMediaSample* pSample = nullptr;
    for (;;) {
        {
            CAutoLock lock(&m_Lock);
            if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
            pSample = m_lFree.RemoveHead();
            if (!pSample) {
                if ((dwFlags & AM_GBF_NOWAIT) || !m_hSem) return VFW_E_TIMEOUT;
                // Counted under the lock before the wait, so a ReleaseBuffer that runs between
                // here and the wait still releases the semaphore for this thread.
                SetWaiting();
            }
        }
        if (pSample) break;
        // A woken thread loops and retakes the lock: it may find the allocator decommitted, or its
        // sample taken by another thread, and then it registers and waits again.
        WaitForSingleObject(m_hSem, INFINITE);
    }
    // The sample leaves holding the caller's single reference; ReleaseBuffer takes it back only
    // once that count is zero.
    pSample->m_cRef = 1;
    *ppBuffer = pSample;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    CheckPointer(pBuffer, E_POINTER);
    CMediaSample* pSample = dynamic_cast<CMediaSample*>(pBuffer);
    // Only a sample of this pool whose last reference has gone may come
    // back; anything else would corrupt the free list.
    if (!pSample || pSample->m_pAllocator != this || pSample->m_cRef != 0) return E_INVALIDARG;
    BOOL bRelease = FALSE;
    {
        CAutoLock lock(&m_Lock);
        m_lFree.Add(pSample);
        if (m_lWaiting != 0) NotifySample();
        if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
            Free();
            m_bDecommitInProgress = FALSE;
            bRelease = TRUE;
        }
    }
    // The reference Commit took; may delete the allocator and its samples.
    if (bRelease) Release();
    return S_OK;
}

LONG CBaseAllocator::GetFreeCount() {
    CAutoLock lock(&m_Lock);
    return m_lFree.GetCount();
}

HRESULT CBaseAllocator::Alloc() {
    // Example: cBuffers of 0 fails here with VFW_E_SIZENOTSET; cbPrefix is not checked at all.
    if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
    if (!m_bChanged) return S_FALSE;
    return S_OK;
}

void CBaseAllocator::NotifySample() {
    if (m_lWaiting != 0) {
        // Releases one count per waiting thread and resets the counter, so each waiter wakes once
        // per notification.
        ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
        m_lWaiting = 0;
    }
}
