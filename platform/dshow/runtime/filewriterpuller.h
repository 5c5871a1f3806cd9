// CFileWriterPuller: the file writer's worker for an upstream pin that is
// read, not pushed (one that answers IAsyncReader, as the file source does).
//
// Connect agrees an allocator with the reader: one buffer of kChunkBytes
// (RequestAllocator, with a memory allocator of this component preferred).
// The reader may answer with an allocator of its own; the chunk is then its
// buffer size rounded down to its alignment, so that every read starts and
// ends on an aligned byte offset.
//
// A pass copies the upstream stream into the file: it asks Length once for
// the total, has the writer empty its file, then reads from offset 0 in
// chunks with SyncReadAligned and hands each chunk to the writer at the
// offset it was read from. The pass ends, as a pushed stream ends with
// EndOfStream, at the total, at a short read (S_FALSE, whose bytes are
// written), at HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) or at a read that returns
// no bytes. A failure of Length, of a read or of a write ends it with an
// error instead, which the writer reports. Byte offsets travel in sample
// times as offset * UNITS, so a stream longer than kMaxBytes is refused with
// HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW).
//
// Start runs a pass on a thread of its own; Stop cancels it (the flag is
// looked at between chunks, and the reader is flushed so that a read that
// waits for data returns) and waits for the thread. A cancelled pass reports
// nothing.
//
// Locking: the puller has no lock of its own. Connect, Disconnect, Commit,
// Decommit, Start and Stop are called under the writer's filter lock, the
// connection calls only while the filter is stopped. The worker never takes
// the filter lock, so Stop may wait for it there: it reads m_pReader,
// m_pAllocator, m_cbChunk and m_cbAlign, which do not change while a pass
// runs, and the writer's calls take only the writer's inner locks. A Stop
// that reaches the worker itself (a graph that stops on an event the worker
// sent) only cancels; the next Start or Stop collects the thread.
#pragma once

#include <atomic>
#include <thread>

#include "streams.h"

class CFileWriter;

class CFileWriterPuller {
public:
    // The size of the chunks asked for.
    static constexpr LONG kChunkBytes = 1 << 20;
    // The longest stream whose offsets fit in sample times.
    static constexpr LONGLONG kMaxBytes = MAX_TIME / UNITS;

    explicit CFileWriterPuller(CFileWriter* pWriter) : m_pWriter(pWriter) {}
    // Stops a pass and drops the connection.
    ~CFileWriterPuller();
    CFileWriterPuller(const CFileWriterPuller&) = delete;
    CFileWriterPuller& operator=(const CFileWriterPuller&) = delete;

    // Takes the reader and agrees the allocator; on failure nothing is held.
    HRESULT Connect(IAsyncReader* pReader);
    void Disconnect();
    // True between a successful Connect and Disconnect; read without a lock
    // by the pin's streaming calls.
    bool IsConnected() const { return m_bConnected; }

    // The allocator's buffers exist while the filter is active.
    HRESULT Commit();
    HRESULT Decommit();

    // A new pass on a new thread (after waiting for a finished one).
    // E_OUTOFMEMORY when the thread cannot be made.
    HRESULT Start();
    void Stop();

private:
    // The worker: one pass, then its end or its error to the writer.
    void Pass();
    // Copies the stream; S_OK at its end, the failure otherwise.
    HRESULT Copy();

    CFileWriter* const m_pWriter;
    // Held from Connect to Disconnect.
    IAsyncReader* m_pReader = nullptr;
    IMemAllocator* m_pAllocator = nullptr;
    LONG m_cbChunk = 0;
    LONG m_cbAlign = 1;
    std::atomic<bool> m_bConnected{false};
    // Set by Stop for the worker, which looks at it between chunks.
    std::atomic<bool> m_bCancel{false};
    // Set by the worker once it reads no more.
    std::atomic<bool> m_bFinished{false};
    std::thread m_worker;
};
