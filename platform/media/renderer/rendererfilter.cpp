/*
 * Implements the renderer base. The input pin forwards type checks, samples, end of stream and
 * flushes to the filter. The filter holds each sample on its stream timer, then hands it to the
 * derived class's Present under m_csRender. State changes drive the timer: Pause from Stopped
 * starts it and opens the output through OnStartStreaming, Run makes it follow the clock from
 * tStart, and Stop and BeginFlush stop it so that a waiting Receive wakes. End of stream is kept
 * in m_bEndOfStream and becomes a single EC_COMPLETE per run through SendCompleteLocked.
 */
#include "platform/media/renderer/rendererfilter.h"

#include "evcode.h"
#include "vfwmsgs.h"

// ---------------------------------------------------------------------------
// Input pin

CRendererInputPin::CRendererInputPin(CRendererFilter* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("Renderer input pin"), pFilter, pLock, phr, u"In"), m_pRenderer(pFilter) {}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    // The derived renderer alone decides which types connect; the pin adds only the null check.
    return m_pRenderer->CheckInputType(pmt);
}

HRESULT CRendererInputPin::SetMediaType(const CMediaType* pmt) {
    // The base class stores the type first; the derived class then reads its layout from the same
    // type, and a failure there fails the connection.
    HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_pRenderer->OnSetType(*pmt);
}

STDMETHODIMP CRendererInputPin::Receive(IMediaSample* pSample) {
    // The base Receive checks the state, the flushing flag and the sample. Any result other than
    // S_OK, S_FALSE included, stops the sample before it waits for its time.
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    return m_pRenderer->Render(pSample);
}

STDMETHODIMP CRendererInputPin::EndOfStream() {
    // End of stream is refused while the pin is stopped or flushing, so EndOfInput never marks an
    // end that a flush is about to clear.
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_pRenderer->EndOfInput();
}

STDMETHODIMP CRendererInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    // The base class marks the pin flushing before the timer is stopped. A Receive woken by the
    // stop then finds the pin flushing in Render and drops its sample.
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr)) return hr;
    m_pRenderer->BeginFlush();
    return S_OK;
}

STDMETHODIMP CRendererInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    // The pin's lock is the filter lock, which the analysis cannot see
    // through the pointer.
    m_pRenderer->m_csFilter.AssertHeld();
    // The timer is restarted before the base class clears the flushing flag. Samples arriving in
    // between are still refused by the base Receive.
    m_pRenderer->EndFlush();
    return CBaseInputPin::EndFlush();
}

// ---------------------------------------------------------------------------
// Filter

CRendererFilter::CRendererFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid, phr), m_bEndOfStream(false), m_bCompleteSent(false), m_cReceived(0) {
    HRESULT hr = S_OK;
    m_pInput = std::make_unique<CRendererInputPin>(this, &m_csFilter, &hr);
    // A failure from creating the pin is stored only if the caller's result still shows success,
    // so an earlier failure is kept.
    if (phr && SUCCEEDED(*phr) && FAILED(hr)) *phr = hr;
}

CRendererFilter::~CRendererFilter() = default;

CBasePin* CRendererFilter::GetPin(int n) { return n == 0 ? m_pInput.get() : nullptr; }

STDMETHODIMP CRendererFilter::Stop() {
    CAutoLock lock(&m_csFilter);
    // Stopping twice does nothing, so OnStopStreaming runs once per streaming session.
    if (m_State == State_Stopped) return S_OK;
    // Wakes a Receive waiting for its time; it finds the filter stopped.
    m_timer.Stop();
    HRESULT hr = CBaseFilter::Stop();
    // m_csRender is taken only after the timer has stopped. A Render waiting on the timer has been
    // woken by then, and one inside Present finishes before OnStopStreaming closes the output.
    CAutoLock render(&m_csRender);
    OnStopStreaming();
    return hr;
}

STDMETHODIMP CRendererFilter::Pause() {
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped) {
        m_timer.Start();
        // A new run begins, so the end-of-stream and completion flags are cleared. If
        // OnStartStreaming fails, the timer is stopped again and the filter stays Stopped.
        m_bEndOfStream = false;
        m_bCompleteSent = false;
        {
            CAutoLock render(&m_csRender);
            HRESULT hr = OnStartStreaming();
            if (FAILED(hr)) {
                m_timer.Stop();
                return hr;
            }
        }
        HRESULT hr = CBaseFilter::Pause();
        // If the base Pause fails, the output just opened is closed again, so a stopped filter
        // never keeps one open.
        if (FAILED(hr)) {
            m_timer.Stop();
            CAutoLock render(&m_csRender);
            OnStopStreaming();
        }
        return hr;
    }
    // From Running, the timer pauses, so Render holds the streaming thread until the filter runs
    // or stops.
    m_timer.Pause();
    return CBaseFilter::Pause();
}

STDMETHODIMP CRendererFilter::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped) {
        // Run from Stopped goes through Pause first, so the output is open and the timer started
        // before it follows the clock.
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    HRESULT hr = CBaseFilter::Run(tStart);
    if (FAILED(hr)) return hr;
    m_timer.Run(m_pClock, tStart);
    // An end reached while paused is reported now.
    if (m_bEndOfStream) SendCompleteLocked();
    return hr;
}

void CRendererFilter::SendCompleteLocked() {
    // EC_COMPLETE goes out at most once until Pause from Stopped or EndFlush clears the flag.
    if (m_bCompleteSent) return;
    m_bCompleteSent = true;
    NotifyEvent(EC_COMPLETE, S_OK, 0);
}

HRESULT CRendererFilter::Render(IMediaSample* pSample) {
    // The count includes samples that are later dropped.
    ++m_cReceived;
    REFERENCE_TIME tStart = 0, tStop = 0;
    // A timed sample is released PresentationLead before its start. For example, tStart 10,000,000
    // with a lead of 500,000 (50 ms in 100 ns units) waits until stream time 9,500,000.
    if (SUCCEEDED(pSample->GetTime(&tStart, &tStop))) {
        // false: stopped (or flushing) while waiting; the sample is dropped.
        if (!m_timer.WaitUntil(tStart - PresentationLead())) return IsStopped() ? VFW_E_WRONG_STATE : S_FALSE;
    } else if (!m_timer.WaitUntil(0)) {
        // An untimed sample waits only for stream time 0, which still holds it while the filter is
        // paused.
        return IsStopped() ? VFW_E_WRONG_STATE : S_FALSE;
    }
    CAutoLock render(&m_csRender);
    // This is checked again under the lock, because Stop or a flush may come between the wait and
    // taking the lock.
    if (IsStopped() || m_pInput->IsFlushing()) return S_FALSE;
    return Present(pSample);
}

HRESULT CRendererFilter::EndOfInput() {
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped) return VFW_E_WRONG_STATE;
    m_bEndOfStream = true;
    // While paused only the flag is set; Run sends EC_COMPLETE.
    if (m_State == State_Running) SendCompleteLocked();
    return S_OK;
}

void CRendererFilter::BeginFlush() {
    // Under the filter lock: a waiting Receive wakes and drops its sample.
    m_timer.Stop();
}

void CRendererFilter::EndFlush() {
    // Under the filter lock. A flush starts a new segment of the run: the
    // end of stream is forgotten and the timer follows the run again.
    m_bEndOfStream = false;
    m_bCompleteSent = false;
    // A stopped filter's timer stays stopped; Pause from Stopped starts it.
    if (m_State == State_Stopped) return;
    m_timer.Start();
    // Only a running filter follows the clock again from the run's m_tStart; a paused one waits
    // for Run.
    if (m_State == State_Running) m_timer.Run(m_pClock, m_tStart);
}
