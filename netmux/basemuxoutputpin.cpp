#include "netmux/basemuxoutputpin.h"

#include <cstring>

#include "netmux/basemux.h"
#include "platform/atl/comptr.h"
#include "interfaces/qvnetsnk.h"
#include "netmux/timearith.h"

CBaseMuxOutputPin::CBaseMuxOutputPin(HRESULT* phr, CBaseMux* pMux, int nOutput, LPCWSTR pName)
    : CBaseOutputPin(NAME("Mux output pin"), pMux, &pMux->m_csFilter, phr, pName),
      m_pMux(pMux),
      m_nOutput(nOutput),
      m_pSample(nullptr),
      m_llBytePos(0),
      m_rtLast(0),
      m_pNetSnk(nullptr),
      m_lSeenConnectionID(0) {}

CBaseMuxOutputPin::~CBaseMuxOutputPin() {
    if (m_pSample) m_pSample->Release();
    if (m_pNetSnk) m_pNetSnk->Release();
}

int CBaseMuxOutputPin::PinNumber() { return m_pMux->GetInputPinCount() + m_nOutput; }

HRESULT CBaseMuxOutputPin::CheckMediaType(const CMediaType* pmt) { return m_pMux->CheckMediaType(PinNumber(), pmt); }

HRESULT CBaseMuxOutputPin::SetMediaType(const CMediaType* pmt) {
    HRESULT hr = CBasePin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_pMux->SetMediaType(PinNumber(), pmt);
}

HRESULT CBaseMuxOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
    return m_pMux->GetMediaType(PinNumber(), iPosition, pmt);
}

HRESULT CBaseMuxOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    return m_pMux->DecideBufferSize(PinNumber(), pAlloc, pProps);
}

HRESULT CBaseMuxOutputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = m_pMux->CheckConnect(PinNumber(), pPin);
    if (FAILED(hr)) return hr;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CBaseMuxOutputPin::CompleteConnect(IPin* pReceivePin) {
    HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr)) return hr;
    if (m_pNetSnk) {
        m_pNetSnk->Release();
        m_pNetSnk = nullptr;
    }
    PIN_INFO info = {};
    if (pReceivePin && pReceivePin->QueryPinInfo(&info) == S_OK && info.pFilter) {
        CComPtr<IBaseFilter> pFilter;
        pFilter.Attach(info.pFilter);
        if (FAILED(pFilter->QueryInterface(IID_PPV_ARGS(&m_pNetSnk)))) m_pNetSnk = nullptr;
    }
    return m_pMux->CompleteConnect(PinNumber(), pReceivePin);
}

HRESULT CBaseMuxOutputPin::BreakConnect() {
    if (m_pNetSnk) {
        m_pNetSnk->Release();
        m_pNetSnk = nullptr;
    }
    m_pMux->BreakConnect(PinNumber());
    return CBaseOutputPin::BreakConnect();
}

HRESULT CBaseMuxOutputPin::Active() {
    m_llBytePos = 0;
    m_rtLast = 0;
    return CBaseOutputPin::Active();
}

HRESULT CBaseMuxOutputPin::Inactive() {
    if (m_pSample) {
        m_pSample->Release();
        m_pSample = nullptr;
    }
    return CBaseOutputPin::Inactive();
}

void CBaseMuxOutputPin::DecommitAllocator() {
    if (m_pAllocator) m_pAllocator->Decommit();
}

HRESULT CBaseMuxOutputPin::DeliverEndOfStream() {
    DeliverCurrentSample();
    return CBaseOutputPin::DeliverEndOfStream();
}

HRESULT CBaseMuxOutputPin::WriteBytes(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop) {
    if (cb == 0) return S_OK;
    if (cb < 0) return E_INVALIDARG;
    CheckPointer(pb, E_POINTER);
    if (rtStart < 0) {
        rtStart = rtStop = m_rtLast;
    } else {
        if (rtStart < m_rtLast) rtStart = m_rtLast;
        if (rtStop < rtStart) rtStop = rtStart;
    }
    // Both ends are at least 0 here, so the span cannot overflow.
    const REFERENCE_TIME rtSpan = rtStop - rtStart;
    m_rtLast = rtStart;

    LONG offset = 0;
    while (offset < cb) {
        if (!m_pSample) {
            HRESULT hr = GetDeliveryBuffer(&m_pSample, nullptr, nullptr, 0);
            if (FAILED(hr)) {
                m_pSample = nullptr;
                return hr;
            }
            m_pSample->SetActualDataLength(0);
            REFERENCE_TIME rtMedia = m_rtLast;
            REFERENCE_TIME rtMediaEnd = m_rtLast;
            m_pSample->SetMediaTime(&rtMedia, &rtMediaEnd);
        }
        LONG lActual = m_pSample->GetActualDataLength();
        LONG cbFree = m_pSample->GetSize() - lActual;
        if (cbFree <= 0) {
            if (lActual <= 0) {
                // A buffer that holds nothing would never let the write end.
                m_pSample->Release();
                m_pSample = nullptr;
                return VFW_E_BUFFER_OVERFLOW;
            }
            DeliverCurrentSample();
            continue;
        }
        LONG n = cb - offset < cbFree ? cb - offset : cbFree;
        REFERENCE_TIME rtEnd = rtStart + netmux::ScaleTime((LONGLONG)offset + n, rtSpan, cb);
        REFERENCE_TIME rtMediaStart = 0, rtMediaEnd = 0;
        if (FAILED(m_pSample->GetMediaTime(&rtMediaStart, &rtMediaEnd))) rtMediaStart = m_rtLast;
        m_pSample->SetMediaTime(&rtMediaStart, &rtEnd);
        m_rtLast = rtEnd;

        BYTE* pDest = nullptr;
        HRESULT hr = m_pSample->GetPointer(&pDest);
        if (FAILED(hr)) return hr;
        std::memcpy(pDest + lActual, pb + offset, (size_t)n);
        m_pSample->SetActualDataLength(lActual + n);
        offset += n;
    }
    return S_OK;
}

HRESULT CBaseMuxOutputPin::DeliverCurrentSample() {
    if (!m_pSample) return S_OK;
    LONG lActual = m_pSample->GetActualDataLength();
    REFERENCE_TIME rtStart = m_llBytePos;
    REFERENCE_TIME rtStop = m_llBytePos + lActual;
    m_pSample->SetTime(&rtStart, &rtStop);
    m_llBytePos = rtStop;
    m_pSample->SetDiscontinuity(FALSE);
    m_pSample->SetSyncPoint(FALSE);
    m_pSample->SetPreroll(FALSE);
    Deliver(m_pSample);
    m_pSample->Release();
    m_pSample = nullptr;
    return S_OK;
}

BOOL CBaseMuxOutputPin::SinkConnectionChanged() {
    if (!m_pNetSnk) return FALSE;
    LONG lID = 0;
    if (m_pNetSnk->get_LastConnectionID(&lID) != S_OK) return FALSE;
    if (lID == m_lSeenConnectionID) return FALSE;
    m_lSeenConnectionID = lID;
    return TRUE;
}
