/*
 * Implements the sending side of a memory-transport connection. CheckConnect takes the peer's
 * IMemInputPin, CompleteConnect runs DecideAllocator to fix m_pAllocator, and GetDeliveryBuffer
 * and Deliver then move samples through that allocator and that peer. Active and Inactive commit
 * and decommit the allocator, BreakConnect decommits it and drops both references, and the
 * Deliver* calls forward stream control to m_Connected. Abort codes are kept in two fields written
 * with interlocked exchanges and gathered by OnError.
 */
#include "platform/dshow/base/baseoutputpin.h"

#include "platform/dshow/base/memallocator.h"

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT),
      m_pAllocator(nullptr),
      m_pInputPin(nullptr),
      m_hrAbortedByDownstream(0),
      m_hrAbortedByThisFilter(0) {}

CBaseOutputPin::~CBaseOutputPin() {
    // Releases whatever references BreakConnect has not already dropped.
    if (m_pAllocator) m_pAllocator->Release();
    if (m_pInputPin) m_pInputPin->Release();
}

// m_pInputPin was set by CheckConnect, which the connection sequence runs before CompleteConnect.
HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    CheckPointer(ppAlloc, E_POINTER);
    *ppAlloc = nullptr;
    CheckPointer(pPin, E_POINTER);

    // Whatever the downstream pin answers, prop is all zero or filled in.
    ALLOCATOR_PROPERTIES prop = {};
    pPin->GetAllocatorRequirements(&prop);
    // A pin that states no alignment leaves 0, which becomes 1 before DecideBufferSize sees it.
    if (prop.cbAlign == 0) prop.cbAlign = 1;

    // Sizes the allocator that hr and *ppAlloc came with and hands it
    // downstream; S_OK when both take, else *ppAlloc is released.
    auto agree = [&](HRESULT hr) -> HRESULT {
        // A success with a null allocator counts as failure: hr has succeeded, so the function
        // returns E_FAIL and the pin's own allocator is tried next.
        if (SUCCEEDED(hr) && *ppAlloc) {
            hr = DecideBufferSize(*ppAlloc, &prop);
            if (SUCCEEDED(hr)) {
                hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
                if (SUCCEEDED(hr)) return S_OK;
            }
        }
        if (*ppAlloc) {
            (*ppAlloc)->Release();
            *ppAlloc = nullptr;
        }
        return FAILED(hr) ? hr : E_FAIL;
    };
    // The downstream pin's allocator is preferred; its failure code is dropped, and the caller
    // sees only the result of the second attempt.
    if (agree(pPin->GetAllocator(ppAlloc)) == S_OK) return S_OK;
    // The properties may have been changed by the first DecideBufferSize;
    // they are passed on as they are.
    return agree(InitAllocator(ppAlloc));
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                          DWORD dwFlags) {
    CheckPointer(ppSample, E_POINTER);
    // Copied to a local so the null check and GetBuffer use the same pointer; before a connection
    // the result is E_NOINTERFACE with *ppSample null.
    IMemAllocator* pAlloc = m_pAllocator;
    if (!pAlloc) {
        *ppSample = nullptr;
        return E_NOINTERFACE;
    }
    return pAlloc->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
    IMemInputPin* pInputPin = m_pInputPin;
    if (!pInputPin) return VFW_E_NOT_CONNECTED;
    return pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) { return CreateMemoryAllocator(ppAlloc); }

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    // Drops any IMemInputPin from an earlier attempt, since AgreeMediaType may run CheckConnect
    // once per candidate type.
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
    // A peer without IMemInputPin fails the connection, and m_pInputPin is left null.
    if (FAILED(hr)) {
        m_pInputPin = nullptr;
        return hr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
    if (m_pAllocator) {
        HRESULT hr = m_pAllocator->Decommit();
        // On a failed Decommit nothing is released, so DisconnectInternal keeps the connection.
        if (FAILED(hr)) return hr;
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::Active() {
    // Without a connection there is no allocator, so the pin cannot go active.
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
    m_bRunTimeError = FALSE;
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }

STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }

STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    // Each Deliver* call reads m_Connected once, without the lock, and forwards the call to that
    // pin.
    IPin* pConnected = m_Connected;
    if (!pConnected) return VFW_E_NOT_CONNECTED;
    return pConnected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    IPin* pConnected = m_Connected;
    if (!pConnected) return VFW_E_NOT_CONNECTED;
    return pConnected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    IPin* pConnected = m_Connected;
    if (!pConnected) return VFW_E_NOT_CONNECTED;
    return pConnected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    IPin* pConnected = m_Connected;
    if (!pConnected) return VFW_E_NOT_CONNECTED;
    return pConnected->NewSegment(tStart, tStop, dRate);
}

HRESULT CBaseOutputPin::SetAbortedByDownstream(HRESULT hr) {
    InterlockedExchange(&m_hrAbortedByDownstream, hr);
    // Any non-zero code records an abort. For example, S_FALSE (1) is stored and the call returns
    // E_ABORTED_BY_DOWNSTREAM_FILTER, while 0 clears the field and returns S_OK.
    return hr != 0 ? E_ABORTED_BY_DOWNSTREAM_FILTER : S_OK;
}

HRESULT CBaseOutputPin::SetAbortedByThisFilter(HRESULT hr) {
    InterlockedExchange(&m_hrAbortedByThisFilter, hr);
    return hr != 0 ? E_ABORTED_BY_THIS_FILTER : S_OK;
}

HRESULT CBaseOutputPin::OnError(HRESULT hr) {
    BOOL bOwn;
    HRESULT hrCollected = CollectAbort(&m_hrAbortedByDownstream, &m_hrAbortedByThisFilter, &bOwn);
    // A zero from CollectAbort returns the caller's hr unchanged; otherwise the collected code
    // replaces it.
    if (hrCollected == 0) return hr;
    // The graph is told only when bOwn is set and the pin belongs to a filter.
    if (bOwn && m_pFilter) {
        // Written whatever the component's trace flags say.
        OutputDebugStringA("\nCBaseOutputPin::OnError - calling NotifyGraphOnError");
        m_pFilter->NotifyGraphOnError(hrCollected);
    }
    return hrCollected;
}
