// CBaseOutputPin: an output pin that delivers samples to a downstream
// IMemInputPin. At connection it decides the allocator: the downstream
// pin's own first (GetAllocator), sized by DecideBufferSize and announced
// with NotifyAllocator; if any of that fails, one of this pin's
// (InitAllocator) the same way. Active commits the allocator, Inactive
// decommits it, which wakes and fails any GetDeliveryBuffer waiting for a
// free buffer.
//
// The abort operations are the filter's rule on the pin's own two values;
// an own abort collected by OnError is reported through the filter's
// NotifyGraphOnError.
#pragma once

#include "platform/dshow/base/basepin.h"

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    ~CBaseOutputPin() override;

    HRESULT CompleteConnect(IPin* pReceivePin) override;
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc);
    // A buffer from the connection's allocator (blocks while all are in
    // use); E_NOINTERFACE when there is no allocator.
    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                      DWORD dwFlags);
    // IMemInputPin::Receive of the connected pin; VFW_E_NOT_CONNECTED.
    virtual HRESULT Deliver(IMediaSample* pSample);
    // A memory allocator of this component.
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);
    // Also takes the peer's IMemInputPin, which the connection needs.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    // Upstream does not send end of stream or flushes to an output pin.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;

    // To the connected pin; VFW_E_NOT_CONNECTED when there is none.
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    virtual HRESULT SetAbortedByDownstream(HRESULT hr);
    virtual HRESULT SetAbortedByThisFilter(HRESULT hr);
    virtual HRESULT OnError(HRESULT hr);

protected:
    IMemAllocator* m_pAllocator;
    IMemInputPin* m_pInputPin;
    HRESULT m_hrAbortedByDownstream;
    HRESULT m_hrAbortedByThisFilter;
};
