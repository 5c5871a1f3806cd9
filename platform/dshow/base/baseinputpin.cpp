/*
 * Implements the receiving side of a memory-transport connection. The pin either hands out an
 * allocator or accepts one from upstream. It gates each incoming sample on the streaming state and
 * copies the sample's properties into m_SampleProps, whether the sample exposes IMediaSample2 or
 * only IMediaSample. The flush calls and Inactive reset the flags that CheckStreaming reads, and
 * BreakConnect and Inactive decommit the allocator in m_pAllocator. A media type carried by a
 * sample is checked with CheckMediaType; a refusal latches m_bRunTimeError so that later samples
 * fail.
 */
#include "platform/dshow/base/baseinputpin.h"

#include <cstring>

#include "platform/dshow/base/memallocator.h"

CBaseInputPin::CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT),
      m_pAllocator(nullptr),
      m_bReadOnly(FALSE),
      m_bFlushing(FALSE),
      m_pSampleType(nullptr) {
    // Zeroing the properties means a derived class that reads SampleProps before the first Receive
    // sees null pointers and no flags.
    std::memset(&m_SampleProps, 0, sizeof(m_SampleProps));
}

CBaseInputPin::~CBaseInputPin() {
    if (m_pAllocator) {
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    // Frees a type change still held from the last Receive; only Receive ever sets m_pSampleType.
    DeleteMediaType(m_pSampleType);
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // Only IMemInputPin is added here; every other interface request goes to CBasePin.
    if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    CheckPointer(ppAllocator, E_POINTER);
    // Under the filter lock, so two callers cannot both create an allocator. The pin keeps one
    // reference and the caller gets its own through AddRef.
    CAutoLock cObjectLock(m_pLock);
    if (!m_pAllocator) {
        HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
        if (FAILED(hr)) {
            *ppAllocator = nullptr;
            return hr;
        }
    }
    *ppAllocator = m_pAllocator;
    m_pAllocator->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
    CheckPointer(pAllocator, E_POINTER);
    CAutoLock cObjectLock(m_pLock);
    // The new allocator is AddRef'd before the old one is released, so passing the allocator
    // already held never drops its count to zero mid-swap.
    IMemAllocator* pOld = m_pAllocator;
    pAllocator->AddRef();
    m_pAllocator = pAllocator;
    if (pOld) pOld->Release();
    m_bReadOnly = (BYTE)bReadOnly;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/) { return E_NOTIMPL; }

// Flushing is checked before the run-time error, so a pin with both set answers S_FALSE until
// EndFlush clears both.
HRESULT CBaseInputPin::CheckStreaming() {
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    if (IsStopped()) return VFW_E_WRONG_STATE;
    if (m_bFlushing) return S_FALSE;
    if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;

    // Freed first, so a type read from one sample never outlives the Receive it came from;
    // IMediaSample2 samples leave m_pSampleType null.
    DeleteMediaType(m_pSampleType);
    m_pSampleType = nullptr;

    IMediaSample2* pSample2 = nullptr;
    // The sample fills the whole structure in one call, sized by sizeof(m_SampleProps); a failure
    // ends Receive with that code.
    if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&pSample2))) && pSample2) {
        hr = pSample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
        pSample2->Release();
        if (FAILED(hr)) return hr;
    } else {
        // Fallback that builds the same structure from separate IMediaSample queries. For example,
        // GetTime returning VFW_S_NO_STOP_TIME sets only AM_SAMPLE_TIMEVALID, so tStop must not be
        // trusted then.
        m_SampleProps.cbData = sizeof(m_SampleProps);
        m_SampleProps.dwTypeSpecificFlags = 0;
        m_SampleProps.dwStreamId = AM_STREAM_MEDIA;
        m_SampleProps.dwSampleFlags = 0;
        m_SampleProps.pMediaType = nullptr;
        if (pSample->IsDiscontinuity() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
        if (pSample->IsPreroll() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
        if (pSample->IsSyncPoint() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
        hr = pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
        if (hr == S_OK) {
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
        } else if (hr == VFW_S_NO_STOP_TIME) {
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
        }
        // The type is owned by m_pSampleType and only borrowed by pMediaType, so it stays valid
        // until the next Receive frees it.
        if (pSample->GetMediaType(&m_pSampleType) == S_OK && m_pSampleType) {
            m_SampleProps.pMediaType = m_pSampleType;
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
        }
        // Cleared first; the return of GetPointer is not checked, so pbBuffer stays null unless
        // GetPointer writes it.
        m_SampleProps.pbBuffer = nullptr;
        pSample->GetPointer(&m_SampleProps.pbBuffer);
        m_SampleProps.lActual = pSample->GetActualDataLength();
        m_SampleProps.cbBuffer = pSample->GetSize();
    }

    if (!(m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED)) return S_OK;

    // The upstream filter should have asked QueryAccept first; a type that
    // is refused now ends the stream with a run-time error.
    CMediaType cmt;
    // A TYPECHANGED flag with no pMediaType, or a type that cannot be copied, is treated like a
    // refused type.
    if (m_SampleProps.pMediaType && SUCCEEDED(cmt.Set(*m_SampleProps.pMediaType)) && CheckMediaType(&cmt) == S_OK)
        return S_OK;
    // Latching the error makes CheckStreaming return VFW_E_RUNTIME_ERROR for every later sample
    // until EndFlush or Inactive clears it.
    m_bRunTimeError = TRUE;
    EndOfStream();
    m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
    return VFW_E_INVALIDMEDIATYPE;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
    CheckPointer(nSamplesProcessed, E_POINTER);
    *nSamplesProcessed = 0;
    // A count of zero or less succeeds with nothing processed before pSamples is checked, so a
    // null array is accepted then.
    if (nSamples <= 0) return S_OK;
    CheckPointer(pSamples, E_POINTER);
    HRESULT hr = S_OK;
    // Example: with three samples where the second returns S_FALSE, *nSamplesProcessed ends at 1
    // and S_FALSE is returned.
    while (*nSamplesProcessed < nSamples) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK) break;
        (*nSamplesProcessed)++;
    }
    return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() {
    int cPins = m_pFilter->GetPinCount();
    int cOutputPins = 0;
    for (int c = 0; c < cPins; c++) {
        CBasePin* pPin = m_pFilter->GetPin(c);
        // A null pin ends the walk early; the count so far then decides the result.
        if (!pPin) break;
        PIN_DIRECTION pd;
        HRESULT hr = pPin->QueryDirection(&pd);
        if (FAILED(hr)) return hr;
        if (pd != PINDIR_OUTPUT) continue;
        IPin* pConnected = nullptr;
        // Unconnected output pins are skipped and do not count toward cOutputPins.
        if (FAILED(pPin->ConnectedTo(&pConnected)) || !pConnected) continue;
        cOutputPins++;
        IMemInputPin* pInputPin = nullptr;
        hr = pConnected->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pInputPin));
        pConnected->Release();
        // A transport other than IMemInputPin may block for all we know.
        if (FAILED(hr) || !pInputPin) return S_OK;
        hr = pInputPin->ReceiveCanBlock();
        pInputPin->Release();
        // Only S_FALSE from downstream means "never blocks"; any other answer, including an error,
        // makes this pin report that it may block.
        if (hr != S_FALSE) return S_OK;
    }
    return cOutputPins == 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseInputPin::BeginFlush() {
    CAutoLock cObjectLock(m_pLock);
    m_bFlushing = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
    CAutoLock cObjectLock(m_pLock);
    m_bFlushing = FALSE;
    // Clearing the run-time error here lets a stream stopped by a refused type resume after a
    // flush.
    m_bRunTimeError = FALSE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/) { return S_OK; }

HRESULT CBaseInputPin::PassNotify(Quality& q) {
    // A sink set with SetSink takes precedence over the upstream pin.
    if (m_pQSink) return m_pQSink->Notify(m_pFilter, q);
    IPin* pConnected = m_Connected;
    if (!pConnected) return VFW_E_NOT_FOUND;
    IQualityControl* pQC = nullptr;
    HRESULT hr = pConnected->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&pQC));
    if (FAILED(hr) || !pQC) return VFW_E_NOT_FOUND;
    hr = pQC->Notify(m_pFilter, q);
    pQC->Release();
    return hr;
}

HRESULT CBaseInputPin::BreakConnect() {
    if (m_pAllocator) {
        // The upstream pin may not decommit a connection's allocator;
        // samples would otherwise stay allocated after the disconnection.
        HRESULT hr = m_pAllocator->Decommit();
        // On a failed Decommit the reference is kept and the failure returned, which leaves
        // DisconnectInternal with the pin still connected.
        if (FAILED(hr)) return hr;
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
    // The run-time error is cleared even when there is no allocator to decommit.
    m_bRunTimeError = FALSE;
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    m_bFlushing = FALSE;
    return m_pAllocator->Decommit();
}
