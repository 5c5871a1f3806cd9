/*
 * Connects the demultiplexer's pull-mode input to its filter as pin 0: connection, media type,
 * sample, end-of-stream and flush events pass to the filter, and the reader thread's results go
 * through the same methods. The streaming calls take the filter's m_csStreaming and end in
 * SendPending, so the samples the filter made during the call reach the output queues before the
 * lock is let go; the flushes take m_csFilter instead. StartPulling clears the end-of-stream mark,
 * sets the read range (the live edge for a streaming reader, the whole stream otherwise) and
 * starts the reader thread; StopPulling stops it and then the base pin.
 */
#include "netdmx/basedmxinputpin.h"

#include "netdmx/basedmx.h"
#include "filtercommon/codenames.h"
#include "platform/atl/comptr.h"
#include "interfaces/streamingasyncreader.h"
#include "filtercommon/trace.h"

namespace {

// The upper bound SeekToLiveIfStreaming puts on a byte position before it scales it by UNITS for
// Seek.
constexpr LONGLONG kMaxBytePosition = 922337203685LL;

}  // namespace

BOOL CBaseDmxInputPullPin::ReportStarvation(BOOL bStarving) { return m_pDmx->SetStarvation(bStarving); }

CBaseDmxInputPin::CBaseDmxInputPin(CBaseDmx* pDmx, HRESULT* phr)
    : CBaseInputPin("Dmx input pin", pDmx, &pDmx->m_csFilter, phr, u"Input 01"),
      CBaseDmxInputPullPin(pDmx),
      m_bEndOfStream(FALSE) {}

CBaseDmxInputPin::~CBaseDmxInputPin() {
    // The reader thread calls this object's operations: it ends here, before
    // any part of the object goes.
    CPullPin::Disconnect();
}

HRESULT CBaseDmxInputPin::CheckMediaType(const CMediaType* pmt) { return m_pDmx->CheckMediaType(0, pmt); }

HRESULT CBaseDmxInputPin::SetMediaType(const CMediaType* pmt) {
    // The base pin records the type first, and a failure there keeps the filter from seeing it.
    HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_pDmx->SetMediaType(0, pmt);
}

HRESULT CBaseDmxInputPin::CheckConnect(IPin* pPin) {
    // The filter can refuse the peer before the pull half connects to its reader.
    HRESULT hr = m_pDmx->CheckConnect(0, pPin);
    if (FAILED(hr)) return hr;
    hr = CPullPin::Connect(pPin, nullptr, FALSE);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CBaseDmxInputPin::CompleteConnect(IPin* pReceivePin) {
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr)) return hr;
    return m_pDmx->CompleteConnect(0, pReceivePin);
}

HRESULT CBaseDmxInputPin::BreakConnect() {
    // The filter lets go of the connection first, then the reader thread is ended, then the base
    // pin disconnects.
    m_pDmx->BreakConnect(0);
    CPullPin::Disconnect();
    return CBaseInputPin::BreakConnect();
}

HRESULT CBaseDmxInputPin::Active() { return S_OK; }

HRESULT CBaseDmxInputPin::Inactive() { return S_OK; }

STDMETHODIMP CBaseDmxInputPin::Receive(IMediaSample* pSample) {
    CAutoLock lock(&m_pDmx->m_csStreaming);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // Anything but S_OK, such as S_FALSE during a flush, goes back to the caller and the filter
    // never sees the sample.
    if (hr != S_OK) return hr;
    hr = m_pDmx->Receive(0, pSample);
    return SendPending(hr);
}

// A failure to hand over the samples is the call's, as a failed delivery
// during the call would have been.
HRESULT CBaseDmxInputPin::SendPending(HRESULT hr) {
    const HRESULT hrSend = m_pDmx->SendPendingSamples();
    // A failure of the call wins, then a failure to send, else the call's own result: hr S_FALSE
    // with hrSend S_OK gives S_FALSE, and hr S_OK with a failing hrSend gives that failure.
    return FAILED(hr) || SUCCEEDED(hrSend) ? hr : hrSend;
}

BOOL CBaseDmxInputPin::ReadsInPlace() { return m_pDmx->ReadsInPlace(0); }

BYTE* CBaseDmxInputPin::GetReadTarget(LONG cb) {
    CAutoLock lock(&m_pDmx->m_csStreaming);
    return m_pDmx->GetReadTarget(0, cb);
}

HRESULT CBaseDmxInputPin::ReceiveRead(LONG cb) {
    CAutoLock lock(&m_pDmx->m_csStreaming);
    // This is the check the base Receive makes, since in-place reads bypass Receive.
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return SendPending(m_pDmx->ReceiveRead(0, cb));
}

STDMETHODIMP CBaseDmxInputPin::EndOfStream() {
    CAutoLock lock(&m_pDmx->m_csStreaming);
    // A repeated end of stream is accepted without reaching the filter again, even once stopped.
    if (m_bEndOfStream) return S_OK;
    if (IsStopped()) return VFW_E_WRONG_STATE;
    m_bEndOfStream = TRUE;
    return SendPending(m_pDmx->EndOfStream(0));
}

// The flushes hold the filter lock: the output queues they reach are
// deleted under it (Stop), and the reader thread never takes it.
STDMETHODIMP CBaseDmxInputPin::BeginFlush() {
    CAutoLock lock(&m_pDmx->m_csFilter);
    // The base pin marks itself flushing before the filter flushes its outputs, so that a Receive
    // arriving in between is refused.
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr)) return hr;
    return m_pDmx->BeginFlush(0);
}

STDMETHODIMP CBaseDmxInputPin::EndFlush() {
    CAutoLock lock(&m_pDmx->m_csFilter);
    HRESULT hr = CBaseInputPin::EndFlush();
    if (FAILED(hr)) return hr;
    return m_pDmx->EndFlush(0);
}

HRESULT CBaseDmxInputPin::OnError(HRESULT hr) { return m_pDmx->OnError(hr); }

HRESULT CBaseDmxInputPin::StartPulling() {
    // This is cleared even when the thread already runs, so each StartPulling lets one EndOfStream
    // through.
    m_bEndOfStream = FALSE;
    if (ThreadExists()) return S_OK;
    // A reader that is not live is read from the start up to its Duration.
    if (!SeekToLiveIfStreaming()) Seek(0, Duration());
    return CPullPin::Active();
}

HRESULT CBaseDmxInputPin::StopPulling() {
    CPullPin::Inactive();
    CBaseInputPin::Inactive();
    return S_OK;
}

BOOL CBaseDmxInputPin::SeekToLiveIfStreaming() {
    CComPtr<IStreamingAsyncReader> pLive;
    HRESULT hr;
    {
        CComPtr<IAsyncReader> pReader;
        // Attach takes over the pointer GetReader returns, and the scope releases it as soon as
        // the streaming interface is obtained.
        pReader.Attach(GetReader());
        if (!pReader) return FALSE;
        hr = pReader->QueryInterface(IID_PPV_ARGS(&pLive));
    }
    // A reader without IStreamingAsyncReader returns FALSE, and StartPulling then reads the whole
    // stream.
    if (FAILED(hr) || !pLive) return FALSE;

    LONGLONG llPos = 0, llTime = 0;
    hr = m_pDmx->FindLiveSyncPoint(pLive, &llPos, &llTime);
    // No header in the available data (S_FALSE) starts where a failed scan
    // does: at the live edge, waiting there for the next stream header.
    if (hr != S_OK) {
        LONGLONG llTotal = 0, llAvailable = 0;
        if (FAILED(pLive->Length(&llTotal, &llAvailable))) return FALSE;
        TracePrint(
            "\nCBaseDmxInputPin::SeekToLiveIfStreaming: Could not find a sync point! Seek to end of available data "
            "(%s)",
            FormatSize64(llAvailable));
        // The live edge: reading starts at the end of the data available so far.
        llPos = llAvailable;
    }
    pLive.Release();
    if (llPos < 0) llPos = 0;
    if (llPos > kMaxBytePosition) llPos = kMaxBytePosition;
    // The start is the byte position scaled by UNITS, and MAX_TIME leaves the end open; llPos 1000
    // gives Seek(1000 * UNITS, MAX_TIME).
    Seek(llPos * UNITS, MAX_TIME);
    return TRUE;
}
