#include "readrequestqueue.h"

#include <algorithm>
#include <chrono>

#include "reftime.h"
#include "unknown.h"

namespace {

const HRESULT kEndOfFile = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

}  // namespace

HRESULT CReadRequestQueue::ReadAt(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead) {
    *pcbRead = 0;
    if (llPosition < 0 || lLength < 0) return E_INVALIDARG;
    if (lLength == 0) return S_OK;
    if (!pBuffer) return E_POINTER;
    LONGLONG size = 0;
    HRESULT hr = m_pFile->Size(&size);
    if (FAILED(hr)) return hr;
    if (llPosition >= size) return kEndOfFile;
    const LONG wanted = LONG(std::min<LONGLONG>(lLength, size - llPosition));
    hr = m_pFile->Read(llPosition, wanted, pBuffer, pcbRead);
    if (FAILED(hr)) return hr;
    return *pcbRead == lLength ? S_OK : S_FALSE;
}

HRESULT CReadRequestQueue::ReadSample(IMediaSample* pSample) {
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
    hr = ReadAt(position, LONG(length), pBuffer, &got);
    pSample->SetActualDataLength(got);
    if (hr == S_FALSE || hr == kEndOfFile) {
        REFERENCE_TIME tEnd = (position + got) * UNITS;
        pSample->SetTime(&tStart, &tEnd);
    }
    return hr;
}

HRESULT CReadRequestQueue::Request(IMediaSample* pSample, DWORD_PTR dwUser) {
    CheckPointer(pSample, E_POINTER);
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bFlushing) return VFW_E_WRONG_STATE;
    const HRESULT hr = ReadSample(pSample);
    // Checks of the request itself, and a start past the end, refuse the
    // sample; a failed read completes it with the failure.
    if (hr == kEndOfFile || hr == VFW_E_SAMPLE_TIME_NOT_SET || hr == E_INVALIDARG || hr == VFW_E_BUFFER_OVERFLOW) {
        return hr;
    }
    m_completed.push_back({pSample, dwUser, hr});
    m_changed.notify_all();
    return S_OK;
}

HRESULT CReadRequestQueue::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) {
    CheckPointer(ppSample, E_POINTER);
    CheckPointer(pdwUser, E_POINTER);
    *ppSample = nullptr;
    *pdwUser = 0;
    std::unique_lock<std::mutex> lock(m_lock);
    auto ready = [this] { return m_bFlushing || !m_completed.empty(); };
    if (dwTimeout == INFINITE) {
        m_changed.wait(lock, ready);
    } else if (!m_changed.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready)) {
        return VFW_E_TIMEOUT;
    }
    if (m_completed.empty()) return VFW_E_WRONG_STATE;
    const Completed done = m_completed.front();
    m_completed.pop_front();
    *ppSample = done.pSample;
    *pdwUser = done.dwUser;
    return m_bFlushing ? VFW_E_WRONG_STATE : done.hr;
}

HRESULT CReadRequestQueue::SyncReadAligned(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    return ReadSample(pSample);
}

HRESULT CReadRequestQueue::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) {
    LONG got = 0;
    return ReadAt(llPosition, lLength, pBuffer, &got);
}

HRESULT CReadRequestQueue::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
    if (!pTotal && !pAvailable) return E_POINTER;
    LONGLONG size = 0;
    HRESULT hr = m_pFile->Size(&size);
    if (FAILED(hr)) return hr;
    if (pTotal) *pTotal = size;
    if (pAvailable) *pAvailable = size;
    return S_OK;
}

HRESULT CReadRequestQueue::BeginFlush() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bFlushing = true;
    m_changed.notify_all();
    return S_OK;
}

HRESULT CReadRequestQueue::EndFlush() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bFlushing = false;
    return S_OK;
}
