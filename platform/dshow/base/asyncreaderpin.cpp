#include "platform/dshow/base/asyncreaderpin.h"

#include <chrono>

#include "platform/dshow/base/memallocator.h"
#include "annotatedmutex.h"

namespace {

const HRESULT kEndOfData = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

}  // namespace

CAsyncReaderPin::CAsyncReaderPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                                 ReadLocking readLocking)
    : CBasePin(pObjectName, pFilter, pLock, phr, u"Output", PINDIR_OUTPUT), m_readLocking(readLocking) {}

STDMETHODIMP CAsyncReaderPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IAsyncReader) return GetReaderInterface(AsyncReader(), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAsyncReaderPin::GetReaderInterface(LPUNKNOWN pUnk, void** ppv) {
    m_bQueriedForReader = true;
    return GetInterface(pUnk, ppv);
}

HRESULT CAsyncReaderPin::CheckConnect(IPin* pPin) {
    m_bQueriedForReader = false;
    return CBasePin::CheckConnect(pPin);
}

HRESULT CAsyncReaderPin::CompleteConnect(IPin* pReceivePin) {
    if (!m_bQueriedForReader) return VFW_E_NO_TRANSPORT;
    return CBasePin::CompleteConnect(pReceivePin);
}

STDMETHODIMP CAsyncReaderPin::BeginFlush() { return E_UNEXPECTED; }

STDMETHODIMP CAsyncReaderPin::EndFlush() { return E_UNEXPECTED; }

HRESULT CAsyncReaderPin::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                          IMemAllocator** ppActual) {
    CheckPointer(pProps, E_POINTER);
    CheckPointer(ppActual, E_POINTER);
    *ppActual = nullptr;
    ALLOCATOR_PROPERTIES request = *pProps;
    if (request.cbAlign <= 0) request.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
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

HRESULT CAsyncReaderPin::ReadSample(IMediaSample* pSample) {
    REFERENCE_TIME tStart = 0, tStop = 0;
    if (pSample->GetTime(&tStart, &tStop) != S_OK) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (tStart < 0 || tStop < tStart) return E_INVALIDARG;
    const LONGLONG position = tStart / UNITS;
    const LONGLONG length = tStop / UNITS - position;
    if (length > pSample->GetSize()) return VFW_E_BUFFER_OVERFLOW;
    BYTE* pBuffer = nullptr;
    HRESULT hr = pSample->GetPointer(&pBuffer);
    if (FAILED(hr)) return hr;

    LONG got = 0;
    hr = ReadRange(position, LONG(length), pBuffer, &got);
    pSample->SetActualDataLength(got);
    if (hr == S_FALSE || hr == kEndOfData) {
        REFERENCE_TIME tEnd = (position + got) * UNITS;
        pSample->SetTime(&tStart, &tEnd);
    }
    return hr;
}

HRESULT CAsyncReaderPin::Request(IMediaSample* pSample, DWORD_PTR dwUser) {
    CheckPointer(pSample, E_POINTER);
    vorn::MutexLock lock(m_queueLock);
    if (m_bFlushing) return VFW_E_WRONG_STATE;
    HRESULT hr;
    if (m_readLocking == ReadLocking::UnderQueueLock) {
        hr = ReadSample(pSample);
    } else {
        lock.Unlock();
        hr = ReadSample(pSample);
        lock.Lock();
    }
    // Checks of the request itself, and a start past the end, refuse the
    // sample; a failed read completes it with the failure.
    if (hr == kEndOfData || hr == VFW_E_SAMPLE_TIME_NOT_SET || hr == E_INVALIDARG || hr == VFW_E_BUFFER_OVERFLOW ||
        hr == E_POINTER) {
        return hr;
    }
    m_completed.push_back({pSample, dwUser, hr});
    m_queueChanged.notify_all();
    return S_OK;
}

HRESULT CAsyncReaderPin::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) {
    CheckPointer(ppSample, E_POINTER);
    CheckPointer(pdwUser, E_POINTER);
    *ppSample = nullptr;
    *pdwUser = 0;
    vorn::MutexLock lock(m_queueLock);
    auto ready = [this]() VORN_REQUIRES(m_queueLock) { return m_bFlushing || !m_completed.empty(); };
    if (dwTimeout == INFINITE) {
        lock.Wait(m_queueChanged, ready);
    } else if (!lock.WaitFor(m_queueChanged, std::chrono::milliseconds(dwTimeout), ready)) {
        return VFW_E_TIMEOUT;
    }
    if (m_completed.empty()) return VFW_E_WRONG_STATE;
    const Completed done = m_completed.front();
    m_completed.pop_front();
    *ppSample = done.pSample;
    *pdwUser = done.dwUser;
    return m_bFlushing ? VFW_E_WRONG_STATE : done.hr;
}

HRESULT CAsyncReaderPin::BeginReadFlush() {
    // First end the waits of reads in progress: with reads under the queue
    // lock, taking the lock waits for them.
    OnBeginFlush();
    vorn::MutexLock lock(m_queueLock);
    m_bFlushing = true;
    m_queueChanged.notify_all();
    return S_OK;
}

HRESULT CAsyncReaderPin::EndReadFlush() {
    // The derived pin's reads first, so that a request let through by the
    // queue finds them open again.
    OnEndFlush();
    vorn::MutexLock lock(m_queueLock);
    m_bFlushing = false;
    return S_OK;
}
