/*
 * Exposes a CLiveWindow downstream as an asynchronous byte reader on one output pin of stream
 * type. A connection completes only if the peer queried for IAsyncReader or IStreamingAsyncReader
 * during that attempt. Request reads the sample synchronously through ReadSample and queues the
 * result. WaitForNext hands results back in order under m_queueLock. The reader's BeginFlush
 * flushes the window and wakes any waiter. Sample times carry byte positions scaled by UNITS.
 */
#include "livereaderpin.h"

#include <chrono>

#include "vornids.h"

CLiveReaderPin::CLiveReaderPin(CBaseFilter* pFilter, CCritSec* pLock, CLiveWindow* pWindow, HRESULT* phr)
    : CBasePin(NAME("live reader output pin"), pFilter, pLock, phr, u"Output", PINDIR_OUTPUT),
      m_pWindow(pWindow),
      m_reader(this) {}

STDMETHODIMP CLiveReaderPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IAsyncReader) {
        // This records that downstream is using the pin as a reader, which CompleteConnect
        // requires.
        m_bQueriedForReader = true;
        return GetInterface(static_cast<IAsyncReader*>(&m_reader), ppv);
    }
    if (riid == IID_IStreamingAsyncReader) {
        m_bQueriedForReader = true;
        return GetInterface(static_cast<IStreamingAsyncReader*>(&m_reader), ppv);
    }
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CLiveReaderPin::CheckMediaType(const CMediaType* pmt) {
    // Any other type gets S_FALSE, which refuses the connection.
    return (pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_NetMuxStream) ? S_OK : S_FALSE;
}

HRESULT CLiveReaderPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    pMediaType->InitMediaType();
    pMediaType->SetType(&MEDIATYPE_Stream);
    pMediaType->SetSubtype(&MEDIASUBTYPE_NetMuxStream);
    return S_OK;
}

HRESULT CLiveReaderPin::CheckConnect(IPin* pPin) {
    // The flag is cleared per attempt, so a query made for an earlier connection does not count.
    m_bQueriedForReader = false;
    return CBasePin::CheckConnect(pPin);
}

HRESULT CLiveReaderPin::CompleteConnect(IPin* pReceivePin) {
    if (!m_bQueriedForReader) return VFW_E_NO_TRANSPORT;
    return CBasePin::CompleteConnect(pReceivePin);
}

// The pin is never flushed from the pin side, so both flush calls return E_UNEXPECTED. Flushing
// goes through the reader's BeginFlush.
STDMETHODIMP CLiveReaderPin::BeginFlush() { return E_UNEXPECTED; }

STDMETHODIMP CLiveReaderPin::EndFlush() { return E_UNEXPECTED; }

HRESULT CLiveReaderPin::ReadSample(IMediaSample* pSample) {
    REFERENCE_TIME tStart = 0, tStop = 0;
    if (pSample->GetTime(&tStart, &tStop) != S_OK) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (tStart < 0 || tStop < tStart) return E_INVALIDARG;
    // Byte positions are scaled by UNITS. For example, a start of 10 × UNITS and a stop of 4106 ×
    // UNITS give position 10 and length 4096.
    const LONGLONG position = tStart / UNITS;
    const LONGLONG length = tStop / UNITS - position;
    // Comparing against the buffer size first keeps the later cast to LONG in range.
    if (length > pSample->GetSize()) return VFW_E_BUFFER_OVERFLOW;
    BYTE* pBuffer = nullptr;
    HRESULT hr = pSample->GetPointer(&pBuffer);
    if (FAILED(hr)) return hr;
    LONG got = 0;
    hr = m_pWindow->ReadRange(kRangeTimeoutMs, position, static_cast<LONG>(length), pBuffer, &got);
    pSample->SetActualDataLength(got);
    // On a short read the stop time shrinks to the bytes delivered. For example, 1000 bytes from
    // position 10 give a stop of 1010 × UNITS.
    if (hr == S_FALSE) {
        REFERENCE_TIME tEnd = (position + got) * UNITS;
        pSample->SetTime(&tStart, &tEnd);
    }
    return hr;
}

STDMETHODIMP CLiveReaderPin::CReader::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                                       IMemAllocator** ppActual) {
    CheckPointer(pProps, E_POINTER);
    CheckPointer(ppActual, E_POINTER);
    *ppActual = nullptr;
    ALLOCATOR_PROPERTIES request = *pProps;
    // An allocator refuses an alignment of 0, so a request with no alignment asks for 1.
    if (request.cbAlign <= 0) request.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    // The downstream allocator is used when it accepts the properties. The caller receives one
    // reference, from AddRef here or from creation below.
    if (pPreferred && SUCCEEDED(pPreferred->SetProperties(&request, &actual))) {
        pPreferred->AddRef();
        *ppActual = pPreferred;
        return S_OK;
    }
    IMemAllocator* pOwn = nullptr;
    HRESULT hr = CreateMemoryAllocator(&pOwn);
    if (FAILED(hr)) return hr;
    hr = pOwn->SetProperties(&request, &actual);
    if (FAILED(hr)) {
        pOwn->Release();
        return hr;
    }
    *ppActual = pOwn;
    return S_OK;
}

STDMETHODIMP CLiveReaderPin::CReader::Request(IMediaSample* pSample, DWORD_PTR dwUser) {
    CheckPointer(pSample, E_POINTER);
    CLiveReaderPin* pPin = m_pPin;
    if (pPin->m_pWindow->IsFlushing()) return VFW_E_WRONG_STATE;
    // The read completes here before queuing, so WaitForNext only hands back finished samples.
    const HRESULT hr = pPin->ReadSample(pSample);
    // Checks of the request itself, and a start past the end of an ended
    // stream, refuse the sample; a failed read completes it with the
    // failure.
    if (hr == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) || hr == VFW_E_SAMPLE_TIME_NOT_SET || hr == E_INVALIDARG ||
        hr == VFW_E_BUFFER_OVERFLOW || hr == E_POINTER) {
        return hr;
    }
    std::lock_guard<std::mutex> lock(pPin->m_queueLock);
    pPin->m_completed.push_back({pSample, dwUser, hr});
    // This wakes WaitForNext callers that are waiting for a completed sample.
    pPin->m_queueChanged.notify_all();
    return S_OK;
}

STDMETHODIMP CLiveReaderPin::CReader::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) {
    CheckPointer(ppSample, E_POINTER);
    CheckPointer(pdwUser, E_POINTER);
    *ppSample = nullptr;
    *pdwUser = 0;
    CLiveReaderPin* pPin = m_pPin;
    std::unique_lock<std::mutex> lock(pPin->m_queueLock);
    // A flush also ends the wait, so no caller stays blocked through it.
    auto ready = [pPin] { return !pPin->m_completed.empty() || pPin->m_pWindow->IsFlushing(); };
    if (dwTimeout == INFINITE) {
        pPin->m_queueChanged.wait(lock, ready);
    } else if (!pPin->m_queueChanged.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready)) {
        return VFW_E_TIMEOUT;
    }
    const bool flushing = pPin->m_pWindow->IsFlushing();
    // During a flush with nothing queued, no sample comes back.
    if (pPin->m_completed.empty()) return VFW_E_WRONG_STATE;
    const Completed done = pPin->m_completed.front();
    pPin->m_completed.pop_front();
    *ppSample = done.pSample;
    *pdwUser = done.dwUser;
    // Queued samples still return during a flush, but marked VFW_E_WRONG_STATE so their data is
    // not used.
    return flushing ? VFW_E_WRONG_STATE : done.hr;
}

STDMETHODIMP CLiveReaderPin::CReader::SyncReadAligned(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    // This does the same checks and read as Request, but returns the result directly without the
    // queue.
    return m_pPin->ReadSample(pSample);
}

STDMETHODIMP CLiveReaderPin::CReader::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) {
    LONG got = 0;
    // The count of bytes read is not reported, so a short read shows only in the returned code.
    return m_pPin->m_pWindow->ReadRange(kRangeTimeoutMs, llPosition, lLength, pBuffer, &got);
}

STDMETHODIMP CLiveReaderPin::CReader::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
    // At least one of the two outputs must be given.
    if (!pTotal && !pAvailable) return E_POINTER;
    m_pPin->m_pWindow->Length(pTotal, pAvailable);
    return S_OK;
}

STDMETHODIMP CLiveReaderPin::CReader::BeginFlush() {
    CLiveReaderPin* pPin = m_pPin;
    pPin->m_pWindow->BeginFlush();
    // WaitForNext tests the flush under the queue lock: taking it here
    // makes sure a waiter either saw the flush or is woken by this notify.
    std::lock_guard<std::mutex> lock(pPin->m_queueLock);
    pPin->m_queueChanged.notify_all();
    return S_OK;
}

STDMETHODIMP CLiveReaderPin::CReader::EndFlush() {
    m_pPin->m_pWindow->EndFlush();
    return S_OK;
}

STDMETHODIMP CLiveReaderPin::CReader::ReadAvailable(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) {
    return m_pPin->m_pWindow->ReadAvailable(llPosition, lLength, pBuffer, plRead);
}

STDMETHODIMP CLiveReaderPin::CReader::ReadData(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer,
                                               LONG* plRead) {
    return m_pPin->m_pWindow->ReadData(ulTimeoutMs, llPosition, lLength, pBuffer, plRead);
}

// There is nothing to set up before live reads.
STDMETHODIMP CLiveReaderPin::CReader::PrepareLiveRead() { return S_OK; }
