#include "netmux/muxpospassthru.h"

CMuxPosPassThru::CMuxPosPassThru(LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CPosPassThru(NAME("Mux CPosPassThru"), pUnk, phr, pPin), m_rtStartMedia(0), m_rtEndMedia(0), m_bReset(TRUE) {}

HRESULT CMuxPosPassThru::RegisterMediaTime(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    CAutoLock lock(&m_csPosition);
    REFERENCE_TIME rtStart = 0, rtStop = 0;
    HRESULT hr = pSample->GetTime(&rtStart, &rtStop);
    if (FAILED(hr)) return hr;
    m_rtStartMedia = rtStart;
    m_rtEndMedia = rtStop;
    m_bReset = FALSE;
    return S_OK;
}

HRESULT CMuxPosPassThru::ResetMediaTime() {
    CAutoLock lock(&m_csPosition);
    m_rtStartMedia = 0;
    m_rtEndMedia = 0;
    m_bReset = TRUE;
    return S_OK;
}

HRESULT CMuxPosPassThru::EOS() {
    {
        CAutoLock lock(&m_csPosition);
        if (m_bReset) return E_FAIL;
    }
    // Asked upstream outside the lock: the upstream filter may call back
    // into the graph's position.
    LONGLONG llStop = 0;
    HRESULT hr = CPosPassThru::GetStopPosition(&llStop);
    if (SUCCEEDED(hr)) {
        CAutoLock lock(&m_csPosition);
        m_rtStartMedia = llStop;
        m_rtEndMedia = llStop;
    }
    return hr;
}

HRESULT CMuxPosPassThru::GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) {
    REFERENCE_TIME rtStart, rtEnd;
    {
        CAutoLock lock(&m_csPosition);
        if (m_bReset) return E_FAIL;
        rtStart = m_rtStartMedia;
        rtEnd = m_rtEndMedia;
    }
    HRESULT hr = E_FAIL;
    if (pStartTime) {
        hr = ConvertTimeFormat(pStartTime, nullptr, rtStart, &TIME_FORMAT_MEDIA_TIME);
        if (SUCCEEDED(hr) && pEndTime) hr = ConvertTimeFormat(pEndTime, nullptr, rtEnd, &TIME_FORMAT_MEDIA_TIME);
    }
    if (FAILED(hr)) {
        if (pStartTime) *pStartTime = rtStart;
        if (pEndTime) *pEndTime = rtEnd;
    }
    return S_OK;
}
