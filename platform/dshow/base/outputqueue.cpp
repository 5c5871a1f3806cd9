/*
 * Samples and markers either go into m_Entries for a worker thread, or in direct mode go straight
 * into the m_ppSamples batch on the caller's thread. ThreadProc drains the deque under the lock,
 * moves a finished batch into m_ppDeliver and calls downstream with the lock released. m_hr holds
 * the sticky result on both paths. BeginFlush sets it to S_FALSE, and EndFlush and Reset clear it.
 * The destructor must stop the thread before it frees the arrays and pin references that the
 * thread uses.
 */
#include "platform/dshow/base/outputqueue.h"

#include <new>

#include "platform/dshow/base/unknown.h"

COutputQueue::COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG lBatchSize, BOOL bBatchExact,
                           LONG /*lListSize*/, DWORD dwPriority, bool bFlushingOpt)
    : m_pPin(pInputPin),
      m_pInputPin(nullptr),
      m_bBatchExact(bBatchExact),
      m_lBatchSize(lBatchSize),
      m_ppSamples(nullptr),
      m_nBatched(0),
      m_ppDeliver(nullptr),
      m_evWork(FALSE, phr),
      m_evFlushComplete(TRUE, phr),
      m_evReset(TRUE, phr),
      m_hThread(nullptr),
      m_hEventPop(nullptr),
      m_bFlushing(FALSE),
      m_bFlushed(TRUE),
      m_bFlushingOpt(bFlushingOpt),
      m_bFlushPassedDown(FALSE),
      m_bTerminate(FALSE),
      m_bSendAnyway(FALSE),
      m_bWaiting(FALSE),
      m_hr(S_OK),
      m_lQueued(0) {
    HRESULT hr = S_OK;
    if (phr && FAILED(*phr)) return;
    if (!m_pPin) {
        hr = E_POINTER;
    } else {
        // The pin reference taken here is dropped in the destructor, together with the
        // IMemInputPin from the query.
        m_pPin->AddRef();
        hr = m_pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
        if (FAILED(hr)) m_pInputPin = nullptr;
    }
    // The range is checked before the two arrays are sized by lBatchSize, so each holds one full
    // batch.
    if (SUCCEEDED(hr) && (lBatchSize < 1 || lBatchSize > kMaxBatchSize)) hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) {
        // The nothrow form turns an allocation failure into E_OUTOFMEMORY instead of an exception
        // leaving the constructor.
        m_ppSamples = new (std::nothrow) IMediaSample*[lBatchSize];
        m_ppDeliver = new (std::nothrow) IMediaSample*[lBatchSize];
        if (!m_ppSamples || !m_ppDeliver) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        // No flush or reset is pending yet.
        m_evFlushComplete.Set();
        m_evReset.Set();
        if (bAuto) bQueue = m_pInputPin->ReceiveCanBlock() == S_OK;
        if (bQueue) {
            DWORD dwThreadId;
            // Once m_hThread is non-null, IsQueued is true and every later call uses the queued
            // paths.
            m_hThread = CreateThread(nullptr, 0, InitialThreadProc, this, 0, &dwThreadId);
            if (!m_hThread) {
                DWORD err = GetLastError();
                // A zero error code would map to a success HRESULT, so E_FAIL is reported instead.
                hr = err ? HRESULT_FROM_WIN32(err) : E_FAIL;
            } else {
                SetThreadPriority(m_hThread, (int)dwPriority);
            }
        }
    }
    if (FAILED(hr) && phr) *phr = hr;
}

COutputQueue::~COutputQueue() {
    if (m_hThread) {
        {
            CAutoLock lck(this);
            // ThreadProc checks m_bTerminate first on every pass, so it releases whatever is still
            // queued without delivering it and then exits.
            m_bTerminate = TRUE;
            NotifyThread();
        }
        // The thread must have returned before the arrays and pins it uses are freed below.
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    {
        CAutoLock lck(this);
        // In direct mode a partial batch held back by bBatchExact can still be here.
        FreeSamples();
    }
    delete[] m_ppSamples;
    delete[] m_ppDeliver;
    if (m_pInputPin) m_pInputPin->Release();
    if (m_pPin) m_pPin->Release();
}

DWORD WINAPI COutputQueue::InitialThreadProc(LPVOID pv) { return static_cast<COutputQueue*>(pv)->ThreadProc(); }

HRESULT COutputQueue::SendBatch(IMediaSample** ppSamples, LONG nSamples) {
    LONG nDone = 0;
    // nDone is not used: every sample in the batch is released whether or not downstream took it.
    HRESULT hr = m_pInputPin->ReceiveMultiple(ppSamples, nSamples, &nDone);
    for (LONG i = 0; i < nSamples; i++) ppSamples[i]->Release();
    m_lQueued -= nSamples;
    return hr;
}

DWORD COutputQueue::ThreadProc() {
    // The lock is held for the whole loop, except around the wait and the downstream calls.
    Lock();
    for (;;) {
        if (m_bTerminate) {
            FreeSamples();
            Unlock();
            return 0;
        }
        // While flushing, each pass drops what is queued and batched and then signals the EndFlush
        // that waits on it.
        if (m_bFlushing) {
            FreeSamples();
            m_evFlushComplete.Set();
        }

        if (!m_Entries.empty()) {
            Entry e = m_Entries.front();
            m_Entries.pop_front();
            // The pop event is set for each entry removed, including markers.
            if (m_hEventPop) SetEvent(m_hEventPop);

            if (e.kind == EntryKind::Sample) {
                // After a failure (or S_FALSE during a flush), samples are released without being
                // batched.
                if (m_hr != S_OK) {
                    e.pSample->Release();
                    m_lQueued--;
                    continue;
                }
                m_ppSamples[m_nBatched++] = e.pSample;
                bool bMoreSamples = !m_Entries.empty() && m_Entries.front().kind == EntryKind::Sample;
                // Keeps collecting while the batch has room and the next entry is a sample, or
                // bBatchExact holds it. Example with lBatchSize 4: three queued samples are sent
                // as one batch of 3 when bBatchExact is off. When it is on, they wait for a fourth
                // sample, SendAnyway or a marker.
                if (m_nBatched < m_lBatchSize && (bMoreSamples || m_bBatchExact) && !m_bSendAnyway) continue;
            } else if (e.kind == EntryKind::Reset) {
                // The entries ahead of the Reset entry have already been taken, so the failure is
                // cleared in order. The pending batch is left as it is.
                m_hr = S_OK;
                m_evReset.Set();
                continue;
            }

            // A full batch, or a marker that the pending batch must precede.
            LONG n = m_nBatched;
            for (LONG i = 0; i < n; i++) m_ppDeliver[i] = m_ppSamples[i];
            // The batch is emptied before unlocking, so a flush during the delivery finds nothing
            // of it in m_ppSamples.
            m_nBatched = 0;
            Unlock();
            // A marker with no pending batch skips ReceiveMultiple. The marker itself is always
            // sent after its batch, still without the lock.
            HRESULT hr = n ? SendBatch(m_ppDeliver, n) : S_OK;
            if (e.kind == EntryKind::EndOfStream) {
                m_pPin->EndOfStream();
            } else if (e.kind == EntryKind::NewSegment) {
                m_pPin->NewSegment(e.tStart, e.tStop, e.dRate);
            }
            Lock();
            // Only the first failure is kept. A later S_OK does not clear it.
            if (hr != S_OK && m_hr == S_OK) m_hr = hr;
            continue;
        }

        // This is reached only once the queue is empty, so a partial batch goes out only after
        // everything queued ahead of it.
        if (m_bSendAnyway) {
            m_bSendAnyway = FALSE;
            if (m_nBatched) {
                LONG n = m_nBatched;
                for (LONG i = 0; i < n; i++) m_ppDeliver[i] = m_ppSamples[i];
                m_nBatched = 0;
                Unlock();
                HRESULT hr = SendBatch(m_ppDeliver, n);
                Lock();
                if (hr != S_OK && m_hr == S_OK) m_hr = hr;
            }
            continue;
        }

        // m_bWaiting is set before the lock is released, so a producer that adds work in between
        // sees it and sets m_evWork.
        m_bWaiting = TRUE;
        Unlock();
        WaitForSingleObject(m_evWork, INFINITE);
        Lock();
        m_bWaiting = FALSE;
    }
}

void COutputQueue::FreeSamples() {
    for (const Entry& e : m_Entries) {
        if (e.kind == EntryKind::Sample) {
            e.pSample->Release();
            m_lQueued--;
        } else if (e.kind == EntryKind::Reset) {
            // The caller of Reset waits for this entry.
            m_evReset.Set();
        }
    }
    m_Entries.clear();
    // Only m_ppSamples is released. A batch already moved to m_ppDeliver belongs to the thread's
    // delivery.
    for (LONG i = 0; i < m_nBatched; i++) m_ppSamples[i]->Release();
    m_lQueued -= m_nBatched;
    m_nBatched = 0;
}

void COutputQueue::BeginFlush() {
    if (!m_pPin) return;
    if (IsQueued()) {
        bool bPass;
        {
            CAutoLock lck(this);
            m_bFlushing = TRUE;
            // S_FALSE makes ReceiveMultiple refuse new samples during the flush. An earlier
            // failure stays as it is.
            if (m_hr == S_OK) m_hr = S_FALSE;
            // Example: with bFlushingOpt, a second flush with no sample received since the first
            // (m_bFlushed still TRUE) is not passed downstream. Because m_bFlushed starts TRUE,
            // the same applies to a flush before the first sample.
            bPass = !(m_bFlushingOpt && m_bFlushed);
            m_bFlushPassedDown = bPass;
            // The event is reset before the thread is woken, so EndFlush waits for a pass that has
            // seen m_bFlushing.
            m_evFlushComplete.Reset();
            NotifyThread();
        }
        // Downstream first unblocks a Receive the thread may be stuck in.
        if (bPass) m_pPin->BeginFlush();
    } else {
        bool bPass;
        {
            CAutoLock lck(this);
            bPass = !(m_bFlushingOpt && m_bFlushed);
        }
        // Before taking the lock: a direct Receive holds it while downstream
        // blocks, and only the downstream flush releases it.
        if (bPass) m_pPin->BeginFlush();
        CAutoLock lck(this);
        m_bFlushing = TRUE;
        m_bFlushPassedDown = bPass;
        if (m_hr == S_OK) m_hr = S_FALSE;
        // In direct mode nothing else frees the partial batch, so it is dropped here.
        FreeSamples();
    }
}

void COutputQueue::EndFlush() {
    if (!m_pPin) return;
    bool bPass;
    {
        CAutoLock lck(this);
        // An EndFlush without a BeginFlush does nothing.
        if (!m_bFlushing) return;
        bPass = m_bFlushPassedDown;
    }
    // In queued mode the thread must have dropped its entries before downstream leaves its flush.
    if (IsQueued()) m_evFlushComplete.Wait();
    // Downstream leaves its flush before samples flow again.
    if (bPass) m_pPin->EndFlush();
    CAutoLock lck(this);
    // Drops whatever was still queued or batched before samples are accepted again.
    FreeSamples();
    m_bFlushing = FALSE;
    // m_bFlushed stays TRUE until ReceiveMultiple accepts a sample, so the next flush can be
    // skipped under bFlushingOpt.
    m_bFlushed = TRUE;
    // Clears any sticky result, including a delivery failure from before the flush.
    m_hr = S_OK;
}

void COutputQueue::EOS() {
    if (!m_pPin) return;
    CAutoLock lck(this);
    // Markers given during a flush are dropped.
    if (m_bFlushing) return;
    if (IsQueued()) {
        m_Entries.push_back({EntryKind::EndOfStream, nullptr, 0, 0, 0.0});
        NotifyThread();
        return;
    }
    // In direct mode the pending batch and the marker are both sent with the lock held.
    if (m_nBatched) {
        LONG n = m_nBatched;
        m_nBatched = 0;
        HRESULT hr = SendBatch(m_ppSamples, n);
        if (hr != S_OK && m_hr == S_OK) m_hr = hr;
    }
    m_pPin->EndOfStream();
}

void COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    if (!m_pPin) return;
    CAutoLock lck(this);
    if (m_bFlushing) return;
    if (IsQueued()) {
        m_Entries.push_back({EntryKind::NewSegment, nullptr, tStart, tStop, dRate});
        NotifyThread();
        return;
    }
    if (m_nBatched) {
        LONG n = m_nBatched;
        m_nBatched = 0;
        HRESULT hr = SendBatch(m_ppSamples, n);
        if (hr != S_OK && m_hr == S_OK) m_hr = hr;
    }
    m_pPin->NewSegment(tStart, tStop, dRate);
}

void COutputQueue::SendAnyway() {
    if (!m_pPin) return;
    CAutoLock lck(this);
    if (IsQueued()) {
        // The thread acts on the flag only once its queue is empty, and it also stops batch
        // collection early when the flag is seen.
        m_bSendAnyway = TRUE;
        NotifyThread();
        return;
    }
    if (m_nBatched) {
        LONG n = m_nBatched;
        m_nBatched = 0;
        HRESULT hr = SendBatch(m_ppSamples, n);
        if (hr != S_OK && m_hr == S_OK) m_hr = hr;
    }
}

HRESULT COutputQueue::Receive(IMediaSample* pSample) {
    LONG nProcessed;
    // The processed count is not passed on to the caller.
    return ReceiveMultiple(&pSample, 1, &nProcessed);
}

HRESULT COutputQueue::ReceiveMultiple(IMediaSample** ppSamples, LONG nSamples, LONG* nSamplesProcessed) {
    CheckPointer(nSamplesProcessed, E_POINTER);
    *nSamplesProcessed = 0;
    if (nSamples < 0) return E_INVALIDARG;
    if (nSamples == 0) return S_OK;
    CheckPointer(ppSamples, E_POINTER);
    // These checks run before any reference is taken over.
    for (LONG i = 0; i < nSamples; i++) CheckPointer(ppSamples[i], E_POINTER);
    if (!m_pInputPin) {
        for (LONG i = 0; i < nSamples; i++) ppSamples[i]->Release();
        return VFW_E_NOT_CONNECTED;
    }

    CAutoLock lck(this);
    // This refuses and releases the samples during a flush (S_FALSE) or after a failure.
    if (m_hr != S_OK) {
        // The references were handed over with the call.
        for (LONG i = 0; i < nSamples; i++) ppSamples[i]->Release();
        return m_hr;
    }
    // Receiving a sample makes the next flush pass downstream, even under bFlushingOpt.
    m_bFlushed = FALSE;
    // The samples are counted before they are handed on, so GetQueueCount includes them until they
    // are sent or dropped.
    m_lQueued += nSamples;

    if (IsQueued()) {
        for (LONG i = 0; i < nSamples; i++) m_Entries.push_back({EntryKind::Sample, ppSamples[i], 0, 0, 0.0});
        *nSamplesProcessed = nSamples;
        NotifyThread();
        return S_OK;
    }

    for (LONG i = 0; i < nSamples; i++) {
        // A send that fails partway through the call makes the rest of its samples be released
        // undelivered.
        if (m_hr != S_OK) {
            ppSamples[i]->Release();
            m_lQueued--;
            continue;
        }
        m_ppSamples[m_nBatched++] = ppSamples[i];
        bool bLast = i == nSamples - 1;
        // Example with lBatchSize 2 and three samples: [0,1] is sent when full. Then [2] is sent
        // as last unless bBatchExact, in which case it stays batched.
        if (m_nBatched == m_lBatchSize || (bLast && !m_bBatchExact)) {
            LONG n = m_nBatched;
            m_nBatched = 0;
            HRESULT hr = SendBatch(m_ppSamples, n);
            if (hr != S_OK && m_hr == S_OK) m_hr = hr;
        }
    }
    *nSamplesProcessed = nSamples;
    // This may be a failure from this very call, even though all samples count as processed.
    return m_hr;
}

void COutputQueue::Reset() {
    // In direct mode there is no queue ahead of the reset, so the failure is cleared at once.
    if (!IsQueued()) {
        CAutoLock lck(this);
        m_hr = S_OK;
        return;
    }
    {
        CAutoLock lck(this);
        // The event is reset before the entry is pushed. It is then set either by the thread
        // reaching the entry or by FreeSamples dropping it in a flush.
        m_evReset.Reset();
        m_Entries.push_back({EntryKind::Reset, nullptr, 0, 0, 0.0});
        NotifyThread();
    }
    m_evReset.Wait();
}

BOOL COutputQueue::IsIdle() {
    CAutoLock lck(this);
    // In queued mode the thread must be waiting with an empty queue. Both modes also need an empty
    // batch.
    return (!IsQueued() || (m_bWaiting && m_Entries.empty())) && m_nBatched == 0;
}

void COutputQueue::SetPopEvent(HANDLE hEvent) {
    CAutoLock lck(this);
    m_hEventPop = hEvent;
}
