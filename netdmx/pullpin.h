// CPullPin: the reading half of the demultiplexer's input pin. A worker
// thread reads the upstream IAsyncReader into media samples and hands each
// to Receive; the end of the data becomes EndOfStream.
//
// Three reading loops: the file loop queues reads with Request (two in flight
// when the allocator has more than one buffer) and treats
// HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) as the end of the data; the in-place
// file loop, for an owner that offers memory of its own (GetReadTarget),
// reads with SyncRead straight into that memory, pieces of the allocator's
// buffer size, and hands over only the count (ReceiveRead), so the bytes are
// not copied out of a sample; the live loop, used when the reader also
// offers IStreamingAsyncReader, reads what has arrived with ReadData in
// slices of 100 ms, reports starvation between slices, and gives up after
// 15 s of silence.
//
// Positions are byte offsets times 10^7, the units of the reader's sample
// times. The file loop reads asynchronously, the in-place loop with
// SyncRead.
//
// Threads: graph threads start, pause and stop the worker through
// StartThread, PauseThread and StopThread, which hold m_AccessLock and wait
// for the reply. The worker notices a request only between reads, so those
// calls first open a reader flush, which makes a pending read return.
//
// Lock order: m_AccessLock -> m_csReaderFlush. The worker takes
// m_csReaderFlush only, never m_AccessLock.
#pragma once

#include <atomic>

#include "filtercommon/camthread.h"
#include "streams.h"

struct IStreamingAsyncReader;

class CPullPin : public CAMThread {
public:
    enum ThreadMsg : DWORD { TM_Pause = 0, TM_Start = 1, TM_Exit = 2 };

    CPullPin();
    ~CPullPin() override;

    // Takes the reader of pUnk and an allocator from it, and reads its
    // length. VFW_E_ALREADY_CONNECTED while connected; the QueryInterface,
    // allocator or Length failure otherwise.
    HRESULT Connect(IUnknown* pUnk, IMemAllocator* pAlloc, BOOL bSync);
    // Stops the worker and lets go of the reader and the allocator.
    HRESULT Disconnect();
    // Without properties: 3 buffers of kFileReadSize bytes, or of
    // DEFAULT_BUFFER_SIZE for a live reader (IStreamingAsyncReader).
    virtual HRESULT DecideAllocator(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps);
    // Sets the range to read; restarts a running worker with a flush. The
    // caller holds the filter lock, which the downstream flush takes: it
    // comes before m_AccessLock.
    HRESULT Seek(REFERENCE_TIME tStart, REFERENCE_TIME tStop);
    REFERENCE_TIME Duration() const { return m_tDuration; }

    // Start and stop the worker. Not virtual: the pin classes that derive
    // from this one have IPin activation operations of the same names.
    HRESULT Active();
    HRESULT Inactive();

    BOOL IsPulling() const { return m_State.load() == TM_Start; }
    // The reader with a reference for the caller, NULL when not connected.
    IAsyncReader* GetReader();
    IMemAllocator* Allocator() const { return m_pAlloc; }

    // Called on the worker with each sample read, and once at the end of the
    // data.
    virtual HRESULT Receive(IMediaSample* pSample) = 0;
    // The in-place file loop, on the worker, for an owner whose
    // ReadsInPlace says so (by default it takes samples). GetReadTarget:
    // where the next cb bytes of a stored stream are to be read, valid until
    // ReceiveRead (nothing else touches that memory meanwhile); NULL without
    // memory. ReceiveRead: the first cb bytes there hold the data that
    // follows what was received before; a read that failed or came back
    // short calls it not at all, so what lies there counts for nothing.
    virtual BOOL ReadsInPlace() { return FALSE; }
    virtual BYTE* GetReadTarget(LONG /*cb*/) { return nullptr; }
    virtual HRESULT ReceiveRead(LONG /*cb*/) { return E_NOTIMPL; }
    // Called on the worker while a live read waits: TRUE after a read timed
    // out with nothing, FALSE when the wait is over. Returns whether the
    // owner now counts itself starving.
    virtual BOOL ReportStarvation(BOOL bStarving) = 0;
    virtual HRESULT EndOfStream() = 0;
    // Turns a read or delivery failure into the result the worker's run
    // ends with.
    virtual HRESULT OnError(HRESULT hr) = 0;
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;

    // How long a live read may keep timing out before the run ends.
    static constexpr DWORD kLiveReadWindowMs = 15000;
    static constexpr LONG kFileReadSize = 4194304;
    static constexpr DWORD kLiveReadSliceMs = 100;

protected:
    DWORD ThreadProc() override;

    HRESULT StartThread();
    HRESULT PauseThread();
    HRESULT StopThread();
    // One flush pair reaches the reader however many callers overlap.
    HRESULT ReaderBeginFlush();
    HRESULT ReaderEndFlush();
    // Collects and releases what a flushed reader still holds.
    void CleanupCancelled();

    // One run of reading, from m_tStart to the smaller of m_tStop and the
    // duration.
    void Process();
    // FALSE: the run ended without reaching the end of the data.
    BOOL ProcessFile(REFERENCE_TIME tStart, REFERENCE_TIME tStop, REFERENCE_TIME tAlignStop, REFERENCE_TIME* ptCurrent,
                     LONG cBuffers);
    // FALSE as ProcessFile's. A read that comes back short (the data ended
    // before the length said) goes through the allocator's sample once, as
    // ProcessFile reads it, since SyncRead does not say how many bytes came.
    BOOL ProcessFileInPlace(REFERENCE_TIME tStart, REFERENCE_TIME tStop, REFERENCE_TIME tAlignStop,
                            REFERENCE_TIME* ptCurrent, LONG cbRead);
    BOOL ProcessLive(IStreamingAsyncReader* pLive, REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                     REFERENCE_TIME tAlignStop, REFERENCE_TIME* ptCurrent);
    HRESULT ReadDataWithRetry(IStreamingAsyncReader* pLive, LONGLONG llPos, LONG lLength, BYTE* pBuffer, LONG* plRead);
    HRESULT QueueSample(REFERENCE_TIME* ptCurrent, REFERENCE_TIME tAlignStop, BOOL bDiscontinuity);
    HRESULT CollectAndDeliver(REFERENCE_TIME tStart, REFERENCE_TIME tStop);
    // Takes the caller's reference to pSample.
    HRESULT DeliverSample(IMediaSample* pSample, REFERENCE_TIME tStart, REFERENCE_TIME tStop);

    // Held from Connect to Disconnect; changed under m_AccessLock.
    IAsyncReader* m_pReader;
    // Range and duration; written under m_AccessLock while the worker is
    // idle, read by the worker during a run.
    REFERENCE_TIME m_tStart;
    REFERENCE_TIME m_tStop;
    REFERENCE_TIME m_tDuration;
    BOOL m_bSync;
    // Open reader flushes; guarded by m_csReaderFlush.
    LONG m_cReaderFlush VORN_GUARDED_BY(m_csReaderFlush);
    // Guards m_cReaderFlush and the reader's flush calls. After
    // m_AccessLock; the worker takes it alone.
    CCritSec m_csReaderFlush;
    // Written under m_AccessLock; read without a lock by GetState.
    std::atomic<ThreadMsg> m_State;
    // From the reader's RequestAllocator; changed under m_AccessLock.
    IMemAllocator* m_pAlloc;
};

// Reports starvation through the pin during one wait for live data: after
// each read time-out the pin is told it starves until it reports that it does
// (then the pin is held), and at the end of the wait a held pin is told the
// starvation ended.
class StarvationGuard {
public:
    StarvationGuard() = default;
    StarvationGuard(const StarvationGuard&) = delete;
    StarvationGuard& operator=(const StarvationGuard&) = delete;

    void OnTimeout(CPullPin* pPin);
    void End();

private:
    CPullPin* m_pHeld = nullptr;
};
