// CThreadBufferQueue: the bytes a connection's callers hand to Send, held in
// 16384-byte chunks until the connection's socket thread has written them.
//
// The chunks form a ring that starts small and doubles up to a maximum; a
// single record too large for the whole ring grows it past the maximum by
// what that record needs, and the ring returns to the maximum once it has
// drained to half of it. Each
// chunk carries the media-time range of its bytes, so the queue can say how
// much stream time it holds and can drop its oldest chunks when the client
// falls behind. A producer never blocks for long: when the ring is full and
// cannot grow it waits at most 75 ms (SetRemoveWait: as long as its owner
// chose, or not at all) for the socket thread to free a chunk, then discards
// old data and queues its record.
//
// The socket thread takes chunks with PeekHead, writes them outside the lock
// and removes them with RemoveHead. PeekHead puts the head in flight: until
// RemoveHead (or EmptySendQueue, FreeQueue) it is neither pruned nor appended
// to, and its sent offset (SetHeadSent) is kept with it, so that a chunk
// whose sending is interrupted resumes where it stopped and the stream never
// carries a byte twice or a partly sent chunk followed by later data.
// TakeRun does the same for a run of chunks from the head on, which the
// socket thread writes with one gathered send outside the lock and ends with
// FinishRun.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/dshow/base/amevent.h"
#include "platform/dshow/base/critsec.h"
#include "windows.h"

inline constexpr ULONG kcbQueueChunk = 16384;
// How long a producer waits for a chunk to leave a full ring before it
// prunes.
inline constexpr DWORD kQueueRemoveWaitMs = 75;

struct QueueEntry {
    BYTE* pbData;  // kcbQueueChunk bytes, kept until FreeQueue
    ULONG cbUsed;  // 0 marks a free entry
    // Send time-out of the chunk, compared as signed: the smallest of the
    // records that put bytes into it.
    ULONG nTimeout;
    LONGLONG tStart;  // smallest start time of the pieces in the chunk
    LONGLONG tStop;   // largest stop time of the pieces in the chunk
};

// The bytes of one Send with their media-time range (100 ns).
struct SendRecord {
    const BYTE* pbBuffer;
    ULONG cbBuffer;
    ULONG nTimeout;
    LONGLONG tStart;
    LONGLONG tStop;
};

// The owner's way of writing a record straight to its socket when nothing
// is queued or being written: pfnSend is one send that never waits. It
// returns how many bytes the socket took; 0 when it would block or failed
// (the owner's drain then meets the failure on its own send and stores it).
// pfnWaitWritable (may be NULL) waits at most ms for the socket to take
// more after a send that would block: S_OK when it may; anything else when
// the producer should queue the rest instead (a time-out, a pending
// command of the owner, another thread waiting on the socket, a failure the
// owner has stored).
struct DirectSend {
    ULONG (*pfnSend)(void* pContext, const BYTE* pb, ULONG cb);
    void* pContext;
    HRESULT (*pfnWaitWritable)(void* pContext, DWORD ms);
};

// Where the ring's memory comes from. The default is the C heap; tests hand
// in one that fails on demand.
struct QueueMemory {
    void* (*pfnAlloc)(void* pContext, size_t cb);
    void* (*pfnRealloc)(void* pContext, void* pv, size_t cb);
    void (*pfnFree)(void* pContext, void* pv);
    void* pContext;
};

// The queue is its own lock (the CCritSec base): it guards every member
// below. It is the innermost lock of a connection: taken last and never held
// across a wait. The one socket call made under it is the first direct send
// of a record (see SetDirectSend), which never waits; it takes only the
// platform's own locks of that socket. A producer that goes on writing its
// record itself (Queue) does so without the lock, marked as the direct
// writer in flight.
class CThreadBufferQueue : public CCritSec {
public:
    // pMemory, when given, must outlive the queue.
    CThreadBufferQueue(int nInitialSize, int nMaxSize, HRESULT* phr, const QueueMemory* pMemory = NULL);
    // Frees whatever chunks the owner has not freed with FreeQueue.
    ~CThreadBufferQueue();

    // An array of m_nSize zeroed entries; each gets its chunk when a record
    // first goes into it.
    HRESULT AllocQueue();
    // Grows the ring to nNewSize entries, keeping the order of the queued
    // chunks. E_INVALIDARG below the current size.
    HRESULT ReallocQueue(int nNewSize);
    // Whether cb bytes fit without waiting. Called with the lock held.
    BOOL HasRoom(ULONG cb);
    // S_OK queued; S_FALSE nothing queued because the ring has no chunks
    // (the socket is closing); E_POINTER for a NULL record or buffer; E_FAIL
    // when the ring stayed full and pruning found nothing to drop.
    // *pbWasEmpty (when given) tells whether the record went into an empty
    // ring: the only moment the socket thread needs waking, since it drains
    // until it finds the ring empty, and finds it so under this lock.
    //
    // With a direct send set, a record that finds the ring empty and no run
    // in flight is first offered to it, under the lock, so that no other
    // record and no run of the socket thread can come between; only what the
    // socket did not take is queued (and reported as going into an empty
    // ring). A client that keeps up then never needs its socket thread.
    //
    // When the producer may wait (a remove wait other than 0) and the
    // direct send can wait for the socket, a record the socket took only in
    // part is written on by the producer itself: it lets go of the lock
    // marked as the direct writer in flight, waits for the socket (at most
    // the remove wait, and the record's time-out, since the last progress)
    // and sends again, as the socket thread would, but without the copy
    // into the ring and the hand-over. Only a time-out, a command pending
    // for the owner, a receive waiting on the socket, another producer or a
    // failure makes it queue the rest. While the mark is set the ring stays
    // empty: TakeRun takes nothing, and other producers wait for the mark to
    // go (the writer gives up at its next wait when it sees them), so that
    // nothing overtakes the rest, which is queued before the mark goes.
    HRESULT Queue(const SendRecord* pRecord, BOOL* pbWasEmpty = NULL);
    // Sets (or with NULL ends) the direct send. Only while the one who
    // drains the ring is running: what the socket does not take must have
    // someone to write it later. pDirect must stay valid until it is ended;
    // FreeQueue ends it. Waits for a direct writer in flight to finish: the
    // owner may give up the socket once this returns.
    void SetDirectSend(const DirectSend* pDirect);
    // How long Queue waits on a full ring for a chunk to leave before it
    // prunes: kQueueRemoveWaitMs unless set; 0 prunes at once, so that a
    // producer serving many queues is never held up by one of them.
    void SetRemoveWait(DWORD dwMilliseconds);
    // Copies the next part of a record into one chunk: 1 when the chunk is
    // full and the record goes on in the next one, 0 when the record is done.
    // Called by Queue only, with the lock held.
    HRESULT SetBuffer(QueueEntry* pEntry, const SendRecord* pRecord, ULONG* pcbDone);
    BOOL WaitForRemove(DWORD dwMilliseconds);
    // Copies the head entry and puts it in flight. *pcbSent (when given)
    // receives how many of its bytes have already been written. E_FAIL when
    // the ring is empty.
    HRESULT PeekHead(QueueEntry* pHead, ULONG* pcbSent = NULL);
    // Copies up to nMax entries from the head on, oldest first, and returns
    // how many; *pcbHeadSent receives how many bytes of the head are written
    // already (0 unless it is in flight). Changes nothing: a caller that
    // uses the run while it holds the queue's lock sees it as it stays.
    int PeekRun(QueueEntry* pEntries, int nMax, ULONG* pcbHeadSent);
    // As PeekRun, but puts the run in flight, so that the caller may write
    // its chunks without the lock: until FinishRun its entries are neither
    // pruned, appended to nor removed by anyone else. One run at a time.
    int TakeRun(QueueEntry* pEntries, int nMax, ULONG* pcbHeadSent);
    // Ends the run in flight after cbWritten of its bytes (counted from the
    // head's sent offset) went out: the chunks written whole leave the ring,
    // a chunk written in part becomes the head in flight with its offset.
    HRESULT FinishRun(ULONG cbWritten);
    // Records that cbSent bytes of the head in flight have been written.
    HRESULT SetHeadSent(ULONG cbSent);
    // Removes the head (the chunk in flight, when there is one).
    HRESULT RemoveHead();
    // Drops the oldest chunks (never the one in flight) until they cover
    // tDuration of media time and cbNeeded bytes counted as whole chunks, or
    // until nothing is left to drop. E_FAIL when nothing could be dropped.
    HRESULT PruneQueue(LONGLONG tDuration, int cbNeeded);
    // The tail's stop time minus the head's start time; 0 when empty.
    HRESULT GetDuration(LONGLONG* pDuration);
    // Returns to empty, keeping the chunks.
    HRESULT EmptySendQueue();
    // Frees every chunk and the array; m_nSize stays.
    HRESULT FreeQueue();

protected:
    // The ring size that lets a record of cb bytes be queued whole beside a
    // full ring, when the record alone needs more than m_nMaxSize entries;
    // else 0.
    int OversizedLimit(ULONG cb) const;
    // Brings a ring grown for an oversized record back to m_nMaxSize entries
    // once few enough are in use. Under the lock.
    void ShrinkToMaxSize();
    // Frees the ring, or parks it when a run taken from it is being written
    // without the lock: its chunks must outlive that write. Under the lock.
    void FreeChunks();
    void FreeParked();
    // Gives a chunk to each entry from iFirst on that a record of cb bytes
    // written there would go into and has none yet; FALSE when the memory
    // runs out. Under the lock.
    BOOL EnsureChunks(int iFirst, ULONG cb) VORN_REQUIRES(this);
    // One chunk from the queue's memory, counted for
    // CompactFreedQueueMemory; NULL when none is left.
    BYTE* AllocChunk();
    void FreeChunk(BYTE* pb);
    // Marks the head free and advances m_nFirst unless the ring is empty.
    void DropHead();
    // Writes on the rest of a record the socket took in part, without the
    // lock, marked as the direct writer in flight; returns with the lock
    // held, how many more bytes went out, and in *pdwSinceProgress how long
    // the socket has taken nothing. Under the lock.
    ULONG WriteOnDirectly(const BYTE* pb, ULONG cb, DWORD dwBudgetMs, DWORD* pdwSinceProgress) VORN_REQUIRES(this);
    // Waits until no direct writer is in flight. Under the lock, which it
    // lets go of while it waits.
    void WaitForDirectWriter() VORN_REQUIRES(this);
    // Entries from the head on that Queue must not append to: the head
    // alone, or the whole run in flight.
    int NoAppendCount() const { return m_nRunInFlight > 1 ? m_nRunInFlight : 1; }

    QueueEntry* m_pQueue;      // the ring; NULL before AllocQueue and after FreeQueue
    CAMEvent m_evQueueRemove;  // auto-reset: set when chunks leave the ring
    int m_nMaxSize;            // entries the ring may grow to
    int m_nSize;               // entries now
    int m_nCount;              // entries in use, from the head
    int m_nFirst;              // the head: oldest chunk, next to send
    int m_nLast;               // the tail: the chunk being filled
    int m_cbQueued;            // sum of cbUsed over the ring
    BOOL m_bHeadInFlight;      // the head was handed out by PeekHead
    ULONG m_cbHeadSent;        // bytes of the head in flight already written
    int m_nRunInFlight;        // entries from the head handed out by TakeRun, 0 when none
    // A ring freed while a run of it was in flight (at most one run exists
    // at a time, so at most one ring is parked); freed by FinishRun or the
    // destructor.
    QueueEntry* m_pParked;
    int m_nParkedSize;
    const QueueMemory* m_pMemory;
    // Read by producers outside the lock: a plain word that only changes
    // the length of a wait.
    std::atomic<DWORD> m_dwRemoveWaitMs;
    // The owner's non-blocking send for records that find nothing queued;
    // NULL: every record is queued.
    const DirectSend* m_pDirectSend;
    // A producer is writing a record to the socket without the lock (see
    // Queue); the ring is empty and nobody appends while it is set.
    BOOL m_bDirectWriter;
    // Threads in WaitForDirectWriter. Changed under the lock; read by the
    // direct writer without it, to give up at its next wait.
    std::atomic<int> m_cDirectWaiters;
    // Manual-reset: set when the direct writer ends while someone waits for
    // it, reset when the next one starts (m_bDirectWriterDoneSet says which,
    // so that a writer nobody waits for touches no event).
    CAMEvent m_evDirectWriterDone;
    BOOL m_bDirectWriterDoneSet;
};

// Gives the heap pages of freed rings back to the system once enough rings
// have gone since the last time. Called where a connection has freed its
// ring, outside every lock: it walks the whole heap.
void CompactFreedQueueMemory();

// Room for the longest duration text ("-9223372036854775.808s") and its
// terminator.
constexpr size_t kcchDuration = 30;
// "1.250s" or "-750ms", written into the caller's buffer (every connection's
// threads trace at the same time, so the text is never kept here) and
// returned; the empty text unless this component traces.
const char* FormatDuration(LONGLONG ms, char* psz, size_t cch);
