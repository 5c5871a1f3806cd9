#include "netmux/basemuxinputpin.h"

#include <new>

#include "netmux/basemux.h"
#include "filtercommon/streamtime.h"
#include "netmux/timearith.h"

using netmux::WrapAdd;

CBaseMuxInputPin::CBaseMuxInputPin(HRESULT* phr, CBaseMux* pMux, int nInput, LPCWSTR pName)
    : CBaseInputPin(NAME("Mux input pin"), pMux, &pMux->m_csFilter, phr, pName),
      m_Queue(nInput),
      m_pMux(pMux),
      m_bEndOfStream(FALSE),
      m_nInput(nInput),
      m_nStream(0),
      m_rtExpected(0),
      m_pCapture(nullptr) {}

CBaseMuxInputPin::~CBaseMuxInputPin() { delete m_pCapture; }

BOOL CBaseMuxInputPin::IsEndOfStream() { return m_bEndOfStream; }
void CBaseMuxInputPin::SetStreamNumber(int nStream) { m_nStream = nStream; }
int CBaseMuxInputPin::GetStreamNumber() { return m_nStream; }

HRESULT CBaseMuxInputPin::CheckMediaType(const CMediaType* pmt) { return m_pMux->CheckMediaType(m_nInput, pmt); }

HRESULT CBaseMuxInputPin::SetMediaType(const CMediaType* pmt) {
    HRESULT hr = CBasePin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    if (IsH264Type(pmt)) {
        delete m_pCapture;
        m_pCapture = new (std::nothrow) CParamSetCapture;
        if (m_pCapture) SetUpParameterSetCapture(pmt, m_pCapture);
    }
    return m_pMux->SetMediaType(m_nInput, pmt);
}

HRESULT CBaseMuxInputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = m_pMux->CheckConnect(m_nInput, pPin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CBaseMuxInputPin::BreakConnect() {
    m_pMux->BreakConnect(m_nInput);
    return CBaseInputPin::BreakConnect();
}

HRESULT CBaseMuxInputPin::CompleteConnect(IPin* pReceivePin) {
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr)) return hr;
    return m_pMux->CompleteConnect(m_nInput, pReceivePin);
}

HRESULT CBaseMuxInputPin::Active() {
    m_Queue.Reset();
    m_rtExpected = 0;
    m_bEndOfStream = FALSE;
    return S_OK;
}

HRESULT CBaseMuxInputPin::Inactive() {
    m_Queue.Flush();
    return CBaseInputPin::Inactive();
}

STDMETHODIMP CBaseMuxInputPin::EndOfStream() {
    CAutoLock lock(&m_pMux->m_csReceive);
    if (m_bEndOfStream) return S_OK;
    if (IsStopped()) return VFW_E_WRONG_STATE;
    m_bEndOfStream = TRUE;
    return m_pMux->EndOfStream(m_nInput);
}

STDMETHODIMP CBaseMuxInputPin::EndFlush() {
    HRESULT hr = CBaseInputPin::EndFlush();
    if (FAILED(hr)) return hr;
    return m_pMux->EndFlush(m_nInput);
}

HRESULT CBaseMuxInputPin::QueueSample(IMediaSample* pSample, LONG cbSyncNode, LONG cbOtherNode) {
    return m_Queue.QueueSample(pSample, cbSyncNode, cbOtherNode);
}

LONG CBaseMuxInputPin::AllocatorBufferSize() {
    if (!m_pAllocator) return 0;
    ALLOCATOR_PROPERTIES props = {};
    if (FAILED(m_pAllocator->GetProperties(&props))) return 0;
    return props.cbBuffer;
}

REFERENCE_TIME CBaseMuxInputPin::StopFromBitRate(REFERENCE_TIME rtStart, REFERENCE_TIME rtGivenStop, LONG lActual) {
    DWORD rate = 0;
    LONGLONG k = 0;
    const GUID& formattype = m_mt.formattype;
    if (formattype == FORMAT_VideoInfo || formattype == FORMAT_MPEGVideo || formattype == FORMAT_VideoInfo2 ||
        formattype == FORMAT_MPEG2Video) {
        // dwBitRate, bits per second.
        if (!vorn::ReadLE32(m_mt.pbFormat, m_mt.cbFormat, vorn::kVihBitRate, &rate)) return rtGivenStop;
        k = BITS_PER_BYTE_UNITS;
    } else if (formattype == FORMAT_WaveFormatEx) {
        // nAvgBytesPerSec.
        if (!vorn::ReadLE32(m_mt.pbFormat, m_mt.cbFormat, vorn::kWfxAvgBytesPerSec, &rate)) return rtGivenStop;
        k = UNITS;
    }
    if (rate == 0) return rtGivenStop;
    return WrapAdd(rtStart, (LONGLONG)((ULONGLONG)(DWORD)lActual * (ULONGLONG)k / rate));
}

STDMETHODIMP CBaseMuxInputPin::Receive(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    CAutoLock lock(&m_pMux->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (FAILED(hr)) return hr;
    if (m_bEndOfStream) return S_OK;

    DWORD dwSampleFlags;
    REFERENCE_TIME tStart, tStop;
    LONG lActual;
    if (hr == S_OK) {
        dwSampleFlags = m_SampleProps.dwSampleFlags;
        tStart = m_SampleProps.tStart;
        tStop = m_SampleProps.tStop;
        lActual = m_SampleProps.lActual;
    } else {
        // While flushing the base pin lets the sample through without
        // collecting its properties; read the sample's own, not those left
        // from the sample before it.
        dwSampleFlags = 0;
        tStart = tStop = 0;
        HRESULT hrTime = pSample->GetTime(&tStart, &tStop);
        if (hrTime == S_OK) {
            dwSampleFlags = AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
        } else if (SUCCEEDED(hrTime)) {
            dwSampleFlags = AM_SAMPLE_TIMEVALID;
        }
        lActual = pSample->GetActualDataLength();
    }

    const BOOL bStartValid = (dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
    const BOOL bStopValid = (dwSampleFlags & AM_SAMPLE_STOPVALID) != 0;
    REFERENCE_TIME rtStart = bStartValid ? tStart : m_rtExpected;
    REFERENCE_TIME rtGivenStop = bStopValid ? tStop : rtStart;
    REFERENCE_TIME rtStop = (bStartValid && bStopValid) ? tStop : StopFromBitRate(rtStart, rtGivenStop, lActual);

    if (m_mt.majortype == MEDIATYPE_Audio) pSample->SetSyncPoint(TRUE);
    {
        CAutoLock queueLock(m_Queue.Lock());
        m_Queue.m_rtNext = rtStart;
    }
    if (m_pCapture && m_pCapture->m_bEnabled && !m_pCapture->m_bCaptured.load(std::memory_order_relaxed) &&
        m_pCapture->m_pfnCapture) {
        BOOL bCaptured = m_pCapture->m_pfnCapture(pSample, &m_pCapture->m_Captured);
        m_pCapture->m_bCaptured.store(bCaptured, std::memory_order_release);
    }
    hr = m_pMux->OnReceive(m_nInput, pSample);
    m_rtExpected = rtStop;
    return hr;
}
