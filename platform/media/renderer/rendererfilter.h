// CRendererFilter: a filter with one input pin and no output that presents
// each sample at its start time on the graph's clock (the stream timer of
// the media file source, which follows the clock and runs on the monotonic
// counter without one). Samples without a time are presented at once; a
// paused renderer holds the streaming thread until it runs or stops.
// End of stream becomes EC_COMPLETE once per run, when the filter runs (an
// end reached while paused is reported when it starts running).
//
// Locking, in lock order:
// 1. m_csFilter: the filter lock (state, connection), shared with the pin.
// 2. The stream timer's own lock (taken with the filter lock held by the
//    state changes; the streaming thread waits on it without the filter lock).
// 3. m_csRender: the streaming lock, held around Present and the derived
//    class's output state; state changes take it after the timer is stopped
//    (which wakes a waiting Receive), never the other way round.
#pragma once

#include <atomic>
#include <memory>

#include "streams.h"
#include "platform/media/source/streamtimer.h"

class CRendererFilter;

class CRendererInputPin : public CBaseInputPin {
public:
    CRendererInputPin(CRendererFilter* pFilter, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    // A renderer may hold a sample until its time.
    STDMETHODIMP ReceiveCanBlock() override { return S_OK; }

private:
    CRendererFilter* m_pRenderer;
};

class CRendererFilter : public CBaseFilter {
    friend class CRendererInputPin;

public:
    CRendererFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);
    ~CRendererFilter() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    LONGLONG SamplesReceived() const { return m_cReceived; }

protected:
    virtual HRESULT CheckInputType(const CMediaType* pmt) = 0;
    // The connection's type, under the filter lock.
    virtual HRESULT OnSetType(const CMediaType& mt) = 0;
    // Leaving Stopped and returning to it, under the filter lock and then
    // m_csRender (the derived class opens and closes its output there).
    virtual HRESULT OnStartStreaming() VORN_REQUIRES(m_csRender) { return S_OK; }
    virtual void OnStopStreaming() VORN_REQUIRES(m_csRender) {}
    // One sample at its time, under m_csRender.
    virtual HRESULT Present(IMediaSample* pSample) VORN_REQUIRES(m_csRender) = 0;
    // How long before its start time a sample is presented (the output's
    // own delay); any thread.
    virtual REFERENCE_TIME PresentationLead() { return 0; }

    CCritSec m_csFilter;  // the filter lock: first in the lock order (see the file comment)
    CCritSec m_csRender;  // the streaming lock: last in the lock order

private:
    HRESULT Render(IMediaSample* pSample);
    HRESULT EndOfInput();
    void BeginFlush();
    void EndFlush() VORN_REQUIRES(m_csFilter);
    // Under m_csFilter.
    void SendCompleteLocked() VORN_REQUIRES(m_csFilter);

    std::unique_ptr<CRendererInputPin> m_pInput;
    CStreamTimer m_timer;
    // Under m_csFilter: the input ended in this run, and EC_COMPLETE went out.
    bool m_bEndOfStream VORN_GUARDED_BY(m_csFilter);
    bool m_bCompleteSent VORN_GUARDED_BY(m_csFilter);
    std::atomic<LONGLONG> m_cReceived;
};
