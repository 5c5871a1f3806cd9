#include "platform/dshow/runtime/filewriterpuller.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "platform/dshow/runtime/filewriter.h"

namespace {

const HRESULT kEndOfFile = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

}  // namespace

CFileWriterPuller::~CFileWriterPuller() {
    Stop();
    Disconnect();
}

HRESULT CFileWriterPuller::Connect(IAsyncReader* pReader) {
    CheckPointer(pReader, E_POINTER);
    Disconnect();
    IMemAllocator* pPreferred = nullptr;
    HRESULT hr = CreateMemoryAllocator(&pPreferred);
    if (FAILED(hr)) return hr;
    ALLOCATOR_PROPERTIES request = {1, kChunkBytes, 1, 0};
    IMemAllocator* pActual = nullptr;
    hr = pReader->RequestAllocator(pPreferred, &request, &pActual);
    pPreferred->Release();
    if (FAILED(hr)) return hr;
    if (!pActual) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES props = {};
    hr = pActual->GetProperties(&props);
    if (SUCCEEDED(hr) && props.cBuffers < 1) hr = VFW_E_SIZENOTSET;
    // A reader that wants aligned reads gets chunks that are whole multiples
    // of its alignment; a buffer smaller than one aligned unit cannot be read
    // into at all.
    const LONG align = std::max<LONG>(1, props.cbAlign);
    const LONG chunk = std::min<LONG>(props.cbBuffer, kChunkBytes) / align * align;
    if (SUCCEEDED(hr) && chunk <= 0) hr = VFW_E_BADALIGN;
    if (FAILED(hr)) {
        pActual->Release();
        return hr;
    }
    pReader->AddRef();
    m_pReader = pReader;
    m_pAllocator = pActual;
    m_cbChunk = chunk;
    m_cbAlign = align;
    m_bConnected = true;
    return S_OK;
}

void CFileWriterPuller::Disconnect() {
    m_bConnected = false;
    if (m_pAllocator) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pReader) m_pReader->Release();
    m_pReader = nullptr;
    m_cbChunk = 0;
    m_cbAlign = 1;
}

HRESULT CFileWriterPuller::Commit() { return m_pAllocator ? m_pAllocator->Commit() : VFW_E_NOT_CONNECTED; }

HRESULT CFileWriterPuller::Decommit() { return m_pAllocator ? m_pAllocator->Decommit() : S_OK; }

HRESULT CFileWriterPuller::Start() {
    if (!m_pReader) return VFW_E_NOT_CONNECTED;
    // A pass that ended by itself has left a thread to collect.
    Stop();
    try {
        m_worker = std::thread([this] { Pass(); });
    } catch (const std::system_error&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CFileWriterPuller::Stop() {
    if (!m_worker.joinable()) return;
    m_bCancel = true;
    // A graph that stopped itself from an event the worker sent would wait
    // for itself here; the thread is collected by the next Start or Stop.
    if (m_worker.get_id() == std::this_thread::get_id()) return;
    // A read that waits for data (a live reader) returns when flushed; a
    // pass that has ended reads nothing more.
    const bool bFlush = !m_bFinished;
    if (bFlush) m_pReader->BeginFlush();
    m_worker.join();
    if (bFlush) m_pReader->EndFlush();
    m_bCancel = false;
    m_bFinished = false;
}

void CFileWriterPuller::Pass() {
    const HRESULT hr = Copy();
    m_bFinished = true;
    if (m_bCancel) return;
    if (FAILED(hr)) {
        m_pWriter->PullFailed(hr);
    } else {
        m_pWriter->StreamEnded();
    }
}

HRESULT CFileWriterPuller::Copy() {
    LONGLONG total = 0, available = 0;
    HRESULT hr = m_pReader->Length(&total, &available);
    if (FAILED(hr)) return hr;
    if (total < 0) return E_UNEXPECTED;
    if (total > kMaxBytes) return HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
    hr = m_pWriter->BeginPulledFile();
    if (FAILED(hr) || total == 0) return hr;

    IMediaSample* pSample = nullptr;
    hr = m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* pData = nullptr;
    hr = pSample->GetPointer(&pData);
    // Each round either advances by at least one byte or ends the pass, so
    // there are at most `total` rounds; Stop ends them early.
    for (LONGLONG position = 0; SUCCEEDED(hr) && position < total && !m_bCancel;) {
        const LONGLONG left = total - position;
        // The last read is rounded up to the alignment; the reader then
        // answers with the bytes up to its end (S_FALSE).
        const LONG wanted = left >= m_cbChunk ? m_cbChunk : LONG((left + m_cbAlign - 1) / m_cbAlign * m_cbAlign);
        REFERENCE_TIME tStart = position * UNITS;
        REFERENCE_TIME tStop = (position + wanted) * UNITS;
        hr = pSample->SetTime(&tStart, &tStop);
        if (SUCCEEDED(hr)) hr = pSample->SetActualDataLength(0);
        if (FAILED(hr)) break;
        hr = m_pReader->SyncReadAligned(pSample);
        if (hr == kEndOfFile) {
            hr = S_OK;
            break;
        }
        if (FAILED(hr)) break;
        const bool bShort = hr == S_FALSE;
        // Nothing beyond the length the pass started with, even if the
        // reader returns more.
        const LONG got =
            LONG(std::clamp<LONGLONG>(pSample->GetActualDataLength(), 0, std::min<LONGLONG>(wanted, left)));
        if (got > 0) hr = m_pWriter->WritePulled(position, pData, got);
        if (FAILED(hr)) break;
        position += got;
        if (bShort || got == 0) {
            hr = S_OK;
            break;
        }
    }
    pSample->Release();
    return hr;
}
