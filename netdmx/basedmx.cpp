#include "netdmx/basedmx.h"

#include <new>

#include "netdmx/basedmxinputpin.h"
#include "netdmx/basedmxoutputpin.h"
#include "filtercommon/codenames.h"
#include "platform/atl/comptr.h"
#include "filtercommon/streamtime.h"
#include "filtercommon/trace.h"

CBaseDmx::CBaseDmx(REFCLSID clsid, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, int cMaxOutputs)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid, phr),
      m_pInputPin(nullptr),
      m_cOutputs(0),
      m_cMaxOutputs(cMaxOutputs < 0 ? 0 : cMaxOutputs),
      m_ppOutputs(nullptr),
      m_bPullOnPause(TRUE),
      m_rtAutoLiveTolerance(0),
      m_bStarving(FALSE),
      m_bStopping(FALSE),
      m_bErrorReported(FALSE) {
    const int cSlots = m_cMaxOutputs > 1 ? m_cMaxOutputs : 1;
    m_ppOutputs = new (std::nothrow) CBaseDmxOutputPin*[cSlots]();
    if (!m_ppOutputs && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CBaseDmx::~CBaseDmx() {
    // The pull thread goes with the input pin, before the outputs it feeds.
    delete m_pInputPin;
    m_pInputPin = nullptr;
    if (m_ppOutputs) RemoveOutputPins();
    delete[] m_ppOutputs;
}

int CBaseDmx::GetPinCount() {
    CAutoLock lock(&m_csPins);
    return m_cOutputs + 1;
}

CBasePin* CBaseDmx::GetPin(int n) {
    CAutoLock lock(&m_csPins);
    if (n < 0) return nullptr;
    if (n == 0) {
        if (!m_pInputPin) {
            HRESULT hr = S_OK;
            CBaseDmxInputPin* pPin = new (std::nothrow) CBaseDmxInputPin(this, &hr);
            if (!pPin) return nullptr;
            if (FAILED(hr)) {
                delete pPin;
                return nullptr;
            }
            m_pInputPin = pPin;
        }
        return m_pInputPin;
    }
    const int i = n - 1;
    if (i >= m_cOutputs || !m_ppOutputs) return nullptr;
    if (!m_ppOutputs[i]) {
        HRESULT hr = S_OK;
        CBaseDmxOutputPin* pPin = new (std::nothrow) CBaseDmxOutputPin(this, i, &hr);
        if (!pPin) return nullptr;
        if (FAILED(hr)) {
            pPin->DetachFromFilter();
            return nullptr;
        }
        m_ppOutputs[i] = pPin;
    }
    return m_ppOutputs[i];
}

HRESULT CBaseDmx::OnError(HRESULT hr) {
    if (SUCCEEDED(hr) || m_bStopping) return hr;
    CBaseDmxInputPin* pInput = GetInputPin();
    // A pause or stop of the pull sets its state before it flushes the
    // reader, and a seek flushes the input first: a read or delivery that
    // failed under either was asked to.
    if (!pInput || !pInput->IsPulling() || pInput->IsFlushing()) return hr;
    // A graph stops its renderers before this filter: a delivery that meets
    // a stopped downstream pin or a decommitted allocator is a stop on its
    // way here. A downstream filter that fails on its own reports that
    // itself.
    if (hr == VFW_E_WRONG_STATE || hr == VFW_E_NOT_COMMITTED) return hr;
    TracePrint("\nCBaseDmx::OnError: the pull ended on %s; ending the outputs' streams", TraceHResultName(hr));
    // The event goes first: the end of stream makes the renderers complete,
    // and an application that saw EC_COMPLETE first would take the stream
    // for a whole one.
    NotifyStreamError(hr);
    CAutoLock lock(&m_csStreaming);
    SendPendingSamples();
    DeliverEndOfStream();
    return hr;
}

void CBaseDmx::NotifyStreamError(HRESULT hr) {
    if (m_bErrorReported.exchange(TRUE)) return;
    NotifyEvent(EC_ERRORABORT, hr, 0);
}

STDMETHODIMP CBaseDmx::Pause() {
    TracePrint("\nCBaseDmx::Pause");
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Paused) return S_OK;
    if (m_State == State_Running) return CBaseFilter::Pause();

    m_bStopping = FALSE;
    m_bErrorReported = FALSE;
    HRESULT hr = OnStartStreaming();
    if (FAILED(hr)) return hr;
    hr = CBaseFilter::Pause();
    if (FAILED(hr)) return hr;
    if (m_bPullOnPause) {
        CBaseDmxInputPin* pInput = GetInputPin();
        // A pull that cannot start leaves the filter paused with no data
        // flowing; the graph learns nothing of it.
        if (pInput) pInput->StartPulling();
    }
    return S_OK;
}

STDMETHODIMP CBaseDmx::Run(REFERENCE_TIME tStart) {
    TracePrint("\nCBaseDmx::Run");
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Running) return CBaseFilter::Run(tStart);
    HRESULT hr = CBaseFilter::Run(tStart);
    if (SUCCEEDED(hr) && !m_bPullOnPause) {
        CBaseDmxInputPin* pInput = GetInputPin();
        if (pInput) pInput->StartPulling();
    }
    return hr;
}

STDMETHODIMP CBaseDmx::Stop() {
    TracePrint("\nCBaseDmx::Stop");
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped) return S_OK;
    const FILTER_STATE previous = m_State;
    m_bStopping = TRUE;
    // The outputs go inactive first: their decommitted allocators fail the
    // pull thread's next GetDeliveryBuffer, so its run ends even when
    // downstream no longer takes samples.
    // The base Stop is stopped even when a pin's Inactive failed, so the
    // pull stops in every case.
    CBaseFilter::Stop();
    CBaseDmxInputPin* pInput = GetInputPin();
    if (pInput) pInput->StopPulling();
    if (FAILED(OnStopStreaming())) m_State = previous;
    return S_OK;
}

STDMETHODIMP CBaseDmx::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State) {
    CheckPointer(State, E_POINTER);
    const FILTER_STATE state = m_State;
    *State = state;
    if (state != State_Paused) return S_OK;
    if (m_bStarving) {
        CBaseDmxInputPin* pInput = GetInputPin();
        if (pInput && pInput->IsPulling()) {
            TracePrint("\nCBaseDmx::GetState: I am starving! Return VFW_S_STATE_INTERMEDIATE...");
            return VFW_S_STATE_INTERMEDIATE;
        }
        TracePrint("\nCBaseDmx::GetState: I am exiting starvation mode");
        m_bStarving = FALSE;
    }
    return m_bPullOnPause ? S_OK : VFW_S_CANT_CUE;
}

HRESULT CBaseDmx::OnStartStreaming() { return S_OK; }

HRESULT CBaseDmx::OnStopStreaming() { return S_OK; }

HRESULT CBaseDmx::CheckMediaType(int /*pin*/, const CMediaType* /*pmt*/) { return S_OK; }

HRESULT CBaseDmx::SetMediaType(int /*pin*/, const CMediaType* /*pmt*/) { return S_OK; }

HRESULT CBaseDmx::GetMediaType(int /*pin*/, int /*position*/, CMediaType* /*pmt*/) { return VFW_S_NO_MORE_ITEMS; }

HRESULT CBaseDmx::DecideBufferSize(int /*pin*/, IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    CheckPointer(pAlloc, E_POINTER);
    CheckPointer(pProps, E_POINTER);
    if (pProps->cBuffers < 1) pProps->cBuffers = 1;
    if (pProps->cbBuffer < DEFAULT_BUFFER_SIZE) pProps->cbBuffer = DEFAULT_BUFFER_SIZE;
    pProps->cbAlign = 4;
    pProps->cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual;
    return pAlloc->SetProperties(pProps, &actual);
}

HRESULT CBaseDmx::CreateOutputAllocator(int /*pin*/, IMemAllocator** ppAlloc) {
    CheckPointer(ppAlloc, E_POINTER);
    *ppAlloc = nullptr;
    return E_NOTIMPL;
}

HRESULT CBaseDmx::CheckConnect(int /*pin*/, IPin* /*pPeer*/) { return S_OK; }

HRESULT CBaseDmx::CompleteConnect(int /*pin*/, IPin* /*pPeer*/) { return S_OK; }

HRESULT CBaseDmx::BreakConnect(int /*pin*/) { return S_OK; }

HRESULT CBaseDmx::Receive(int /*pin*/, IMediaSample* /*pSample*/) { return S_OK; }

HRESULT CBaseDmx::SendPendingSamples() {
    HRESULT hrFirst = S_OK;
    const int cOutputs = GetOutputPinCount();
    for (int i = 0; i < cOutputs; i++) {
        CBaseDmxOutputPin* pPin = GetOutputPin(i);
        if (!pPin) continue;
        const HRESULT hr = pPin->SendPending();
        if (FAILED(hr) && SUCCEEDED(hrFirst)) hrFirst = hr;
    }
    return hrFirst;
}

BOOL CBaseDmx::ReadsInPlace(int /*pin*/) { return FALSE; }

BYTE* CBaseDmx::GetReadTarget(int /*pin*/, LONG /*cb*/) { return nullptr; }

HRESULT CBaseDmx::ReceiveRead(int /*pin*/, LONG /*cb*/) { return E_NOTIMPL; }

HRESULT CBaseDmx::EndOfStream(int /*pin*/) {
    // Only the end of the pulled data ends the outputs' streams; the input
    // pin marks it before it calls.
    CBaseDmxInputPin* pInput = GetInputPin();
    if (pInput && pInput->IsConnected() && !pInput->IsEndOfStreamMarked()) return S_OK;
    return DeliverEndOfStream();
}

HRESULT CBaseDmx::DeliverEndOfStream() {
    const int cOutputs = GetOutputPinCount();
    for (int i = 0; i < cOutputs; i++) {
        CBaseDmxOutputPin* pPin = GetOutputPin(i);
        if (pPin && pPin->IsConnected()) pPin->DeliverEndOfStream();
    }
    return S_OK;
}

HRESULT CBaseDmx::EndFlush(int /*pin*/) {
    const int cOutputs = GetOutputPinCount();
    for (int i = 0; i < cOutputs; i++) {
        CBaseDmxOutputPin* pPin = GetOutputPin(i);
        if (pPin && pPin->IsConnected()) pPin->DeliverEndFlush();
    }
    return S_OK;
}

HRESULT CBaseDmx::BeginFlush(int /*pin*/) {
    const int cOutputs = GetOutputPinCount();
    for (int i = 0; i < cOutputs; i++) {
        CBaseDmxOutputPin* pPin = GetOutputPin(i);
        if (pPin && pPin->IsConnected()) pPin->DeliverBeginFlush();
    }
    return S_OK;
}

int CBaseDmx::GetPinDirection(int n) {
    CBasePin* pPin = GetPin(n);
    if (!pPin) return -1;
    PIN_DIRECTION dir;
    if (FAILED(pPin->QueryDirection(&dir))) return -1;
    return (int)dir;
}

HRESULT CBaseDmx::AddOutputPin() {
    CAutoLock lock(&m_csPins);
    if (m_cOutputs >= m_cMaxOutputs) return E_FAIL;
    m_cOutputs++;
    IncrementPinVersion();
    return S_OK;
}

HRESULT CBaseDmx::RemoveOutputPins() {
    int cOutputs;
    {
        CAutoLock lock(&m_csPins);
        cOutputs = m_cOutputs;
    }
    if (cOutputs == 0) return S_OK;

    for (int i = 0; i < cOutputs; i++) {
        CBaseDmxOutputPin* pPin;
        {
            CAutoLock lock(&m_csPins);
            pPin = m_ppOutputs[i];
        }
        if (!pPin) continue;
        // The graph is asked to disconnect without m_csPins held: it calls
        // back into the pins. A filter outside a graph keeps the
        // connection; the detached pin then serves only its peer's calls.
        // The table's reference keeps the pin alive across the calls; no
        // further one is taken, since each would also reference this filter,
        // which may be on its way out.
        if (m_pGraph && pPin->IsConnected()) {
            {
                CComPtr<IPin> pPeer(pPin->GetConnected());
                m_pGraph->Disconnect(pPeer);
            }
            m_pGraph->Disconnect(pPin);
        }
        {
            CAutoLock lock(&m_csPins);
            m_ppOutputs[i] = nullptr;
        }
        pPin->DetachFromFilter();
    }

    CAutoLock lock(&m_csPins);
    m_cOutputs = 0;
    IncrementPinVersion();
    return S_OK;
}

CBaseDmxInputPin* CBaseDmx::GetInputPin() {
    CAutoLock lock(&m_csPins);
    return static_cast<CBaseDmxInputPin*>(GetPin(0));
}

IAsyncReader* CBaseDmx::GetUpstreamReader() {
    CBaseDmxInputPin* pInput = GetInputPin();
    return pInput ? pInput->GetReader() : nullptr;
}

int CBaseDmx::GetOutputPinCount() {
    CAutoLock lock(&m_csPins);
    return m_cOutputs;
}

CBaseDmxOutputPin* CBaseDmx::GetOutputPin(int i) {
    CAutoLock lock(&m_csPins);
    if (i < 0) return nullptr;
    return static_cast<CBaseDmxOutputPin*>(GetPin(i + 1));
}

BOOL CBaseDmx::IsStarving() {
    // The queues are deleted by Stop under m_csStreaming; the pull thread
    // calls this between reads, outside it.
    CAutoLock lock(&m_csStreaming);
    const int cOutputs = GetOutputPinCount();
    BOOL bSomeEmpty = FALSE;
    for (int i = 0; i < cOutputs; i++) {
        CBaseDmxOutputPin* pPin = GetOutputPin(i);
        if (!pPin) continue;
        if (pPin->IsQueueFull()) return FALSE;
        if (pPin->IsQueueEmpty()) bSomeEmpty = TRUE;
    }
    return bSomeEmpty;
}

BOOL CBaseDmx::SetStarvation(BOOL bStarving) {
    bStarving = bStarving ? TRUE : FALSE;
    if (bStarving == m_bStarving) return m_bStarving;
    if (!bStarving) {
        m_bStarving = FALSE;
        return FALSE;
    }
    if (m_rtAutoLiveTolerance == 0) {
        TracePrint("\nCBaseDmx::SetStarvation(TRUE). I am starving, but AutoLiveTolerance was not set");
        return FALSE;
    }
    if (IsStarving()) {
        TracePrint("\nCBaseDmx::SetStarvation: Sending EC_STARVATION notification!");
        NotifyEvent(EC_STARVATION, 0, 0);
        m_bStarving = TRUE;
    }
    return m_bStarving;
}

HRESULT CBaseDmx::FindLiveSyncPoint(IStreamingAsyncReader* /*pReader*/, LONGLONG* /*pHeaderPos*/, LONGLONG* /*pTime*/) {
    return E_NOTIMPL;
}
