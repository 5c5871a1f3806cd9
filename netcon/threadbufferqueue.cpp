#include "netcon/threadbufferqueue.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "filtercommon/codenames.h"
#include "filtercommon/stopwatch.h"
#include "filtercommon/trace.h"
#include "filtercommon/traceflags.h"

namespace {

void* HeapChunkAlloc(void*, size_t cb) { return std::malloc(cb); }
void* HeapChunkRealloc(void*, void* pv, size_t cb) { return std::realloc(pv, cb); }
void HeapChunkFree(void*, void* pv) { std::free(pv); }

const QueueMemory kHeapMemory = {HeapChunkAlloc, HeapChunkRealloc, HeapChunkFree, NULL};

// Chunks of every ring in the process, and those freed since the heap was
// last compacted (with how many were in use then). Counted for the heap
// only: a test's own memory is its own business.
std::atomic<long> g_cChunksLive{0};
std::atomic<long> g_cChunksFreed{0};
std::atomic<long> g_cChunksLiveAtCompact{0};

// A sink that served many clients holds their rings' chunks spread over the
// heaps of the threads that allocated them; once those clients are gone the
// pages stay resident unless given back. Compacting costs a walk of every
// heap, so it waits until a good share of the rings has gone: 16 MB, or
// half of what was in use at the last compaction, whichever is more. A
// whole crowd leaving then costs a few compactions, not one per client.
constexpr long kcChunksCompactMin = (16 << 20) / (long)kcbQueueChunk;

// Media times come from callers as they are: products and differences are
// taken wide and brought back into range instead of overflowing.
LONGLONG Clamp64(__int128 v) {
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return (LONGLONG)v;
}

// The media time at byte cbAt of a record: its span shared out by bytes,
// for the pieces a record is split into.
LONGLONG TimeAtByte(const SendRecord* pRecord, ULONG cbAt) {
    const __int128 span = (__int128)pRecord->tStop - pRecord->tStart;
    return Clamp64(pRecord->tStart + span * cbAt / pRecord->cbBuffer);
}

unsigned Address(const void* p) { return (unsigned)(uintptr_t)p; }

// The queued duration (100 ns) for the queue's traces.
const char* FormatQueueDuration(LONGLONG d, char* psz, size_t cch) {
    if (d == INT64_MAX) return "MAX_INT64";
    if (d == -INT64_MAX) return "MIN_INT64";
    return FormatDuration(d / 10000, psz, cch);
}

}  // namespace

const char* FormatDuration(LONGLONG ms, char* psz, size_t cch) {
    if (!(TraceFlags & TRACE_ON) || psz == nullptr || cch == 0) return "";
    const unsigned long long magnitude = ms < 0 ? 0ull - (unsigned long long)ms : (unsigned long long)ms;
    if (magnitude >= 1000)
        std::snprintf(psz, cch, "%lld.%03ds", (long long)(ms / 1000), (int)(magnitude % 1000));
    else
        std::snprintf(psz, cch, "%dms", (int)ms);
    return psz;
}

CThreadBufferQueue::CThreadBufferQueue(int nInitialSize, int nMaxSize, HRESULT* phr, const QueueMemory* pMemory)
    : m_pQueue(NULL),
      m_evQueueRemove(FALSE),
      m_nMaxSize(nMaxSize),
      m_nSize(nInitialSize),
      m_nCount(0),
      m_nFirst(0),
      m_nLast(0),
      m_cbQueued(0),
      m_bHeadInFlight(FALSE),
      m_cbHeadSent(0),
      m_nRunInFlight(0),
      m_pParked(NULL),
      m_nParkedSize(0),
      m_pMemory(pMemory ? pMemory : &kHeapMemory),
      m_dwRemoveWaitMs(kQueueRemoveWaitMs),
      m_pDirectSend(NULL),
      m_bDirectWriter(FALSE),
      m_cDirectWaiters(0),
      m_evDirectWriterDone(TRUE),
      m_bDirectWriterDoneSet(FALSE) {
    // A ring needs one entry to hold anything, and growth doubles from it.
    if (m_nSize < 1) m_nSize = 1;
    if (m_nMaxSize < m_nSize) m_nMaxSize = m_nSize;
    if (((HANDLE)m_evQueueRemove == NULL || (HANDLE)m_evDirectWriterDone == NULL) && phr != NULL && SUCCEEDED(*phr))
        *phr = E_OUTOFMEMORY;
}

BYTE* CThreadBufferQueue::AllocChunk() {
    BYTE* pb = (BYTE*)m_pMemory->pfnAlloc(m_pMemory->pContext, kcbQueueChunk);
    if (pb != NULL && m_pMemory == &kHeapMemory) g_cChunksLive.fetch_add(1, std::memory_order_relaxed);
    return pb;
}

void CThreadBufferQueue::FreeChunk(BYTE* pb) {
    if (pb == NULL) return;
    m_pMemory->pfnFree(m_pMemory->pContext, pb);
    if (m_pMemory == &kHeapMemory) {
        g_cChunksLive.fetch_sub(1, std::memory_order_relaxed);
        g_cChunksFreed.fetch_add(1, std::memory_order_relaxed);
    }
}

void CompactFreedQueueMemory() {
    long cFreed = g_cChunksFreed.load(std::memory_order_relaxed);
    const long cThreshold = std::max(kcChunksCompactMin, g_cChunksLiveAtCompact.load(std::memory_order_relaxed) / 2);
    if (cFreed < cThreshold) return;
    // One thread compacts; the others that crossed the line with it go on.
    if (!g_cChunksFreed.compare_exchange_strong(cFreed, 0, std::memory_order_relaxed)) return;
    g_cChunksLiveAtCompact.store(g_cChunksLive.load(std::memory_order_relaxed), std::memory_order_relaxed);
    HeapCompact(GetProcessHeap(), 0);
}

CThreadBufferQueue::~CThreadBufferQueue() {
    FreeChunks();
    FreeParked();
}

void CThreadBufferQueue::FreeChunks() {
    if (m_pQueue == NULL) return;
    if (m_nRunInFlight > 0 && m_pParked == NULL) {
        // The socket thread is writing from these chunks outside the lock
        // (a failed growth or a close on another thread got here first).
        m_pParked = m_pQueue;
        m_nParkedSize = m_nSize;
    } else {
        for (int i = 0; i < m_nSize; i++) FreeChunk(m_pQueue[i].pbData);
        m_pMemory->pfnFree(m_pMemory->pContext, m_pQueue);
    }
    m_pQueue = NULL;
}

void CThreadBufferQueue::FreeParked() {
    if (m_pParked == NULL) return;
    for (int i = 0; i < m_nParkedSize; i++) FreeChunk(m_pParked[i].pbData);
    m_pMemory->pfnFree(m_pMemory->pContext, m_pParked);
    m_pParked = NULL;
    m_nParkedSize = 0;
}

HRESULT CThreadBufferQueue::AllocQueue() {
    CAutoLock lock(this);
    FreeChunks();
    m_nCount = m_nFirst = m_nLast = m_cbQueued = 0;
    m_bHeadInFlight = FALSE;
    m_cbHeadSent = 0;
    m_nRunInFlight = 0;
    m_pQueue = (QueueEntry*)m_pMemory->pfnAlloc(m_pMemory->pContext, sizeof(QueueEntry) * (size_t)m_nSize);
    if (m_pQueue == NULL) return E_OUTOFMEMORY;
    // Each entry gets its chunk when a record first needs it (EnsureChunks):
    // a connection whose bytes all go straight to its socket holds none.
    std::memset((void*)m_pQueue, 0, sizeof(QueueEntry) * (size_t)m_nSize);
    return S_OK;
}

BOOL CThreadBufferQueue::EnsureChunks(int iFirst, ULONG cb) {
    const ULONG cbFirstRoom = kcbQueueChunk - m_pQueue[iFirst].cbUsed;
    const ULONG cEntries = cb <= cbFirstRoom ? 1 : 1 + (cb - cbFirstRoom + kcbQueueChunk - 1) / kcbQueueChunk;
    for (ULONG k = 0; k < cEntries && k < (ULONG)m_nSize; k++) {
        QueueEntry& entry = m_pQueue[(iFirst + (int)k) % m_nSize];
        if (entry.pbData == NULL) entry.pbData = AllocChunk();
        if (entry.pbData == NULL) return FALSE;
    }
    return TRUE;
}

HRESULT CThreadBufferQueue::ReallocQueue(int nNewSize) {
    CAutoLock lock(this);
    if (nNewSize < m_nSize) return E_INVALIDARG;
    if (nNewSize == m_nSize) return S_OK;
    if (m_pQueue == NULL) {
        // Nothing allocated: the next AllocQueue makes the larger ring.
        m_nSize = nNewSize;
        return S_OK;
    }
    QueueEntry* pGrown =
        (QueueEntry*)m_pMemory->pfnRealloc(m_pMemory->pContext, m_pQueue, sizeof(QueueEntry) * (size_t)nNewSize);
    if (pGrown == NULL) return E_OUTOFMEMORY;
    m_pQueue = pGrown;

    // The new entries go after the tail in ring order, so the queued chunks
    // keep their order and m_nFirst and m_nLast keep naming the same chunks.
    // The chunks never move; only the entries that point at them do, which
    // is why PeekHead hands out a copy.
    const int nGrow = nNewSize - m_nSize;
    int iNew = m_nSize;
    if (m_nFirst >= m_nLast) {
        std::memmove((void*)&m_pQueue[m_nFirst + nGrow], (void*)&m_pQueue[m_nFirst],
                     sizeof(QueueEntry) * (size_t)(m_nSize - m_nFirst));
        iNew = m_nFirst;
        if (m_nLast == m_nFirst) m_nLast += nGrow;
        m_nFirst += nGrow;
    }
    // The new entries get their chunks when records need them.
    for (int i = iNew; i < iNew + nGrow; i++) std::memset((void*)&m_pQueue[i], 0, sizeof(QueueEntry));
    m_nSize = nNewSize;
    TracePrint("\nCThreadBufferQueue::ReallocQueue: New Size=%d, First=%d, Last=%d", m_nSize, m_nFirst, m_nLast);
    return S_OK;
}

BOOL CThreadBufferQueue::HasRoom(ULONG cb) {
    if (m_pQueue == NULL || m_nCount >= m_nSize) return FALSE;
    // With one entry in use the tail is the head, which is never appended
    // to, nor is a tail in the run in flight; with none the tail is a free
    // entry already counted.
    LONGLONG cbTail = m_nCount > NoAppendCount() ? (LONGLONG)kcbQueueChunk - m_pQueue[m_nLast].cbUsed : 0;
    return (LONGLONG)cb <= (LONGLONG)(m_nSize - m_nCount) * kcbQueueChunk + cbTail;
}

HRESULT CThreadBufferQueue::SetBuffer(QueueEntry* pEntry, const SendRecord* pRecord, ULONG* pcbDone) {
    if (*pcbDone > pRecord->cbBuffer) return E_UNEXPECTED;
    if (pEntry->cbUsed >= kcbQueueChunk) return 1;
    ULONG n = pRecord->cbBuffer - *pcbDone;
    HRESULT hr = 0;
    if (pEntry->cbUsed + n > kcbQueueChunk) {
        n = kcbQueueChunk - pEntry->cbUsed;
        hr = 1;
    }
    LONGLONG tStart = pRecord->tStart;
    LONGLONG tStop = pRecord->tStop;
    if (n < pRecord->cbBuffer) {
        // The record is spread over several chunks: each piece gets its
        // share of the record's span.
        tStart = TimeAtByte(pRecord, *pcbDone);
        tStop = TimeAtByte(pRecord, *pcbDone + n);
    }
    if (pEntry->cbUsed == 0) {
        pEntry->nTimeout = pRecord->nTimeout;
        pEntry->tStart = tStart;
        pEntry->tStop = tStop;
    } else {
        if ((LONG)pRecord->nTimeout < (LONG)pEntry->nTimeout) pEntry->nTimeout = pRecord->nTimeout;
        if (tStart < pEntry->tStart) pEntry->tStart = tStart;
        if (tStop > pEntry->tStop) pEntry->tStop = tStop;
    }
    std::memcpy(pEntry->pbData + pEntry->cbUsed, pRecord->pbBuffer + *pcbDone, n);
    pEntry->cbUsed += n;
    *pcbDone += n;
    return hr;
}

void CThreadBufferQueue::SetDirectSend(const DirectSend* pDirect) {
    CAutoLock lock(this);
    WaitForDirectWriter();
    m_pDirectSend = pDirect;
}

void CThreadBufferQueue::WaitForDirectWriter() {
    while (m_bDirectWriter) {
        // Counted under the lock, so the writer, which ends under it, either
        // sees this waiter and sets the event or has ended already.
        m_cDirectWaiters.fetch_add(1, std::memory_order_relaxed);
        Unlock();
        m_evDirectWriterDone.Wait(INFINITE);
        Lock();
        m_cDirectWaiters.fetch_sub(1, std::memory_order_relaxed);
    }
}

ULONG CThreadBufferQueue::WriteOnDirectly(const BYTE* pb, ULONG cb, DWORD dwBudgetMs, DWORD* pdwSinceProgress) {
    // The direct send stays set until this writer ends: SetDirectSend waits
    // for it.
    const DirectSend* pDirect = m_pDirectSend;
    m_bDirectWriter = TRUE;
    if (m_bDirectWriterDoneSet) {
        m_evDirectWriterDone.Reset();
        m_bDirectWriterDoneSet = FALSE;
    }
    Unlock();
    CStopwatch sinceProgress;
    ULONG cbDone = 0;
    // Try again at once after a partial send: only a send that would block
    // arms the socket's write event, so a wait after a partial one might
    // never end.
    BOOL bWouldBlock = FALSE;
    for (;;) {
        if (bWouldBlock) {
            // Someone waits to queue behind this record, or for the direct
            // send to end: the rest goes to the ring instead.
            if (m_cDirectWaiters.load(std::memory_order_relaxed) > 0) break;
            const DWORD dwElapsed = sinceProgress.GetElapsedMs();
            if (dwElapsed >= dwBudgetMs) break;
            if (pDirect->pfnWaitWritable(pDirect->pContext, dwBudgetMs - dwElapsed) != S_OK) break;
        }
        const ULONG cbTaken = pDirect->pfnSend(pDirect->pContext, pb + cbDone, cb - cbDone);
        cbDone += cbTaken;
        if (cbDone >= cb) break;
        bWouldBlock = cbTaken == 0;
        if (!bWouldBlock) sinceProgress.Restart();
    }
    *pdwSinceProgress = sinceProgress.GetElapsedMs();
    Lock();
    // The rest, if any, is queued by the caller before it lets go of the
    // lock, so the waiters woken here find it in the ring ahead of them.
    m_bDirectWriter = FALSE;
    if (m_cDirectWaiters.load(std::memory_order_relaxed) > 0) {
        m_evDirectWriterDone.Set();
        m_bDirectWriterDoneSet = TRUE;
    }
    return cbDone;
}

void CThreadBufferQueue::SetRemoveWait(DWORD dwMilliseconds) {
    m_dwRemoveWaitMs.store(dwMilliseconds, std::memory_order_relaxed);
}

HRESULT CThreadBufferQueue::Queue(const SendRecord* pRecord, BOOL* pbWasEmpty) {
    if (pbWasEmpty != NULL) *pbWasEmpty = FALSE;
    CAutoLock lock(this);
    if (pRecord == NULL || pRecord->pbBuffer == NULL) return E_POINTER;
    if (m_pQueue == NULL) {
        TracePrint("\nCThreadBufferQueue::Queue(0x%08X): m_pQueue == NULL, I must be closing this socket!",
                   Address(this));
        return S_FALSE;
    }
    // An empty entry in use would break the rule that cbUsed 0 marks a free
    // entry; the connection answers such a Send itself anyway.
    if (pRecord->cbBuffer == 0) return S_OK;
    // A producer writing its record to the socket goes first, the rest of
    // its record included.
    if (m_bDirectWriter) {
        WaitForDirectWriter();
        if (m_pQueue == NULL) return S_FALSE;
    }

    // Nothing queued and nothing being written: the socket may take the
    // record at once, in order, since every later record comes through this
    // lock and finds either the ring empty again or the rest of this one.
    SendRecord rest;
    if (m_pDirectSend != NULL && m_nCount == 0 && m_nRunInFlight == 0) {
        ULONG cbTaken = m_pDirectSend->pfnSend(m_pDirectSend->pContext, pRecord->pbBuffer, pRecord->cbBuffer);
        if (cbTaken >= pRecord->cbBuffer) return S_OK;
        rest = *pRecord;
        // A producer that may wait writes on itself while the socket keeps
        // taking bytes; the record's time-out bounds its waits as it bounds
        // the socket thread's, counted on by the rest.
        const DWORD dwRemoveWait = m_dwRemoveWaitMs.load(std::memory_order_relaxed);
        const DWORD dwBudget = std::min<DWORD>(dwRemoveWait, pRecord->nTimeout);
        if (dwRemoveWait != 0 && dwBudget != 0 && m_pDirectSend->pfnWaitWritable != NULL) {
            DWORD dwSinceProgress = 0;
            cbTaken +=
                WriteOnDirectly(pRecord->pbBuffer + cbTaken, pRecord->cbBuffer - cbTaken, dwBudget, &dwSinceProgress);
            if (cbTaken >= pRecord->cbBuffer) return S_OK;
            if (m_pQueue == NULL) return S_FALSE;
            if (pRecord->nTimeout != INFINITE)
                rest.nTimeout = pRecord->nTimeout > dwSinceProgress ? pRecord->nTimeout - dwSinceProgress : 0;
        }
        if (cbTaken > 0) {
            // The rest keeps its share of the record's span, as a record
            // split over chunks does.
            rest.pbBuffer += cbTaken;
            rest.cbBuffer -= cbTaken;
            rest.tStart = TimeAtByte(pRecord, cbTaken);
        }
        pRecord = &rest;
    }

    // A record that could not fit even into an otherwise empty ring of the
    // largest size (beside the head in flight) may grow the ring past that
    // size by what it needs, so that it still goes out whole and in order.
    // RemoveHead brings the ring back to m_nMaxSize once it has drained.
    const int nOversized = OversizedLimit(pRecord->cbBuffer);
    if (!HasRoom(pRecord->cbBuffer)) {
        const int nLimit = nOversized > 0 ? nOversized : m_nMaxSize;
        if (m_nSize < nLimit) {
            const int n = nOversized > 0 ? nLimit : (m_nSize > m_nMaxSize / 2 ? m_nMaxSize : 2 * m_nSize);
            TracePrint("\nCThreadBufferQueue::Queue: QueueFull: Will increase the queue size from %d to %d\n", m_nSize,
                       n);
            HRESULT hr = ReallocQueue(n);
            if (FAILED(hr)) TracePrint("\nCThreadBufferQueue::Queue: ReallocQueue failed %s!", TraceHResultName(hr));
            // A ring freed meanwhile (the socket closing) takes nothing.
            if (m_pQueue == NULL) {
                TracePrint("\nCThreadBufferQueue::Queue(0x%08X): m_pQueue == NULL, I must be closing this socket!",
                           Address(this));
                return S_FALSE;
            }
        }
    }

    while (!HasRoom(pRecord->cbBuffer)) {
        TracePrint("\nCThreadBufferQueue::Queue(0x%08X): + Wait: First=%d,Last=%d\n", Address(this), m_nFirst, m_nLast);
        const DWORD dwWait = m_dwRemoveWaitMs.load(std::memory_order_relaxed);
        BOOL bRemoved = FALSE;
        if (dwWait != 0) {
            // Reset before letting go of the lock: a removal between the
            // unlock and the wait then ends the wait at once.
            m_evQueueRemove.Reset();
            Unlock();
            bRemoved = WaitForRemove(dwWait);
            Lock();
            if (m_pQueue == NULL) {
                TracePrint("\nCThreadBufferQueue::Queue(0x%08X): m_pQueue == NULL, I must be closing this socket!",
                           Address(this));
                return S_FALSE;
            }
            // The socket thread may have brought the ring back to its normal
            // size while this producer waited.
            if (nOversized > 0 && m_nSize < nOversized && FAILED(ReallocQueue(nOversized)) && m_pQueue == NULL)
                return S_FALSE;
        }
        if (!bRemoved) {
            LONGLONG d = 0;
            GetDuration(&d);
            char szDuration[kcchDuration];
            TracePrint(
                "\nCThreadBufferQueue::Queue(0x%08X): - Wait expired: First=%d,Last=%d, Dur=%s. Discarding "
                "data!\n",
                Address(this), m_nFirst, m_nLast, FormatQueueDuration(d, szDuration, sizeof(szDuration)));
            const int cbNeeded = pRecord->cbBuffer > (ULONG)INT_MAX ? INT_MAX : (int)pRecord->cbBuffer;
            HRESULT hr = PruneQueue(d / 3, cbNeeded);
            if (FAILED(hr)) {
                TracePrint("\nCThreadBufferQueue::Queue(0x%08X): PruneQueue(%s) failed %s!\n", Address(this),
                           FormatQueueDuration(d / 3, szDuration, sizeof(szDuration)), TraceHResultName(hr));
                return hr;
            }
            TracePrint("\nCThreadBufferQueue::Queue(0x%08X): PrunedQueue! New First=%d,Last=%d", Address(this),
                       m_nFirst, m_nLast);
        }
        TracePrint("\nCThreadBufferQueue::Queue(0x%08X): - Wait: First=%d,Last=%d", Address(this), m_nFirst, m_nLast);
    }

    // Every chunk the record goes into, before anything changes: a record
    // is queued whole or not at all. Without the memory the ring goes, as
    // when it cannot grow, and the record is refused as for a closing
    // socket.
    const bool bAdvance = m_nCount >= 1 && m_nCount <= NoAppendCount();
    if (!EnsureChunks(bAdvance ? (m_nLast + 1) % m_nSize : m_nLast, pRecord->cbBuffer)) {
        TracePrint("\nCThreadBufferQueue::Queue(0x%08X): no memory for the record's chunks", Address(this));
        FreeQueue();
        return S_FALSE;
    }
    if (pbWasEmpty != NULL) *pbWasEmpty = m_nCount == 0;
    if (bAdvance) {
        // The tail is the head, or in the run in flight, which the socket
        // thread may be sending this moment: never append to it.
        m_nLast = (m_nLast + 1) % m_nSize;
        m_nCount++;
    } else if (m_nCount == 0) {
        m_nCount = 1;
    }
    ULONG cbDone = 0;
    for (;;) {
        HRESULT hr = SetBuffer(&m_pQueue[m_nLast], pRecord, &cbDone);
        if (FAILED(hr)) {
            TracePrint("\n    SetBuffer failed %s!", TraceHResultName(hr));
            return hr;
        }
        if (hr == 0) break;
        m_nLast = (m_nLast + 1) % m_nSize;
        m_nCount++;
    }
    m_cbQueued += (int)pRecord->cbBuffer;
    return S_OK;
}

BOOL CThreadBufferQueue::WaitForRemove(DWORD dwMilliseconds) { return m_evQueueRemove.Wait(dwMilliseconds); }

HRESULT CThreadBufferQueue::PeekHead(QueueEntry* pHead, ULONG* pcbSent) {
    CAutoLock lock(this);
    if (m_pQueue == NULL || m_nCount <= 0) return E_FAIL;
    *pHead = m_pQueue[m_nFirst];
    if (!m_bHeadInFlight) {
        m_bHeadInFlight = TRUE;
        m_cbHeadSent = 0;
    }
    if (pcbSent != NULL) *pcbSent = m_cbHeadSent;
    return S_OK;
}

int CThreadBufferQueue::PeekRun(QueueEntry* pEntries, int nMax, ULONG* pcbHeadSent) {
    CAutoLock lock(this);
    *pcbHeadSent = 0;
    if (m_pQueue == NULL || m_nCount <= 0 || nMax <= 0) return 0;
    const int n = m_nCount < nMax ? m_nCount : nMax;
    for (int i = 0; i < n; i++) pEntries[i] = m_pQueue[(m_nFirst + i) % m_nSize];
    if (m_bHeadInFlight) *pcbHeadSent = m_cbHeadSent;
    return n;
}

int CThreadBufferQueue::TakeRun(QueueEntry* pEntries, int nMax, ULONG* pcbHeadSent) {
    // The lock is recursive: the run is copied and put in flight at once.
    CAutoLock lock(this);
    // The ring is empty while a producer writes directly; nothing queued
    // may go out ahead of the rest of its record either way.
    if (m_bDirectWriter) {
        *pcbHeadSent = 0;
        return 0;
    }
    m_nRunInFlight = PeekRun(pEntries, nMax, pcbHeadSent);
    return m_nRunInFlight;
}

HRESULT CThreadBufferQueue::FinishRun(ULONG cbWritten) {
    CAutoLock lock(this);
    const int n = m_nRunInFlight;
    m_nRunInFlight = 0;
    // The run's write is over: a ring freed under it can go now.
    FreeParked();
    if (m_pQueue == NULL) return E_UNEXPECTED;
    // Nothing but this run's owner removes or appends to its entries, so
    // they are still the first n with the sizes they had when taken.
    ULONG cbHeadSent = m_bHeadInFlight ? m_cbHeadSent : 0;
    ULONG cbLeft = cbWritten;
    bool bRemoved = false;
    for (int i = 0; i < n && m_nCount > 0 && cbLeft > 0; i++) {
        const ULONG cbRest = m_pQueue[m_nFirst].cbUsed - cbHeadSent;
        if (cbLeft < cbRest) {
            // Part of this chunk went out: it is the head now, in flight.
            m_bHeadInFlight = TRUE;
            m_cbHeadSent = cbHeadSent + cbLeft;
            break;
        }
        cbLeft -= cbRest;
        DropHead();
        bRemoved = true;
        cbHeadSent = 0;
    }
    if (bRemoved) {
        ShrinkToMaxSize();
        m_evQueueRemove.Set();
    }
    return S_OK;
}

HRESULT CThreadBufferQueue::SetHeadSent(ULONG cbSent) {
    CAutoLock lock(this);
    if (m_pQueue == NULL || m_nCount <= 0 || !m_bHeadInFlight || cbSent > m_pQueue[m_nFirst].cbUsed)
        return E_UNEXPECTED;
    m_cbHeadSent = cbSent;
    return S_OK;
}

void CThreadBufferQueue::DropHead() {
    QueueEntry& head = m_pQueue[m_nFirst];
    m_cbQueued -= (int)head.cbUsed;
    head.cbUsed = 0;
    m_bHeadInFlight = FALSE;
    m_cbHeadSent = 0;
    if (--m_nCount > 0) m_nFirst = (m_nFirst + 1) % m_nSize;
}

HRESULT CThreadBufferQueue::RemoveHead() {
    CAutoLock lock(this);
    if (m_pQueue == NULL || m_nCount <= 0) return E_FAIL;
    DropHead();
    ShrinkToMaxSize();
    m_evQueueRemove.Set();
    return S_OK;
}

int CThreadBufferQueue::OversizedLimit(ULONG cb) const {
    // One entry for the head in flight, which is never appended to.
    const LONGLONG nAlone = ((LONGLONG)cb + kcbQueueChunk - 1) / kcbQueueChunk + 1;
    if (nAlone <= m_nMaxSize) return 0;
    // Room for the record on top of a full ring, so that a client that keeps
    // up loses nothing to it. Bounded by the largest record a caller can
    // hand over (4 GiB gives 262145 entries beside the ring).
    return (int)(m_nMaxSize + nAlone - 1);
}

void CThreadBufferQueue::ShrinkToMaxSize() {
    // Half the normal size in use at most, so that the ring does not shrink
    // under a steady stream only to grow again.
    if (m_pQueue == NULL || m_nSize <= m_nMaxSize || m_nCount > m_nMaxSize / 2) return;
    QueueEntry* pSmall = (QueueEntry*)m_pMemory->pfnAlloc(m_pMemory->pContext, sizeof(QueueEntry) * (size_t)m_nMaxSize);
    // Without the memory the ring stays large; the next removal tries again.
    if (pSmall == NULL) return;
    // The entries in use keep their order from index 0; the head keeps its
    // chunk (PeekHead handed out a copy pointing at it) and its in-flight
    // state. Free entries fill the rest; the chunks of the surplus go.
    int j = 0;
    for (int i = 0; i < m_nSize; i++) {
        QueueEntry& entry = m_pQueue[(m_nFirst + i) % m_nSize];
        if (j < m_nMaxSize) {
            pSmall[j++] = entry;
        } else {
            FreeChunk(entry.pbData);
        }
    }
    m_pMemory->pfnFree(m_pMemory->pContext, m_pQueue);
    m_pQueue = pSmall;
    TracePrint("\nCThreadBufferQueue::ShrinkToMaxSize: Size %d -> %d", m_nSize, m_nMaxSize);
    m_nSize = m_nMaxSize;
    m_nFirst = 0;
    m_nLast = m_nCount > 0 ? m_nCount - 1 : 0;
}

HRESULT CThreadBufferQueue::PruneQueue(LONGLONG tDuration, int cbNeeded) {
    CAutoLock lock(this);
    // The head or the run in flight stays: the socket thread is writing it
    // outside the lock, and dropping it would let Queue refill it and make
    // the removal after the send take off a chunk that was never sent.
    const int nKeep = m_nRunInFlight > 0 ? m_nRunInFlight : (m_bHeadInFlight ? 1 : 0);
    if (m_pQueue == NULL || m_nCount <= nKeep) return E_FAIL;
    __int128 tLeft = tDuration;
    LONGLONG cbLeft = cbNeeded;
    int nDropped = 0;
    do {
        QueueEntry& entry = m_pQueue[(m_nFirst + nKeep + nDropped) % m_nSize];
        m_cbQueued -= (int)entry.cbUsed;
        tLeft -= (__int128)entry.tStop - entry.tStart;
        cbLeft -= kcbQueueChunk;
        entry.cbUsed = 0;
        nDropped++;
    } while (m_nCount - nKeep - nDropped > 0 && (tLeft > 0 || cbLeft > 0));
    m_nCount -= nDropped;
    if (nKeep != 0) {
        // Close the gap behind the entries in flight: each moves up by the
        // dropped count, the last first, and the dropped entries take their
        // old places (the chunks themselves stay where they are).
        for (int i = nKeep - 1; i >= 0; i--)
            std::swap(m_pQueue[(m_nFirst + i) % m_nSize], m_pQueue[(m_nFirst + i + nDropped) % m_nSize]);
        m_nFirst = (m_nFirst + nDropped) % m_nSize;
    } else if (m_nCount > 0) {
        m_nFirst = (m_nFirst + nDropped) % m_nSize;
    } else {
        m_nFirst = m_nLast;
    }
    return S_OK;
}

HRESULT CThreadBufferQueue::GetDuration(LONGLONG* pDuration) {
    CAutoLock lock(this);
    *pDuration = 0;
    if (m_pQueue != NULL && m_nCount > 0)
        *pDuration = Clamp64((__int128)m_pQueue[m_nLast].tStop - m_pQueue[m_nFirst].tStart);
    return S_OK;
}

HRESULT CThreadBufferQueue::EmptySendQueue() {
    CAutoLock lock(this);
    if (m_pQueue != NULL) {
        for (int i = 0; i < m_nSize; i++) m_pQueue[i].cbUsed = 0;
    }
    m_nCount = m_nFirst = m_nLast = m_cbQueued = 0;
    m_bHeadInFlight = FALSE;
    m_cbHeadSent = 0;
    m_nRunInFlight = 0;
    TracePrint("\nCThreadBufferQueue::EmptySendQueue: Set m_evQueueRemove");
    m_evQueueRemove.Set();
    return S_OK;
}

HRESULT CThreadBufferQueue::FreeQueue() {
    CAutoLock lock(this);
    // The socket is being given up: a producer writing to it finishes
    // first.
    WaitForDirectWriter();
    m_pDirectSend = NULL;
    FreeChunks();
    m_nCount = m_nFirst = m_nLast = m_cbQueued = 0;
    m_bHeadInFlight = FALSE;
    m_cbHeadSent = 0;
    m_nRunInFlight = 0;
    m_evQueueRemove.Set();
    return S_OK;
}
