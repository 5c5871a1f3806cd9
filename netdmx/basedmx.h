// CBaseDmx: the framework of the demultiplexer. One pulled input pin (pin 0,
// CBaseDmxInputPin) and up to m_cMaxOutputs output pins (pin i + 1 is output
// i, CBaseDmxOutputPin) whose number the derived filter decides while the
// input connects. Every pin event becomes a virtual operation of the filter
// that takes the pin number, so a concrete demultiplexer overrides only
// those.
//
// The pull starts at Pause from Stopped for a stored file (m_bPullOnPause)
// and at Run for a live reader, and stops at Stop. Each connected output
// delivers through a COutputQueue thread of its own, created when the pin
// becomes active and deleted when it becomes inactive; the pull thread only
// hands samples to the queues.
//
// Threads: graph and application threads change the state and connect pins
// under m_csFilter; the pull thread enters through the input pin's Receive
// and EndOfStream (under m_csStreaming), the flush calls and SetStarvation;
// one queue thread per connected output calls downstream.
//
// Lock order: m_csFilter -> the pull pin's m_AccessLock -> its
// m_csReaderFlush, and m_csFilter -> m_csStreaming -> m_csPins. The pull
// thread takes m_csStreaming and m_csPins but never m_csFilter, because Stop
// waits for it while holding m_csFilter.
#pragma once

#include <atomic>

#include "streams.h"

class CBaseDmxInputPin;
class CBaseDmxOutputPin;
struct IStreamingAsyncReader;

class CBaseDmx : public CBaseFilter {
    friend class CBaseDmxInputPin;
    friend class CBaseDmxOutputPin;

public:
    CBaseDmx(REFCLSID clsid, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, int cMaxOutputs);
    ~CBaseDmx() override;

    int GetPinCount() override;
    // Creates the input pin and output pins on first request; no reference
    // is added.
    CBasePin* GetPin(int n) override;

    // A failure that ends the pull thread's run (a read, a delivery, the
    // live read window running out) is never silent: the graph is told
    // with EC_ERRORABORT (see NotifyStreamError) and then every output gets
    // its end of stream, so renderers finish and an application waiting
    // for the stream learns why it stopped. A failure caused by Stop, a
    // pause of the pull or a flush (the reader answers those with a failed
    // read), or by a downstream filter that was stopped first (its pin's
    // VFW_E_WRONG_STATE, its allocator's VFW_E_NOT_COMMITTED), is no error
    // of the stream and is returned quietly. Returns hr.
    HRESULT OnError(HRESULT hr) override;
    // EC_ERRORABORT with hr, at most once from one start of streaming to the
    // next: a failure the filter reports where it happens (a recording that
    // cannot be written) is not reported again when it ends the pull.
    void NotifyStreamError(HRESULT hr);

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

    virtual HRESULT OnStartStreaming();
    virtual HRESULT OnStopStreaming();
    virtual HRESULT CheckMediaType(int pin, const CMediaType* pmt);
    virtual HRESULT SetMediaType(int pin, const CMediaType* pmt);
    virtual HRESULT GetMediaType(int pin, int position, CMediaType* pmt);
    virtual HRESULT DecideBufferSize(int pin, IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps);
    // An allocator that output pin `pin` offers downstream before the usual
    // choice (downstream's own, then a memory allocator); it is used only
    // when DecideBufferSize grants its samples neither alignment nor prefix
    // and downstream takes it. This class offers none (E_NOTIMPL).
    virtual HRESULT CreateOutputAllocator(int pin, IMemAllocator** ppAlloc);
    virtual HRESULT CheckConnect(int pin, IPin* pPeer);
    virtual HRESULT CompleteConnect(int pin, IPin* pPeer);
    virtual HRESULT BreakConnect(int pin);
    virtual HRESULT Receive(int pin, IMediaSample* pSample);
    // A filter that parses the pulled bytes in memory of its own may have a
    // stored stream read straight into it (see CPullPin::GetReadTarget):
    // ReadsInPlace TRUE, GetReadTarget the place for the next cb bytes,
    // ReceiveRead those bytes in place of a Receive. This class takes
    // samples (FALSE, NULL, E_NOTIMPL).
    virtual BOOL ReadsInPlace(int pin);
    virtual BYTE* GetReadTarget(int pin, LONG cb);
    virtual HRESULT ReceiveRead(int pin, LONG cb);
    virtual HRESULT EndOfStream(int pin);
    // Every output's SendPending; the first failure. On the pull thread
    // under m_csStreaming, at the end of each call into the filter.
    HRESULT SendPendingSamples();
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT EndFlush(int pin);
    virtual HRESULT BeginFlush(int pin);
    virtual int GetPinDirection(int n);
    // E_FAIL once m_cMaxOutputs outputs exist. The pin object is made by the
    // next GetPin of its number.
    virtual HRESULT AddOutputPin();
    // Disconnects (through the graph) and drops every output pin. A dropped
    // pin that someone still holds is detached: it no longer reaches this
    // filter (its calls fail) but keeps the filter alive until released.
    virtual HRESULT RemoveOutputPins();
    virtual CBaseDmxInputPin* GetInputPin();
    // The upstream reader with a reference for the caller; NULL when the
    // input is not connected to one.
    virtual IAsyncReader* GetUpstreamReader();
    virtual int GetOutputPinCount();
    virtual CBaseDmxOutputPin* GetOutputPin(int i);
    // One EC_STARVATION per starvation (see the source for the rule).
    // Called on the pull thread.
    virtual BOOL SetStarvation(BOOL bStarving);
    virtual BOOL IsStarving();
    // Where a live pull starts: S_OK with the byte position of a stream
    // header in *pHeaderPos, S_FALSE when the available data holds none, a
    // failure otherwise. Called on the graph thread inside Run before the
    // pull thread exists. This class finds none (E_NOTIMPL).
    virtual HRESULT FindLiveSyncPoint(IStreamingAsyncReader* pReader, LONGLONG* pHeaderPos, LONGLONG* pTime);

    BOOL PullsOnPause() const { return m_bPullOnPause; }
    REFERENCE_TIME GetAutoLiveTolerance() const { return m_rtAutoLiveTolerance; }
    void SetAutoLiveTolerance(REFERENCE_TIME rt) { m_rtAutoLiveTolerance = rt; }

protected:
    // Held by the input pin's Receive and EndOfStream around the call into
    // the filter, and by an output pin's Inactive around the deletion of its
    // queue, so that no delivery runs into a queue being deleted. After
    // m_csFilter, before m_csPins.
    CCritSec m_csStreaming;
    // The base filter's state lock and the lock of every pin: state changes,
    // connections, the pin table's changes. Outermost.
    CCritSec m_csFilter;
    // Guards the pin table (m_pInputPin, m_cOutputs, m_ppOutputs) for reads
    // and the lazy creation of pins. Innermost: nothing is called out while
    // it is held.
    CCritSec m_csPins;

    CBaseDmxInputPin* m_pInputPin VORN_GUARDED_BY(m_csPins);
    int m_cOutputs VORN_GUARDED_BY(m_csPins);
    const int m_cMaxOutputs;
    // The table itself lives as long as the filter; its entries are guarded.
    CBaseDmxOutputPin** m_ppOutputs VORN_PT_GUARDED_BY(m_csPins);
    // Written while the input connects (under m_csFilter); read by the state
    // changes and, without a lock, by GetState.
    std::atomic<BOOL> m_bPullOnPause;
    // Written and read without a lock; only zero or non-zero matters.
    std::atomic<REFERENCE_TIME> m_rtAutoLiveTolerance;
    // Written by the pull thread (SetStarvation), by GetState and by the
    // start of streaming.
    std::atomic<BOOL> m_bStarving;
    // Set by Stop before the outputs go inactive (their decommitted
    // allocators then fail the pull's deliveries), cleared when streaming
    // starts again; read by the pull thread in OnError.
    std::atomic<BOOL> m_bStopping;
    // Whether this run's stream error has been reported; cleared when
    // streaming starts.
    std::atomic<BOOL> m_bErrorReported;
};
