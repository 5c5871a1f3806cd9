#include "netdmx/basedmxoutputpin.h"

#include <cstdio>
#include <new>

#include "netdmx/basedmx.h"
#include "platform/atl/comptr.h"

namespace {

// "Output %.2d" with the pin number, in a buffer of 16 wide characters.
struct OutputPinName {
    explicit OutputPinName(int pinNumber) {
        char text[32];
        std::snprintf(text, sizeof(text), "Output %.2d", pinNumber);
        int i = 0;
        for (; text[i] && i < 15; i++) name[i] = (WCHAR)(unsigned char)text[i];
        name[i] = 0;
    }
    WCHAR name[16];
};

}  // namespace

CBaseDmxOutputPin::CBaseDmxOutputPin(CBaseDmx* pDmx, int iStream, HRESULT* phr)
    : CBaseOutputPin("Dmx output pin", pDmx, &pDmx->m_csFilter, phr, OutputPinName(iStream + 1).name),
      m_AllocProps(),
      m_bOwnAllocator(FALSE),
      m_bNeedSyncPoint(FALSE),
      m_cbStreamBuffer(0),
      m_pDmx(pDmx),
      m_iStream(iStream),
      m_pOutputQueue(nullptr),
      m_apPending(),
      m_cPending(0),
      m_bInGetDeliveryBuffer(FALSE),
      m_bInDeliver(FALSE),
      m_bDetached(FALSE) {
    // The filter's table entry.
    m_cRef = 1;
}

CBaseDmxOutputPin::~CBaseDmxOutputPin() {
    for (LONG i = 0; i < m_cPending; i++) m_apPending[i]->Release();
    delete m_pOutputQueue;
}

STDMETHODIMP_(ULONG) CBaseDmxOutputPin::NonDelegatingAddRef() {
    const LONG cRef = InterlockedIncrement(&m_cRef);
    m_pDmx->AddRef();
    return (ULONG)cRef;
}

STDMETHODIMP_(ULONG) CBaseDmxOutputPin::NonDelegatingRelease() {
    // Taken before the count drops: once it does, the pin may be gone.
    CBaseDmx* const pDmx = m_pDmx;
    const LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) delete this;
    // Last, since it may destroy the filter, which may own this pin.
    pDmx->Release();
    return (ULONG)cRef;
}

void CBaseDmxOutputPin::DetachFromFilter() {
    m_bDetached = TRUE;
    if (InterlockedDecrement(&m_cRef) == 0) delete this;
}

HRESULT CBaseDmxOutputPin::CheckMediaType(const CMediaType* pmt) {
    if (m_bDetached) return E_UNEXPECTED;
    return m_pDmx->CheckMediaType(PinNumber(), pmt);
}

HRESULT CBaseDmxOutputPin::SetMediaType(const CMediaType* pmt) {
    if (m_bDetached) return E_UNEXPECTED;
    HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_pDmx->SetMediaType(PinNumber(), pmt);
}

HRESULT CBaseDmxOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
    if (m_bDetached) return E_UNEXPECTED;
    return m_pDmx->GetMediaType(PinNumber(), iPosition, pmt);
}

HRESULT CBaseDmxOutputPin::CheckConnect(IPin* pPin) {
    if (m_bDetached) return E_UNEXPECTED;
    HRESULT hr = m_pDmx->CheckConnect(PinNumber(), pPin);
    if (FAILED(hr)) return hr;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CBaseDmxOutputPin::CompleteConnect(IPin* pReceivePin) {
    if (m_bDetached) return E_UNEXPECTED;
    HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr)) return hr;
    return m_pDmx->CompleteConnect(PinNumber(), pReceivePin);
}

HRESULT CBaseDmxOutputPin::BreakConnect() {
    if (!m_bDetached) m_pDmx->BreakConnect(PinNumber());
    return CBaseOutputPin::BreakConnect();
}

HRESULT CBaseDmxOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    if (m_bDetached) return E_UNEXPECTED;
    return m_pDmx->DecideBufferSize(PinNumber(), pAlloc, pProps);
}

HRESULT CBaseDmxOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    CheckPointer(ppAlloc, E_POINTER);
    *ppAlloc = nullptr;
    CheckPointer(pPin, E_POINTER);
    m_bOwnAllocator = FALSE;
    if (m_bDetached) return E_UNEXPECTED;
    CComPtr<IMemAllocator> pOwn;
    if (SUCCEEDED(m_pDmx->CreateOutputAllocator(PinNumber(), &pOwn)) && pOwn) {
        ALLOCATOR_PROPERTIES prop = {};
        pPin->GetAllocatorRequirements(&prop);
        if (prop.cbAlign == 0) prop.cbAlign = 1;
        ALLOCATOR_PROPERTIES actual = {};
        // Its samples point wherever their bytes lie: a downstream that
        // needs them aligned or with a prefix gets buffers of its own.
        if (SUCCEEDED(DecideBufferSize(pOwn, &prop)) && SUCCEEDED(pOwn->GetProperties(&actual)) &&
            actual.cbAlign <= 1 && actual.cbPrefix == 0 && SUCCEEDED(pPin->NotifyAllocator(pOwn, FALSE))) {
            m_bOwnAllocator = TRUE;
            *ppAlloc = pOwn.Detach();
            return S_OK;
        }
    }
    return CBaseOutputPin::DecideAllocator(pPin, ppAlloc);
}

HRESULT CBaseDmxOutputPin::Active() {
    if (m_bDetached) return E_UNEXPECTED;
    if (!m_pOutputQueue && IsConnected()) {
        HRESULT hr = S_OK;
        // Its own thread, one sample per delivery, no automatic mode and no
        // flushing optimisation.
        COutputQueue* pQueue = new (std::nothrow)
            COutputQueue(GetConnected(), &hr, FALSE, TRUE, 1, FALSE, 64, THREAD_PRIORITY_NORMAL, false);
        if (pQueue && FAILED(hr)) {
            delete pQueue;
            return hr;
        }
        // Without a queue the pin delivers on the pull thread.
        m_pOutputQueue = pQueue;
    }
    m_bNeedSyncPoint = TRUE;
    return CBaseOutputPin::Active();
}

HRESULT CBaseDmxOutputPin::Inactive() {
    // Decommitting first fails a GetDeliveryBuffer that the pull thread is
    // waiting in, so that it leaves Receive and lets go of m_csStreaming.
    CBaseOutputPin::Inactive();
    COutputQueue* pQueue;
    {
        CAutoLock lock(&m_pDmx->m_csStreaming);
        pQueue = m_pOutputQueue;
        m_pOutputQueue = nullptr;
    }
    // Ends the queue's thread; what is still queued is released, not
    // delivered.
    delete pQueue;
    return S_OK;
}

HRESULT CBaseDmxOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                             REFERENCE_TIME* pEndTime, DWORD dwFlags) {
    if (m_bDetached) return VFW_E_NOT_CONNECTED;
    m_bInGetDeliveryBuffer = TRUE;
    HRESULT hr;
    if (m_cPending > 0) {
        // Samples wait here only with the filter's own allocator, which
        // answers at once when asked not to wait.
        hr = CBaseOutputPin::GetDeliveryBuffer(ppSample, pStartTime, pEndTime, dwFlags | AM_GBF_NOWAIT);
        if (hr == VFW_E_TIMEOUT && !(dwFlags & AM_GBF_NOWAIT)) {
            SendPending();
            hr = CBaseOutputPin::GetDeliveryBuffer(ppSample, pStartTime, pEndTime, dwFlags);
        }
    } else {
        hr = CBaseOutputPin::GetDeliveryBuffer(ppSample, pStartTime, pEndTime, dwFlags);
    }
    m_bInGetDeliveryBuffer = FALSE;
    return hr;
}

HRESULT CBaseDmxOutputPin::Deliver(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    if (m_bDetached) return VFW_E_NOT_CONNECTED;
    m_bInDeliver = TRUE;
    HRESULT hr;
    if (m_pOutputQueue && m_bOwnAllocator) {
        hr = m_cPending == kMaxPending ? SendPending() : S_OK;
        // Kept until SendPending hands it to the queue, which keeps it until
        // it has delivered or dropped the sample.
        pSample->AddRef();
        m_apPending[m_cPending++] = pSample;
        if (!FAILED(hr)) hr = S_OK;
    } else if (m_pOutputQueue) {
        // The queue keeps this reference until it has delivered or dropped
        // the sample.
        pSample->AddRef();
        hr = m_pOutputQueue->Receive(pSample);
    } else {
        hr = CBaseOutputPin::Deliver(pSample);
    }
    m_bInDeliver = FALSE;
    return hr;
}

HRESULT CBaseDmxOutputPin::SendPending() {
    if (m_cPending == 0) return S_OK;
    const LONG cPending = m_cPending;
    m_cPending = 0;
    if (!m_pOutputQueue) {
        for (LONG i = 0; i < cPending; i++) m_apPending[i]->Release();
        return VFW_E_NOT_CONNECTED;
    }
    m_bInDeliver = TRUE;
    LONG cDone = 0;
    // Takes the references, whatever it returns.
    const HRESULT hr = m_pOutputQueue->ReceiveMultiple(m_apPending, cPending, &cDone);
    m_bInDeliver = FALSE;
    return hr;
}

HRESULT CBaseDmxOutputPin::DeliverEndOfStream() {
    if (m_bDetached) return VFW_E_NOT_CONNECTED;
    // After the samples before it.
    SendPending();
    if (m_pOutputQueue) {
        m_pOutputQueue->EOS();
        return S_OK;
    }
    return CBaseOutputPin::DeliverEndOfStream();
}

HRESULT CBaseDmxOutputPin::DeliverBeginFlush() {
    if (m_bDetached) return VFW_E_NOT_CONNECTED;
    if (m_pOutputQueue) {
        m_pOutputQueue->BeginFlush();
        return S_OK;
    }
    return CBaseOutputPin::DeliverBeginFlush();
}

HRESULT CBaseDmxOutputPin::DeliverEndFlush() {
    if (m_bDetached) return VFW_E_NOT_CONNECTED;
    if (m_pOutputQueue) {
        m_pOutputQueue->EndFlush();
        return S_OK;
    }
    return CBaseOutputPin::DeliverEndFlush();
}

HRESULT CBaseDmxOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    if (m_bDetached) return VFW_E_NOT_CONNECTED;
    if (m_pOutputQueue) {
        m_pOutputQueue->NewSegment(tStart, tStop, dRate);
        return S_OK;
    }
    return CBaseOutputPin::DeliverNewSegment(tStart, tStop, dRate);
}

STDMETHODIMP CBaseDmxOutputPin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/) { return S_OK; }

STDMETHODIMP CBaseDmxOutputPin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/) { return E_NOTIMPL; }

BOOL CBaseDmxOutputPin::IsQueueFull() {
    const BOOL bBusy = m_bInGetDeliveryBuffer || m_bInDeliver;
    if (m_pOutputQueue) {
        return m_pOutputQueue->GetQueueCount() + m_cPending + (bBusy ? 1 : 0) >= m_AllocProps.cBuffers;
    }
    return bBusy;
}

BOOL CBaseDmxOutputPin::IsQueueEmpty() {
    if (!IsConnected() || m_bInGetDeliveryBuffer || m_bInDeliver) return FALSE;
    return !m_pOutputQueue || (m_pOutputQueue->GetQueueCount() == 0 && m_cPending == 0);
}
