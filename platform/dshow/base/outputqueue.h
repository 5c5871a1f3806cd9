// COutputQueue: delivers an output pin's samples and stream markers (end of
// stream, new segment) to a downstream input pin, in the order they were
// given, either on a thread of its own or directly on the caller's thread.
// Samples may be batched into ReceiveMultiple calls.
//
// The queue takes over one reference to every sample handed to Receive or
// ReceiveMultiple and releases it after delivering or dropping the sample.
// Once a delivery fails (or returns S_FALSE), the result sticks: later
// samples are dropped and Receive returns it, until a flush or Reset.
// Deleting the queue ends its thread and releases what is still queued
// without delivering it.
//
// Locking: the queue is itself the lock (CCritSec) guarding the entries,
// the batch and the flags. It is never held while calling downstream on the
// thread; in direct mode (no thread) Receive holds it around the
// downstream call, as the caller's own streaming lock would.
#pragma once

#include <atomic>
#include <deque>

#include "platform/dshow/base/amevent.h"
#include "platform/dshow/base/critsec.h"
#include "strmif.h"

#define DEFAULTCACHE 10

class COutputQueue : public CCritSec {
public:
    // bAuto: queue only when the input pin's ReceiveCanBlock says it may
    // block (bQueue ignored). lBatchSize: samples per ReceiveMultiple;
    // bBatchExact: hold samples until a batch is full (or SendAnyway, EOS,
    // NewSegment); otherwise send what is there. bFlushingOpt: a flush with
    // nothing received since the previous one is not passed downstream.
    COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto = TRUE, BOOL bQueue = TRUE, LONG lBatchSize = 1,
                 BOOL bBatchExact = FALSE, LONG lListSize = DEFAULTCACHE, DWORD dwPriority = THREAD_PRIORITY_NORMAL,
                 bool bFlushingOpt = false);
    ~COutputQueue();
    COutputQueue(const COutputQueue&) = delete;
    COutputQueue& operator=(const COutputQueue&) = delete;

    // BeginFlush passes the flush downstream and discards everything
    // queued; until EndFlush, new samples are released and refused with
    // S_FALSE. EndFlush waits until the thread has dropped what it held,
    // passes the flush end downstream and accepts samples again.
    void BeginFlush();
    void EndFlush();
    // Queued behind the samples before them; the pending batch goes first.
    void EOS();
    void NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
    // Sends a partial batch now.
    void SendAnyway();

    HRESULT Receive(IMediaSample* pSample);
    HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed);

    // Clears a sticky failure once everything queued before has been
    // handled.
    void Reset();
    // Nothing queued, nothing batched and the thread (if any) waiting.
    BOOL IsIdle();
    // Set whenever the thread takes an entry off the queue.
    void SetPopEvent(HANDLE hEvent);

    // The largest batch size accepted.
    static constexpr LONG kMaxBatchSize = 4096;

    // Samples accepted and not yet delivered or dropped. Readable from any
    // thread without the lock (a starvation check polls it).
    LONG GetQueueCount() const { return m_lQueued; }
    BOOL IsQueued() const { return m_hThread != nullptr; }

protected:
    enum class EntryKind { Sample, EndOfStream, NewSegment, Reset };
    struct Entry {
        EntryKind kind;
        IMediaSample* pSample;
        REFERENCE_TIME tStart;
        REFERENCE_TIME tStop;
        double dRate;
    };

    static DWORD WINAPI InitialThreadProc(LPVOID pv);
    DWORD ThreadProc();
    // Releases every queued and batched sample. Call with the lock held.
    void FreeSamples() VORN_REQUIRES(this);
    // Wakes the thread only when it waits (or is about to: it sets
    // m_bWaiting under the lock before it lets go of it to wait). A thread
    // that runs looks at the queue under the lock before it waits again, so
    // it sees what was added; the producer saves a system call per sample.
    // Call with the lock held.
    void NotifyThread() VORN_REQUIRES(this) {
        if (m_bWaiting) m_evWork.Set();
    }
    // Sends the batch downstream and releases it; the result becomes the
    // sticky one when it is not S_OK. Direct mode: with the lock held.
    HRESULT SendBatch(IMediaSample** ppSamples, LONG nSamples);

    IPin* m_pPin;
    IMemInputPin* m_pInputPin;
    BOOL m_bBatchExact;
    LONG m_lBatchSize;
    std::deque<Entry> m_Entries VORN_GUARDED_BY(this);
    IMediaSample** m_ppSamples VORN_PT_GUARDED_BY(this);
    LONG m_nBatched VORN_GUARDED_BY(this);
    // The batch being delivered by the thread, moved out of m_ppSamples so
    // that a flush during the delivery cannot release it twice. The thread's
    // own: filled under the lock, delivered without it.
    IMediaSample** m_ppDeliver;
    CAMEvent m_evWork;
    // Manual-reset: set once the thread has handled a flush or a Reset.
    CAMEvent m_evFlushComplete;
    CAMEvent m_evReset;
    HANDLE m_hThread;
    HANDLE m_hEventPop VORN_GUARDED_BY(this);
    BOOL m_bFlushing VORN_GUARDED_BY(this);
    BOOL m_bFlushed VORN_GUARDED_BY(this);
    bool m_bFlushingOpt;
    // Whether the current flush was passed downstream (bFlushingOpt).
    BOOL m_bFlushPassedDown VORN_GUARDED_BY(this);
    BOOL m_bTerminate VORN_GUARDED_BY(this);
    BOOL m_bSendAnyway VORN_GUARDED_BY(this);
    // True while the thread waits for work (IsIdle).
    BOOL m_bWaiting VORN_GUARDED_BY(this);
    HRESULT m_hr VORN_GUARDED_BY(this);
    std::atomic<LONG> m_lQueued;
};
