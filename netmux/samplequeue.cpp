#include "netmux/samplequeue.h"

#include <new>

#include "netmux/timearith.h"

using netmux::WrapAdd;
using netmux::WrapSub;

CSampleQueueNode::CSampleQueueNode(int nQueue, REFERENCE_TIME rtStart, REFERENCE_TIME rtDuration, DWORD dwFlags)
    : m_nQueue(nQueue),
      m_pOlder(nullptr),
      m_pNewer(nullptr),
      m_rtStart(rtStart),
      m_rtDuration(rtDuration),
      m_dwFlags(dwFlags),
      m_pOwner(nullptr) {}

CSampleQueueNode::~CSampleQueueNode() { Unlink(); }

void CSampleQueueNode::Reuse(int nQueue, REFERENCE_TIME rtStart, REFERENCE_TIME rtDuration, DWORD dwFlags) {
    m_nQueue = nQueue;
    m_pOlder = nullptr;
    m_pNewer = nullptr;
    m_rtStart = rtStart;
    m_rtDuration = rtDuration;
    m_dwFlags = dwFlags;
    m_pOwner = nullptr;
    Empty();
}

void CSampleQueueNode::Unlink() {
    // A linked node is touched only under its owner's lock; an unlinked one
    // belongs to a single thread, so reading the owner first is safe.
    CSampleQueue* pOwner = m_pOwner;
    if (!pOwner) return;
    CAutoLock lock(&pOwner->m_csQueue);
    pOwner->UnlinkNode(this);
}

CSampleQueue::CSampleQueue(int nQueue)
    : m_nQueue(nQueue),
      m_rtNext(0),
      m_nNodes(0),
      m_cbQueued(0),
      m_pOldest(nullptr),
      m_pNewest(nullptr),
      m_pSpare(nullptr),
      m_nSpare(0) {}

CSampleQueue::~CSampleQueue() { DeleteAll(); }

CSampleQueueNode* CSampleQueue::TakeSpare() {
    CSampleQueueNode* pNode = m_pSpare;
    if (pNode) {
        m_pSpare = pNode->m_pNewer;
        pNode->m_pNewer = nullptr;
        m_nSpare--;
    }
    return pNode;
}

void CSampleQueue::DeleteSpares() {
    CAutoLock lock(&m_csQueue);
    while (CSampleQueueNode* pNode = TakeSpare()) delete pNode;
}

void CSampleQueue::Recycle(CSampleQueueNode* pNode) {
    if (!pNode) return;
    pNode->Unlink();
    {
        CAutoLock lock(&m_csQueue);
        if (pNode->m_nQueue == m_nQueue && m_nSpare < kMaxSpareNodes && pNode->m_cbCapacity <= kMaxSpareBlock) {
            pNode->m_pOlder = nullptr;
            pNode->m_pNewer = m_pSpare;
            m_pSpare = pNode;
            m_nSpare++;
            return;
        }
    }
    delete pNode;
}

void CSampleQueue::UnlinkNode(CSampleQueueNode* pNode) {
    if (pNode->m_pOwner != this) return;
    m_nNodes--;
    m_cbQueued = (LONG)((DWORD)m_cbQueued - (DWORD)pNode->m_cbUsed);
    if (pNode->m_pOlder) pNode->m_pOlder->m_pNewer = pNode->m_pNewer;
    if (pNode->m_pNewer) pNode->m_pNewer->m_pOlder = pNode->m_pOlder;
    if (m_pOldest == pNode) m_pOldest = pNode->m_pNewer;
    if (m_pNewest == pNode) m_pNewest = pNode->m_pOlder;
    pNode->m_pOlder = nullptr;
    pNode->m_pNewer = nullptr;
    pNode->m_pOwner = nullptr;
}

void CSampleQueue::AddNode(CSampleQueueNode* pNode) {
    pNode->Unlink();
    CAutoLock lock(&m_csQueue);
    pNode->m_pOwner = this;
    pNode->m_pOlder = m_pNewest;
    pNode->m_pNewer = nullptr;
    if (m_pNewest) m_pNewest->m_pNewer = pNode;
    m_pNewest = pNode;
    if (!m_pOldest) m_pOldest = pNode;
    m_nNodes++;
    // Beyond 2 GiB queued the byte count wraps (it feeds only a trace line);
    // the node count and the links stay exact.
    m_cbQueued = (LONG)((DWORD)m_cbQueued + (DWORD)pNode->m_cbUsed);
}

HRESULT CSampleQueue::QueueSample(IMediaSample* pSample, LONG cbSyncNode, LONG cbOtherNode) {
    CSampleQueueNode* pChain = nullptr;
    HRESULT hr = CopySample(pSample, cbSyncNode, cbOtherNode, &pChain);
    LinkNodes(pChain);
    return hr;
}

HRESULT CSampleQueue::CopySample(IMediaSample* pSample, LONG cbSyncNode, LONG cbOtherNode, CSampleQueueNode** ppChain) {
    *ppChain = nullptr;
    CheckPointer(pSample, E_POINTER);
    BYTE* pb = nullptr;
    HRESULT hr = pSample->GetPointer(&pb);
    if (FAILED(hr)) return hr;
    LONG cb = pSample->GetActualDataLength();

    DWORD dwFlags = 0;
    if (pSample->IsSyncPoint() == S_OK) dwFlags |= QueueFlagSyncPoint;
    if (pSample->IsDiscontinuity() == S_OK) dwFlags |= QueueFlagDiscontinuity;
    REFERENCE_TIME rtStart = 0, rtStop = 0;
    if (SUCCEEDED(pSample->GetTime(&rtStart, &rtStop))) dwFlags |= QueueFlagTimeValid;
    return MakeNodes(pb, cb, rtStart, rtStop, dwFlags, cbSyncNode, cbOtherNode, ppChain);
}

HRESULT CSampleQueue::AppendData(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop, DWORD dwFlags,
                                 LONG cbSyncNode, LONG cbOtherNode) {
    CSampleQueueNode* pChain = nullptr;
    HRESULT hr = MakeNodes(pb, cb, rtStart, rtStop, dwFlags, cbSyncNode, cbOtherNode, &pChain);
    LinkNodes(pChain);
    return hr;
}

HRESULT CSampleQueue::MakeNodes(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop, DWORD dwFlags,
                                LONG cbSyncNode, LONG cbOtherNode, CSampleQueueNode** ppChain) {
    *ppChain = nullptr;
    {
        CAutoLock lock(&m_csQueue);
        if (!(dwFlags & QueueFlagTimeValid)) rtStart = rtStop = m_rtNext;
    }
    REFERENCE_TIME rtDuration = WrapSub(rtStop, rtStart);
    if (cb <= 0) return cb == 0 ? S_OK : E_INVALIDARG;
    CheckPointer(pb, E_POINTER);
    // The first piece takes the size for its flags, every later one (no
    // flags) the other size; a size that holds nothing would never finish.
    const LONG cbFirst = (dwFlags & QueueFlagSyncPoint) ? cbSyncNode : cbOtherNode;
    if (cbFirst <= 0 || (cbFirst < cb && cbOtherNode <= 0)) return E_INVALIDARG;

    CSampleQueueNode* pLast = nullptr;
    LONG offset = 0;
    while (offset < cb) {
        LONG cbNode = (dwFlags & QueueFlagSyncPoint) ? cbSyncNode : cbOtherNode;
        CSampleQueueNode* pNode;
        {
            CAutoLock lock(&m_csQueue);
            pNode = TakeSpare();
        }
        if (pNode) {
            pNode->Reuse(m_nQueue, rtStart, rtDuration, dwFlags);
            // Growing the spare's block would copy its old bytes, which the
            // new sample overwrites anyway: a fresh block costs no copy.
            if (pNode->m_cbCapacity < cbNode) pNode->Clear();
        } else {
            pNode = new (std::nothrow) CSampleQueueNode(m_nQueue, rtStart, rtDuration, dwFlags);
        }
        if (!pNode) return E_OUTOFMEMORY;
        LONG n = cb - offset < cbNode ? cb - offset : cbNode;
        if (!pNode->Reserve(cbNode) || FAILED(pNode->Assign(pb + offset, n))) {
            delete pNode;
            return E_OUTOFMEMORY;
        }
        if (pLast) {
            pLast->m_pNewer = pNode;
        } else {
            *ppChain = pNode;
        }
        pLast = pNode;
        offset += n;
        {
            CAutoLock lock(&m_csQueue);
            m_rtNext = WrapAdd(rtStart, rtDuration);
            rtStart = m_rtNext;
        }
        rtDuration = 0;
        dwFlags = 0;
    }
    return S_OK;
}

void CSampleQueue::LinkNodes(CSampleQueueNode* pChain) {
    CAutoLock lock(&m_csQueue);
    while (pChain) {
        CSampleQueueNode* pNext = pChain->m_pNewer;
        pChain->m_pNewer = nullptr;
        AddNode(pChain);
        pChain = pNext;
    }
}

REFERENCE_TIME CSampleQueue::GetOldestStart() {
    CAutoLock lock(&m_csQueue);
    return m_pOldest ? m_pOldest->m_rtStart : 0;
}

REFERENCE_TIME CSampleQueue::GetNewestStop() {
    CAutoLock lock(&m_csQueue);
    return m_pNewest ? WrapAdd(m_pNewest->m_rtStart, m_pNewest->m_rtDuration) : 0;
}

REFERENCE_TIME CSampleQueue::GetDuration() {
    CAutoLock lock(&m_csQueue);
    return WrapSub(GetNewestStop(), GetOldestStart());
}

CSampleQueueNode* CSampleQueue::RemoveOldest() {
    CAutoLock lock(&m_csQueue);
    CSampleQueueNode* pNode = m_pOldest;
    if (pNode) UnlinkNode(pNode);
    return pNode;
}

int CSampleQueue::DropGroup() {
    CAutoLock lock(&m_csQueue);
    CSampleQueueNode* pFirst = m_pOldest;
    while (pFirst && !(pFirst->m_dwFlags & QueueFlagSyncPoint)) pFirst = pFirst->m_pNewer;
    if (!pFirst) return 1;
    CSampleQueueNode* pNext = pFirst->m_pNewer;
    while (pNext && !(pNext->m_dwFlags & QueueFlagSyncPoint)) pNext = pNext->m_pNewer;
    if (!pNext) return 1;

    while (pFirst != pNext) {
        CSampleQueueNode* pNewer = pFirst->m_pNewer;
        delete pFirst;
        pFirst = pNewer;
    }
    pNext->m_dwFlags |= QueueFlagDiscontinuity;
    return 0;
}

void CSampleQueue::DeleteAll() {
    CAutoLock lock(&m_csQueue);
    while (m_pOldest) delete m_pOldest;
    // A stopped filter keeps no spare memory.
    DeleteSpares();
}

HRESULT CSampleQueue::Flush() {
    DeleteAll();
    return S_OK;
}

HRESULT CSampleQueue::Reset() {
    CAutoLock lock(&m_csQueue);
    DeleteAll();
    m_rtNext = 0;
    return S_OK;
}
