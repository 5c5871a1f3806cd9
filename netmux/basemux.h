// CBaseMux: the framework of the multiplexer filter. Up to 16 input pins,
// each with its own CSampleQueue, and one output pin. A worker thread takes
// the queued samples one at a time in order of their start times across the
// inputs (ties: the lower input) and hands each to WriteSample, which the
// derived filter turns into packets on the output pin.
//
// A sample is taken only when every connected input holds one, so that no
// later sample of a slower input can come out of order; at the end of a
// stored stream the queues are drained in the same order regardless.
// Upstream threads are held back while every connected input holds data and
// the queued span reaches m_rtMaxQueueDuration (the room rule); an input with
// an empty queue lifts the limit for the others.
//
// Threads: graph threads change the state and connect pins; one upstream
// thread per connected input delivers samples (one at a time, under
// m_csReceive); the worker drains the queues; application threads may write
// packets of their own through the derived class.
//
// Stopping: before Stop takes the receive lock it releases producers that
// wait for room, ends a paced write and fails a write blocked on the output
// allocator; it then deactivates the pins under the receive and packet
// locks, so that no write meets a released output sample and Stop waits out
// neither a pacing interval nor a producer at the queue limit.
//
// Lock order: m_csFilter -> m_csReceive -> the derived class's packet lock
// (PacketLock) -> m_csPins -> a queue's own lock, and m_csReceive ->
// m_csQueues -> m_csPins -> a queue's own lock. The packet lock and
// m_csQueues are never held together. The worker takes neither m_csFilter
// nor m_csReceive, since Stop waits for it while holding both.
#pragma once

#include <atomic>

#include "filtercommon/camthread.h"
#include "netmux/samplequeue.h"
#include "streams.h"

class CBaseMuxInputPin;
class CBaseMuxOutputPin;
class CMuxPosPassThru;

class CBaseMux : public CBaseFilter, public CAMThread {
    friend class CBaseMuxInputPin;
    friend class CBaseMuxOutputPin;

public:
    // Worker requests.
    enum : DWORD {
        RequestStart = 1,
        RequestStop = 3,
        RequestExit = 4,
    };

    explicit CBaseMux(LPUNKNOWN pUnk);
    ~CBaseMux() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    // Creates input and output pins on first use.
    CBasePin* GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;

    virtual HRESULT OnStartStreaming();
    virtual HRESULT OnStopStreaming();
    virtual HRESULT CheckMediaType(int pin, const CMediaType* pmt);
    virtual HRESULT SetMediaType(int pin, const CMediaType* pmt);
    virtual HRESULT GetMediaType(int pin, int position, CMediaType* pmt);
    virtual HRESULT DecideBufferSize(int pin, IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps);
    virtual HRESULT CheckConnect(int pin, IPin* pPeer);
    // Connecting the last unconnected input adds a new one (up to 16).
    virtual HRESULT CompleteConnect(int pin, IPin* pReceivePin);
    virtual HRESULT BreakConnect(int pin);
    // Registers input 0's media times with the seeking pass-through; queues
    // nothing.
    virtual HRESULT OnReceive(int pin, IMediaSample* pSample);
    // Called by an input once per activation, with m_csReceive held.
    virtual HRESULT EndOfStream(int pin);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT GetSeekingInterface(REFIID riid, void** ppv);
    virtual HRESULT EndFlush(int pin);
    virtual int GetPinDirection(int pin);
    virtual HRESULT WriteOutput(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop);
    virtual int GetInputPinCount();
    virtual CBaseMuxInputPin* GetInputPin(int i);
    virtual CBaseMuxOutputPin* GetOutputPin();
    // Writes one node taken from the queues; the caller then deletes the
    // node or gives it back to its queue (CSampleQueue::Recycle).
    // S_FALSE drops the node without ending the pass.
    virtual HRESULT WriteSample(CSampleQueueNode* pNode);
    // Whether to drop queued video groups before the next sample is queued.
    virtual BOOL ShouldPrune();

    // Queues a sample on an input, first waiting for room.
    HRESULT QueueSample(int pin, IMediaSample* pSample, LONG cbSyncNode, LONG cbOtherNode);

    // The input pin object of slot i, without creating it; NULL when absent.
    CBaseMuxInputPin* ExistingInputPin(int i);
    BOOL IsInputConnected(int i);

    BOOL IsLiveSource() const { return m_bLiveSource.load(); }
    void SetLiveSource(BOOL bLive) { m_bLiveSource = bLive ? TRUE : FALSE; }
    REFERENCE_TIME GetMaxQueueDuration();
    void SetMaxQueueDuration(REFERENCE_TIME rt);

protected:
    // The lock under which the derived class writes to the output pin; the
    // state changes hold it while they activate and deactivate the pins, so
    // that no write meets a released output sample. NULL: the filter writes
    // nothing itself.
    virtual CCritSec* PacketLock() { return nullptr; }

    DWORD ThreadProc() override;
    // Starts the worker unless it runs already; FALSE when no thread could
    // be created. Never called from a constructor: a worker started there
    // runs while a derived class is still being built (its calls through
    // the object would race with the construction). CreateInstance calls it
    // on the finished object, and Pause from Stopped for a filter built
    // another way (a derived class constructed directly).
    BOOL StartWorker();
    // Sends the exit request and waits for the worker; safe to call twice.
    // Derived destructors call it before their own members go away.
    void EndWorker();

    struct QueueScan {
        int connected = 0;
        int nonEmpty = 0;
        int chosen = 0;
        REFERENCE_TIME span = 0;
    };
    // With m_csQueues held.
    QueueScan ScanQueues() VORN_REQUIRES(m_csQueues);
    BOOL HasRoom(const QueueScan& scan) const VORN_REQUIRES(m_csQueues);
    CSampleQueueNode* GetNextSample(BOOL bForce);
    HRESULT DeliverQueued(BOOL bForce);
    void WaitForQueueRoom();
    void PruneQueue();
    void FlushQueues();
    void WorkerLoop();
    // Inactive on every connected pin, whatever the filter's state.
    void DeactivatePins();
    // The pass-through once created; it lives as long as the filter, so the
    // pointer may be used outside m_csPins.
    CMuxPosPassThru* PositionPassThru();

    CMuxPosPassThru* m_pPosition VORN_GUARDED_BY(m_csPins);
    // Receive lock: held by the inputs for the whole of Receive and
    // EndOfStream, and by Pause and Stop inside m_csFilter. Serialises the
    // upstream threads; a producer that waits for room keeps it while it
    // waits. After m_csFilter, before the packet lock and m_csQueues.
    CCritSec m_csReceive;
    // The filter lock of CBaseFilter and of every pin: state, connections.
    // Outermost.
    CCritSec m_csFilter;
    // Pin-list lock: m_nInputs, m_ppInputs, m_pOutput, m_pPosition. Taken
    // only for look-ups and creation, after every other lock of the filter
    // except the queues' own; nothing is called out while it is held.
    CCritSec m_csPins;
    int m_nInputs VORN_GUARDED_BY(m_csPins);
    const int m_nMaxInputs;
    CBaseMuxInputPin** m_ppInputs VORN_GUARDED_BY(m_csPins);
    CBaseMuxOutputPin* m_pOutput VORN_GUARDED_BY(m_csPins);
    std::atomic<BOOL> m_bLiveSource;
    // Guarded by m_csQueues.
    REFERENCE_TIME m_rtMaxQueueDuration VORN_GUARDED_BY(m_csQueues);
    // Auto-reset: wakes the worker. Set after a QueueSample only while the
    // worker is not draining (m_bWorkerDraining clear). A producer counts
    // its sample in m_nSamplesQueued before it reads the flag, and the
    // worker reads the count after it clears the flag (both sequentially
    // consistent), so a sample whose wake was skipped is always seen there
    // and the wake given then.
    CAMEvent m_evSampleQueued;
    std::atomic<BOOL> m_bWorkerDraining;
    std::atomic<LONG> m_nSamplesQueued;
    // Manual-reset: producers waiting for room wait on it; one set releases
    // them all.
    CAMEvent m_evQueueRoom;
    // Manual-reset: set while Stop is on its way, so that no producer starts
    // a wait for room, a paced write ends its wait and no drain takes
    // another node. Set and reset under m_csQueues, where producers test it
    // before they wait.
    CAMEvent m_evStopping;
    // Queue lock: every scan of the queues, queueing, taking and pruning.
    // After m_csReceive; before m_csPins and each queue's own lock.
    CCritSec m_csQueues;
};
