// CBaseDmxOutputPin: output i of the demultiplexer (pin number i + 1),
// "Output 01" to "Output 16". It routes its pin events to the filter with its
// pin number, and delivers through a COutputQueue of its own between Active
// and Inactive.
//
// References. The pin counts its own references, starting at 1: the
// filter's table entry. Every further reference also holds one on the
// filter, so a pin in someone's hands keeps its filter (and so its lock and
// everything its base classes reach through the filter) alive. When the
// filter drops the pin from its table (RemoveOutputPins, destruction) the
// pin is detached first: from then on it never calls into the filter's pin
// operations, which would reach the table entry of another pin, and its
// connection and delivery calls fail with E_UNEXPECTED or
// VFW_E_NOT_CONNECTED. The last release deletes it.
#pragma once

#include <atomic>

#include "streams.h"

class CBaseDmx;

class CBaseDmxOutputPin : public CBaseOutputPin {
public:
    CBaseDmxOutputPin(CBaseDmx* pDmx, int iStream, HRESULT* phr);
    ~CBaseDmxOutputPin() override;

    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
    // Called by the filter, under m_csFilter, when it drops the pin: marks it
    // detached and gives up the table's reference (which holds none on the
    // filter).
    void DetachFromFilter();
    BOOL IsDetached() const { return m_bDetached.load(); }

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
    // The filter's own output allocator first (CreateOutputAllocator), then
    // the usual choice.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                              DWORD dwFlags) override;
    // With a queue and the filter's own allocator, the sample waits in the
    // pin with the others of the same pulled piece until SendPending.
    HRESULT Deliver(IMediaSample* pSample) override;
    // Hands the waiting samples to the queue in one call, so that its thread
    // wakes once per pulled piece instead of once per sample; the queue's
    // result. The input pin calls it at the end of each Receive, ReceiveRead
    // and EndOfStream, and GetDeliveryBuffer before it waits for a free
    // sample (downstream may hold the others until it gets these), so no
    // sample waits here outside those calls.
    HRESULT SendPending();
    HRESULT DeliverEndOfStream() override;
    HRESULT DeliverBeginFlush() override;
    HRESULT DeliverEndFlush() override;
    HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // Quality messages are accepted and ignored.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;

    // Full: the queue (plus the sample being fetched or delivered) holds as
    // many samples as the allocator granted buffers; without a queue, a
    // delivery is in progress. Empty: connected, idle and nothing queued.
    // Read by the pull thread without a lock.
    BOOL IsQueueFull();
    BOOL IsQueueEmpty();

    int StreamIndex() const { return m_iStream; }
    int PinNumber() const { return m_iStream + 1; }

    // The properties granted by the last successful DecideBufferSize.
    ALLOCATOR_PROPERTIES m_AllocProps;
    // The connection uses the filter's own output allocator. Written while
    // the pin connects, under m_csFilter; read by the pull thread.
    std::atomic<BOOL> m_bOwnAllocator;
    // Set each time the pin becomes active; the receive path reads and
    // clears it on the pull thread.
    std::atomic<BOOL> m_bNeedSyncPoint;
    // The stream's type and buffer size from its descriptor; written while
    // the input connects, read while this pin connects, both under
    // m_csFilter.
    CMediaType m_mtStream;
    LONG m_cbStreamBuffer;

private:
    CBaseDmx* const m_pDmx;
    const int m_iStream;
    // Created in Active, deleted in Inactive under the filter's
    // m_csStreaming; the pull thread uses it only inside m_csStreaming.
    COutputQueue* m_pOutputQueue;
    // The samples Deliver keeps for SendPending, each with a reference of
    // its own. Used by the pull thread only, inside m_csStreaming.
    static constexpr LONG kMaxPending = 64;
    IMediaSample* m_apPending[kMaxPending];
    LONG m_cPending;
    std::atomic<BOOL> m_bInGetDeliveryBuffer;
    std::atomic<BOOL> m_bInDeliver;
    std::atomic<BOOL> m_bDetached;
};
