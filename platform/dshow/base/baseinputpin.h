// CBaseInputPin: an input pin that receives samples through IMemInputPin.
// Receive checks the streaming state in the documented order (connected,
// filter not stopped, not flushing, no run-time error), collects the
// sample's properties into m_SampleProps and checks a media type change
// carried by the sample; the derived class does the rest after it.
//
// Locking: m_pLock (the filter lock) guards the allocator and the flush
// flag's writers; Receive runs on the upstream streaming thread without it.
#pragma once

#include <atomic>

#include "platform/dshow/base/basepin.h"

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin
    // A memory allocator of this component, created on first use.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // CheckStreaming's result when it is not S_OK (S_FALSE while flushing,
    // without touching m_SampleProps); VFW_E_INVALIDMEDIATYPE, a run-time
    // error, end of stream and EC_ERRORABORT when the sample carries a type
    // that CheckMediaType refuses; otherwise S_OK.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    // Receive for each sample until one does not return S_OK.
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    // S_OK when some connected output pin of the filter leads to a pin that
    // can block (or the filter has no connected output), else S_FALSE.
    STDMETHODIMP ReceiveCanBlock() override;

    // IPin
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // IQualityControl: quality messages are not for input pins.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    // Passes a quality message upstream (to the sink set with SetSink, else
    // to the connected output pin).
    HRESULT PassNotify(Quality& q);

    HRESULT BreakConnect() override;
    // Clears the run-time error and the flush flag and decommits the
    // allocator (VFW_E_NO_ALLOCATOR without one).
    HRESULT Inactive() override;

    // S_OK when a sample may be processed; otherwise VFW_E_NOT_CONNECTED,
    // VFW_E_WRONG_STATE (stopped), S_FALSE (flushing) or VFW_E_RUNTIME_ERROR,
    // checked in that order.
    virtual HRESULT CheckStreaming();

    BOOL IsReadOnly() const { return m_bReadOnly; }
    BOOL IsFlushing() const { return m_bFlushing; }
    AM_SAMPLE2_PROPERTIES* SampleProps() { return &m_SampleProps; }

protected:
    IMemAllocator* m_pAllocator;
    BYTE m_bReadOnly;
    // Written under m_pLock by the flush calls, read by the streaming thread.
    std::atomic<BOOL> m_bFlushing;
    // The properties of the last sample that passed the state checks. Its
    // pMediaType points into that sample (or m_pSampleType) and is valid
    // during the Receive call only.
    AM_SAMPLE2_PROPERTIES m_SampleProps;

private:
    // A type change read through IMediaSample (samples without
    // IMediaSample2), owned until the next Receive.
    AM_MEDIA_TYPE* m_pSampleType;
};
