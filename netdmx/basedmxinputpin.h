// The demultiplexer's input pin, "Input 01": an input pin whose data is
// pulled from the upstream IAsyncReader by its own reader thread (the
// CPullPin half) rather than pushed to it.
//
// CBaseDmxInputPullPin ties the pull half to its filter. CBaseDmxInputPin
// joins it with the base input pin: the reader thread's Receive,
// EndOfStream, BeginFlush and EndFlush are the pin's own IMemInputPin and
// IPin methods, so one method serves the graph and the reader thread. The
// pin's references are its filter's.
//
// The filter starts and stops the pull itself (StartPulling at Pause for a
// stored file or at Run for a live reader, StopPulling at Stop); the pin's
// Active and Inactive do nothing.
#pragma once

#include <atomic>

#include "netdmx/pullpin.h"
#include "streams.h"

class CBaseDmx;

class CBaseDmxInputPullPin : public CPullPin {
public:
    explicit CBaseDmxInputPullPin(CBaseDmx* pDmx) : m_pDmx(pDmx) {}

    // The filter's SetStarvation.
    BOOL ReportStarvation(BOOL bStarving) override;

protected:
    CBaseDmx* const m_pDmx;
};

class CBaseDmxInputPin : public CBaseInputPin, public CBaseDmxInputPullPin {
public:
    CBaseDmxInputPin(CBaseDmx* pDmx, HRESULT* phr);
    ~CBaseDmxInputPin() override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    // Connects the pull half to the peer's IAsyncReader: a peer without one
    // is refused with the QueryInterface failure.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    // Under the filter's m_csStreaming.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    // The pull's in-place reads, the filter's of the same names; ReceiveRead
    // checks the pin's state as Receive does.
    BOOL ReadsInPlace() override;
    BYTE* GetReadTarget(LONG cb) override;
    HRESULT ReceiveRead(LONG cb) override;
    // Once per StartPulling; VFW_E_WRONG_STATE while the filter is stopped.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    HRESULT OnError(HRESULT hr) override;

    HRESULT StartPulling();
    HRESULT StopPulling();
    BOOL IsEndOfStreamMarked() const { return m_bEndOfStream.load(); }
    // TRUE when it set the read range for a live reader: at the stream
    // header the filter finds near the live edge, else at the end of the
    // available data.
    BOOL SeekToLiveIfStreaming();

private:
    // The end of a call into the filter: the samples it made go to the
    // output queues; hr, or the failure to hand them over.
    HRESULT SendPending(HRESULT hr);

    // Cleared by StartPulling on a graph thread, set by the first
    // EndOfStream after it on the reader thread.
    std::atomic<BOOL> m_bEndOfStream;
};
