// CTraceSink: the one trace-file writer of a process, shared by every
// component that traces to the file.
//
// Each component carries its own copy of this code, and any of them may
// create, use or free the one sink of the process: so the sink lives on the
// process heap (HeapAlloc, freed with HeapFree by whichever component lets go
// last), its pending text is a CHeapBuffer, and its layout is the same in
// every component because all are built from this header. Components find it
// through the trace mapping (tracesinkholder.h); m_cRef holds one reference
// per component holder that found it.
//
// Lines are collected in memory and written to "c:\VORNTrace.txt" by a timer
// every 500 ms (text that has waited more than 50 ms since the last write),
// and by every Shutdown. The file is opened and closed for each write, so
// other processes, which have sinks of their own, can append between writes.
//
// The flush timer runs code of the component that started it (its copy of
// TraceFlushTimerProc), so that component deletes it when it lets go of the
// sink, waiting for a running callback; the next Append of any remaining
// component starts a new timer, owned by that component.
//
// Lock order: a component's holder lock, then the mapping's spin lock, then
// m_Lock. m_Lock is taken only by Append, Flush and Shutdown, never while a
// holder lock is held; a holder that releases the sink holds the spin lock
// meanwhile. The file is written under m_Lock only by Shutdown, which must
// leave nothing pending behind; tracing threads never wait for the disk.
#pragma once

#include "filtercommon/heapbuffer.h"
#include "filtercommon/ownedcritsec.h"
#include "filtercommon/stopwatch.h"
#include "windows.h"

class CTraceSink {
public:
    // A new sink on the process heap with no reference yet; NULL when the
    // heap is exhausted.
    static CTraceSink* Create();

    LONG AddRef() { return InterlockedIncrement(&m_cRef); }
    // Drops one reference and shuts down this component's part of the sink;
    // the last reference destroys and frees it. Returns the new count.
    LONG Release();

    // Queues the line with its line ends made CR LF; drops it when the text
    // buffer cannot grow. Starts the flush timer when none runs.
    void Append(const char* pszLine);
    HRESULT StartFlushTimer();
    // Writes the pending text, all of it or, with bOnlyIfOld, only when the
    // last write is more than 50 ms ago.
    static void Flush(CTraceSink* pSink, BOOL bOnlyIfOld);
    // Appends the bytes to the trace file, with the UTF-8 byte-order mark
    // first when the file is empty. While another opener locks the file out,
    // retries for up to 1000 ms; then, or on any other error, the bytes are
    // dropped.
    static void WriteToFile(const BYTE* pb, LONG cb);
    // Writes and frees the pending text, and deletes the flush timer when the
    // calling component started it (waiting for a running callback).
    // Polls m_Lock every 100 ms rather than waiting on it.
    void Shutdown();

    // Guards m_pText and the restarts of m_FlushWatch; last in the lock order
    // above. Polled with TryLock by Shutdown.
    COwnedCritSec m_Lock;
    // Text waiting to be written; created by the first Append, deleted by
    // every Shutdown.
    CHeapBuffer* m_pText VORN_GUARDED_BY(m_Lock);
    // Time since the last write to the file.
    CStopwatch m_FlushWatch;
    volatile LONG m_cRef;
    // The timer fields change only through interlocked operations.
    HANDLE volatile m_hTimerQueue;
    HANDLE volatile m_hTimer;
    // The component that started the timer: the address of its TraceFlags
    // word, which is distinct for every loaded component.
    const void* volatile m_pTimerOwner;
    // Keeps two timer callbacks from flushing at once.
    volatile LONG m_cTimerEntries;

private:
    CTraceSink();
    ~CTraceSink();
    CTraceSink(const CTraceSink&) = delete;
    CTraceSink& operator=(const CTraceSink&) = delete;

    // Adds the line to m_pText; m_Lock held.
    void AppendNormalised(const char* pszLine) VORN_REQUIRES(m_Lock);
    // Writes m_pText out and empties it; m_Lock held.
    void WritePendingLocked() VORN_REQUIRES(m_Lock);
    void DeleteTimer();
};

// The timer-queue callback; pvSink is the sink. It runs while a component
// being unloaded waits for it under the loader's lock, so it must not need
// that lock (no dlopen, dladdr or module lookups on its path).
void CALLBACK TraceFlushTimerProc(PVOID pvSink, BOOLEAN bTimerFired);

// The trace file of every component of every process.
extern const WCHAR g_wszTraceFile[];
