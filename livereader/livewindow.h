// CLiveWindow: the bytes a live reader has received, addressed by their
// absolute position from the first byte received (positions go on across
// reconnections), of which only the newest WindowSize() bytes are kept.
//
// Rules of the reads (what the demultiplexer relies on):
// - a position before WindowStart() fails with LIVEREADER_E_BEFORE_WINDOW,
//   never with stale bytes; WindowStart() is max(0, received - window size);
// - ReadAvailable returns at once: the bytes from the position that have
//   arrived, possibly none; at the end of an ended connection
//   HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
// - ReadData waits up to its time-out for at least one byte:
//   HRESULT_FROM_WIN32(WSAETIMEDOUT) when none came, the end code of the
//   connection at its end (ERROR_HANDLE_EOF when the peer closed or reset it,
//   VFW_E_WRONG_STATE when the reader was stopped), VFW_E_WRONG_STATE at once
//   between BeginFlush and EndFlush;
// - ReadRange (for IAsyncReader's whole-range reads) waits for every byte
//   of the range: S_OK, or S_FALSE with the bytes up to the end of an ended
//   connection.
//
// Memory: the bytes live in fixed chunks; a chunk that has left the window
// is reused for new bytes, so a stream that runs for days holds at most the
// window and two chunks, and steady streaming allocates nothing.
//
// Locking: m_lock guards everything below it; it is the innermost lock of
// the reader (taken under the filter lock, never around a call out).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "annotatedmutex.h"
#include "wintypes.h"

class CLiveWindow {
public:
    static constexpr LONGLONG kChunkSize = 65536;
    static constexpr LONGLONG kMinWindowSize = 65536;
    static constexpr LONGLONG kMaxWindowSize = 1073741824;
    static constexpr LONGLONG kDefaultWindowSize = 33554432;
    // Length's total: the largest that the demultiplexer takes (times 10^7
    // it must fit a signed 64-bit value). The stream is live, so its total
    // is not known; this is where a pull of it ends.
    static constexpr LONGLONG kTotalLength = 922337203685LL;

    CLiveWindow() = default;
    CLiveWindow(const CLiveWindow&) = delete;
    CLiveWindow& operator=(const CLiveWindow&) = delete;

    // --- the receiving side ---
    // Appends received bytes; E_OUTOFMEMORY when a chunk cannot be had.
    HRESULT Append(const BYTE* pData, size_t cb);
    // The connection ended: reads at the end of the data then return
    // hrAtEnd. Only the first end of a connection counts. hrReport: an error
    // to report although the reads see hrAtEnd (a stream cut in a packet
    // still ends its data where the last whole packet did).
    void End(HRESULT hrAtEnd, HRESULT hrReport = S_OK);
    // A new connection: its bytes follow those received so far.
    void Restart();
    bool HasEnded();
    // For a read that returned hrRead: once per connection, when hrRead is
    // the connection's end code, the error that end is to be reported with
    // (its hrReport, or the end code itself when that is an error other
    // than the orderly end and a stop); S_OK when there is none to report.
    HRESULT ClaimEndReport(HRESULT hrRead);

    // --- settings ---
    HRESULT SetWindowSize(LONGLONG cb);
    LONGLONG WindowSize();

    // --- the reading side ---
    HRESULT ReadAvailable(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead);
    HRESULT ReadData(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead);
    HRESULT ReadRange(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead);
    // Total kTotalLength; available: the count of bytes received.
    void Length(LONGLONG* pTotal, LONGLONG* pAvailable);
    LONGLONG WindowStart();
    // Bytes of chunk memory held (kept and spare), for tests and benchmarks.
    LONGLONG HeldBytes();

    void BeginFlush();
    void EndFlush();

private:
    // Checks the arguments and the window; S_OK when the read may go on.
    HRESULT CheckReadLocked(LONGLONG llPosition, LONG lLength, const BYTE* pBuffer, const LONG* plRead)
        VORN_REQUIRES(m_lock);
    // Copies what has arrived from llPosition (at least WindowStart), up to
    // lLength bytes.
    LONG CopyLocked(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) VORN_REQUIRES(m_lock);
    LONGLONG WindowStartLocked() const VORN_REQUIRES(m_lock);
    void TrimLocked() VORN_REQUIRES(m_lock);

    // Guards every member below. Innermost lock of the reader.
    vorn::Mutex m_lock;
    // Signalled when bytes arrive, the connection ends, the window moves or
    // a flush begins.
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<BYTE[]>> m_chunks VORN_GUARDED_BY(m_lock);
    std::vector<std::unique_ptr<BYTE[]>> m_spare VORN_GUARDED_BY(m_lock);
    // Position of m_chunks.front()'s first byte; a multiple of kChunkSize.
    LONGLONG m_llFirstChunk VORN_GUARDED_BY(m_lock) = 0;
    // Count of bytes received: the position of the next byte.
    LONGLONG m_llEnd VORN_GUARDED_BY(m_lock) = 0;
    LONGLONG m_cbWindow VORN_GUARDED_BY(m_lock) = kDefaultWindowSize;
    bool m_bEnded VORN_GUARDED_BY(m_lock) = false;
    HRESULT m_hrAtEnd VORN_GUARDED_BY(m_lock) = S_OK;
    HRESULT m_hrReport VORN_GUARDED_BY(m_lock) = S_OK;
    bool m_bEndReported VORN_GUARDED_BY(m_lock) = false;
    bool m_bFlushing VORN_GUARDED_BY(m_lock) = false;
    // Readers waiting on m_changed: arrivals wake only when there are any.
    int m_cWaiters VORN_GUARDED_BY(m_lock) = 0;
};
