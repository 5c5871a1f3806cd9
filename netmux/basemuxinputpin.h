// CBaseMuxInputPin: one elementary stream into the multiplexer. It gives
// every sample a start and a stop time (its own, or a running expected time
// advanced by the format's bit rate), makes audio samples sync points, runs
// the H.264 parameter-set capture, and hands the sample to the filter, which
// queues it in this pin's queue. Connection, type and flush decisions are the
// filter's, asked with this pin's number.
#pragma once

#include "netmux/paramsetcapture.h"
#include "netmux/samplequeue.h"
#include "streams.h"

class CBaseMux;

class CBaseMuxInputPin : public CBaseInputPin {
public:
    CBaseMuxInputPin(HRESULT* phr, CBaseMux* pMux, int nInput, LPCWSTR pName);
    ~CBaseMuxInputPin() override;

    virtual BOOL IsEndOfStream();
    virtual void SetStreamNumber(int nStream);
    virtual int GetStreamNumber();

    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;

    // Called by the filter under its queue lock.
    HRESULT QueueSample(IMediaSample* pSample, LONG cbSyncNode, LONG cbOtherNode);

    // The connection type; changes only while the filter is stopped.
    const CMediaType& CurrentMediaType() const { return m_mt; }
    // cbBuffer of the allocator this connection uses, or 0 when it cannot
    // tell.
    LONG AllocatorBufferSize();
    const CParamSetCapture* ParameterSetCapture() const { return m_pCapture; }
    CSampleQueue* Queue() { return &m_Queue; }

    CSampleQueue m_Queue;
    CBaseMux* const m_pMux;

protected:
    // The stop time of a sample from the connection format's bit rate, or
    // rtGivenStop when the format has none.
    REFERENCE_TIME StopFromBitRate(REFERENCE_TIME rtStart, REFERENCE_TIME rtGivenStop, LONG lActual);

    // Written under m_csReceive (Receive, EndOfStream) and by Active, which
    // runs with the streaming threads shut out.
    BOOL m_bEndOfStream;
    const int m_nInput;
    // Written by the filter when streaming starts, read by its worker.
    int m_nStream;
    REFERENCE_TIME m_rtExpected;
    CParamSetCapture* m_pCapture;
};
