#include "livereader/livewindow.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "vfwmsgs.h"
#include "vornmedia.h"
#include "winerror.h"
#include "winsock2.h"

namespace {

const HRESULT kTimedOut = HRESULT_FROM_WIN32(WSAETIMEDOUT);
// Chunks kept for reuse beyond those in the window.
constexpr size_t kMaxSpareChunks = 2;

}  // namespace

HRESULT CLiveWindow::Append(const BYTE* pData, size_t cb) {
    vorn::MutexLock lock(m_lock);
    while (cb > 0) {
        const LONGLONG offset = m_llEnd - m_llFirstChunk;
        const size_t index = static_cast<size_t>(offset / kChunkSize);
        if (index == m_chunks.size()) {
            std::unique_ptr<BYTE[]> chunk;
            if (!m_spare.empty()) {
                chunk = std::move(m_spare.back());
                m_spare.pop_back();
            } else {
                chunk.reset(new (std::nothrow) BYTE[kChunkSize]);
                if (!chunk) return E_OUTOFMEMORY;
            }
            m_chunks.push_back(std::move(chunk));
        }
        const size_t at = static_cast<size_t>(offset % kChunkSize);
        const size_t n = std::min(cb, static_cast<size_t>(kChunkSize) - at);
        std::memcpy(m_chunks[index].get() + at, pData, n);
        pData += n;
        cb -= n;
        m_llEnd += static_cast<LONGLONG>(n);
        TrimLocked();
    }
    if (m_cWaiters > 0) m_changed.notify_all();
    return S_OK;
}

void CLiveWindow::End(HRESULT hrAtEnd, HRESULT hrReport) {
    vorn::MutexLock lock(m_lock);
    if (m_bEnded) return;
    m_bEnded = true;
    m_hrAtEnd = hrAtEnd;
    m_hrReport = hrReport;
    m_changed.notify_all();
}

void CLiveWindow::Restart() {
    vorn::MutexLock lock(m_lock);
    m_bEnded = false;
    m_hrAtEnd = S_OK;
    m_hrReport = S_OK;
    m_bEndReported = false;
}

HRESULT CLiveWindow::ClaimEndReport(HRESULT hrRead) {
    vorn::MutexLock lock(m_lock);
    if (!m_bEnded || m_bEndReported || hrRead != m_hrAtEnd) return S_OK;
    HRESULT hr = m_hrReport;
    if (SUCCEEDED(hr) && hrRead != HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) && hrRead != VFW_E_WRONG_STATE) hr = hrRead;
    if (SUCCEEDED(hr)) return S_OK;
    m_bEndReported = true;
    return hr;
}

bool CLiveWindow::HasEnded() {
    vorn::MutexLock lock(m_lock);
    return m_bEnded;
}

HRESULT CLiveWindow::SetWindowSize(LONGLONG cb) {
    if (cb < kMinWindowSize || cb > kMaxWindowSize) return E_INVALIDARG;
    vorn::MutexLock lock(m_lock);
    m_cbWindow = cb;
    TrimLocked();
    // Readers waiting before the new start fail now rather than later.
    m_changed.notify_all();
    return S_OK;
}

LONGLONG CLiveWindow::WindowSize() {
    vorn::MutexLock lock(m_lock);
    return m_cbWindow;
}

LONGLONG CLiveWindow::WindowStartLocked() const { return std::max<LONGLONG>(0, m_llEnd - m_cbWindow); }

LONGLONG CLiveWindow::WindowStart() {
    vorn::MutexLock lock(m_lock);
    return WindowStartLocked();
}

void CLiveWindow::TrimLocked() {
    const LONGLONG start = WindowStartLocked();
    // The chunk that holds the window's first byte stays; whole chunks before
    // it go to the spares (up to their limit) or are freed.
    while (!m_chunks.empty() && m_llFirstChunk + kChunkSize <= start) {
        if (m_spare.size() < kMaxSpareChunks) m_spare.push_back(std::move(m_chunks.front()));
        m_chunks.pop_front();
        m_llFirstChunk += kChunkSize;
    }
    if (m_chunks.empty()) m_llFirstChunk = m_llEnd - m_llEnd % kChunkSize;
}

LONGLONG CLiveWindow::HeldBytes() {
    vorn::MutexLock lock(m_lock);
    return static_cast<LONGLONG>(m_chunks.size() + m_spare.size()) * kChunkSize;
}

HRESULT CLiveWindow::CheckReadLocked(LONGLONG llPosition, LONG lLength, const BYTE* pBuffer, const LONG* plRead) {
    if (!plRead) return E_POINTER;
    // Positions lie within Length's total; beyond it position + length
    // could overflow.
    if (llPosition < 0 || lLength < 0 || llPosition > kTotalLength) return E_INVALIDARG;
    if (lLength > 0 && !pBuffer) return E_POINTER;
    if (llPosition < WindowStartLocked()) return LIVEREADER_E_BEFORE_WINDOW;
    return S_OK;
}

LONG CLiveWindow::CopyLocked(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) {
    if (llPosition >= m_llEnd) return 0;
    const LONG total = static_cast<LONG>(std::min<LONGLONG>(lLength, m_llEnd - llPosition));
    LONG done = 0;
    while (done < total) {
        const LONGLONG offset = llPosition + done - m_llFirstChunk;
        const size_t index = static_cast<size_t>(offset / kChunkSize);
        const size_t at = static_cast<size_t>(offset % kChunkSize);
        const LONG n = static_cast<LONG>(std::min<LONGLONG>(total - done, kChunkSize - static_cast<LONGLONG>(at)));
        std::memcpy(pBuffer + done, m_chunks[index].get() + at, static_cast<size_t>(n));
        done += n;
    }
    return total;
}

HRESULT CLiveWindow::ReadAvailable(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) {
    if (plRead) *plRead = 0;
    vorn::MutexLock lock(m_lock);
    HRESULT hr = CheckReadLocked(llPosition, lLength, pBuffer, plRead);
    if (FAILED(hr)) return hr;
    if (lLength > 0 && llPosition >= m_llEnd && m_bEnded) return m_hrAtEnd;
    *plRead = CopyLocked(llPosition, lLength, pBuffer);
    return S_OK;
}

HRESULT CLiveWindow::ReadData(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) {
    if (plRead) *plRead = 0;
    vorn::MutexLock lock(m_lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulTimeoutMs);
    for (;;) {
        if (m_bFlushing) return VFW_E_WRONG_STATE;
        HRESULT hr = CheckReadLocked(llPosition, lLength, pBuffer, plRead);
        if (FAILED(hr)) return hr;
        if (lLength == 0) return S_OK;
        if (llPosition < m_llEnd) {
            *plRead = CopyLocked(llPosition, lLength, pBuffer);
            return S_OK;
        }
        if (m_bEnded) return m_hrAtEnd;
        ++m_cWaiters;
        const std::cv_status status = lock.WaitUntil(m_changed, deadline);
        --m_cWaiters;
        if (status == std::cv_status::timeout && !m_bFlushing && !m_bEnded && llPosition >= m_llEnd) {
            return kTimedOut;
        }
    }
}

HRESULT CLiveWindow::ReadRange(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) {
    if (plRead) *plRead = 0;
    vorn::MutexLock lock(m_lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulTimeoutMs);
    for (;;) {
        if (m_bFlushing) return VFW_E_WRONG_STATE;
        HRESULT hr = CheckReadLocked(llPosition, lLength, pBuffer, plRead);
        if (FAILED(hr)) return hr;
        if (llPosition + lLength <= m_llEnd) {
            *plRead = CopyLocked(llPosition, lLength, pBuffer);
            return S_OK;
        }
        if (m_bEnded) {
            if (llPosition >= m_llEnd) return m_hrAtEnd;
            *plRead = CopyLocked(llPosition, lLength, pBuffer);
            return S_FALSE;
        }
        ++m_cWaiters;
        const std::cv_status status = lock.WaitUntil(m_changed, deadline);
        --m_cWaiters;
        if (status == std::cv_status::timeout && !m_bFlushing && !m_bEnded && llPosition + lLength > m_llEnd) {
            return VFW_E_TIMEOUT;
        }
    }
}

void CLiveWindow::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
    vorn::MutexLock lock(m_lock);
    if (pTotal) *pTotal = kTotalLength;
    if (pAvailable) *pAvailable = m_llEnd;
}

void CLiveWindow::BeginFlush() {
    vorn::MutexLock lock(m_lock);
    m_bFlushing = true;
    m_changed.notify_all();
}

void CLiveWindow::EndFlush() {
    vorn::MutexLock lock(m_lock);
    m_bFlushing = false;
}
