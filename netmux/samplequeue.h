// CSampleQueue: the samples of one multiplexer input that wait to be
// interleaved into the output stream, oldest first; and CSampleQueueNode, one
// queued copy of a sample's bytes with its times and flags.
//
// Nodes are linked in the order they were appended, never sorted by time, so
// the oldest node is the first appended. m_nNodes and m_cbQueued always equal
// the count and byte total of the linked nodes: linking and unlinking are the
// only operations that change them.
//
// The queue owns its linked nodes. RemoveOldest hands a node to the caller,
// who deletes it or gives it back with Recycle. A linked node may be deleted
// at any time: its destructor unlinks it under its queue's lock.
//
// Recycled nodes wait, unlinked and uncounted, in a short spare list until
// AppendData reuses them, block and all: a stream of large samples then
// neither allocates nor touches fresh pages for every sample.
#pragma once

#include "filtercommon/buffer.h"
#include "streams.h"

class CSampleQueue;

// m_dwFlags bits.
enum : DWORD {
    QueueFlagSyncPoint = 1,
    QueueFlagDiscontinuity = 2,
    // The start and the duration are the sample's own; without it the start
    // is the queue's fallback and the duration 0.
    QueueFlagTimeValid = 4,
};

class CSampleQueueNode : public CBuffer {
public:
    CSampleQueueNode(int nQueue, REFERENCE_TIME rtStart, REFERENCE_TIME rtDuration, DWORD dwFlags);
    ~CSampleQueueNode() override;

    // Leaves the owner's list (under the owner's lock); nothing when unlinked.
    void Unlink();
    // An unlinked node made ready for another sample: the given times and
    // flags, no bytes, its block kept.
    void Reuse(int nQueue, REFERENCE_TIME rtStart, REFERENCE_TIME rtDuration, DWORD dwFlags);

    int m_nQueue;
    // The links and the owner are guarded by the owner's m_csQueue.
    CSampleQueueNode* m_pOlder;
    CSampleQueueNode* m_pNewer;
    REFERENCE_TIME m_rtStart;
    REFERENCE_TIME m_rtDuration;
    DWORD m_dwFlags;
    CSampleQueue* m_pOwner;
};

class CSampleQueue {
public:
    explicit CSampleQueue(int nQueue);
    virtual ~CSampleQueue();
    CSampleQueue(const CSampleQueue&) = delete;
    CSampleQueue& operator=(const CSampleQueue&) = delete;

    // Copies the sample's bytes into one node per node size (the multiplexer
    // passes the sample's length, so one node per sample).
    HRESULT QueueSample(IMediaSample* pSample, LONG cbSyncNode, LONG cbOtherNode);
    // Without QueueFlagTimeValid the node starts at m_rtNext with duration 0.
    // A byte count of 0 links nothing; a node size below 1 while bytes remain
    // is E_INVALIDARG with nothing linked.
    HRESULT AppendData(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop, DWORD dwFlags,
                       LONG cbSyncNode, LONG cbOtherNode);
    // QueueSample in two halves, so that a producer copies the sample's
    // bytes while the worker may take nodes: CopySample makes the nodes
    // (times, flags, m_rtNext as AppendData) unlinked, chained oldest first
    // through m_pNewer, holding m_csQueue only to read and move m_rtNext and
    // to take spares, never during the copy; LinkNodes then links the chain.
    // On a failure *ppChain holds the nodes made before it, which AppendData
    // would have linked. Only the thread that delivers to this queue calls
    // them, as it alone moves m_rtNext.
    HRESULT CopySample(IMediaSample* pSample, LONG cbSyncNode, LONG cbOtherNode, CSampleQueueNode** ppChain);
    void LinkNodes(CSampleQueueNode* pChain);
    // Links the node as the newest, unlinking it from any queue first.
    void AddNode(CSampleQueueNode* pNode);

    // 0 for an empty queue.
    REFERENCE_TIME GetOldestStart();
    REFERENCE_TIME GetNewestStop();
    REFERENCE_TIME GetDuration();
    // NULL for an empty queue; the caller deletes or recycles the node.
    CSampleQueueNode* RemoveOldest();
    // Takes back a node that this queue made (unlinking it first) for
    // AppendData to reuse; deletes it when the spare list is full or its
    // block too large to keep.
    void Recycle(CSampleQueueNode* pNode);
    // Deletes the oldest complete group (a sync node and the nodes up to the
    // next sync node) and marks the next sync node as a discontinuity: 0.
    // 1 when no group is complete, with nothing changed.
    int DropGroup();
    HRESULT Flush();
    // Flush, and the fallback start back to 0.
    HRESULT Reset();

    // The lock callers take to read m_nNodes and m_cbQueued consistently with
    // the ends of the queue. Innermost of the multiplexer's locks (after its
    // queue lock); re-entrant, because a node's destructor takes it again
    // inside DropGroup, Flush and the destructor.
    CCritSec* Lock() VORN_RETURN_CAPABILITY(m_csQueue) { return &m_csQueue; }

    const int m_nQueue;
    // Start of the next sample without time stamps: the end of the last node
    // appended, overwritten by the input pin before each sample. Guarded by
    // m_csQueue.
    REFERENCE_TIME m_rtNext VORN_GUARDED_BY(m_csQueue);
    // Guards every field below, m_rtNext, and the links and owner of the
    // nodes in the list.
    CCritSec m_csQueue;
    LONG m_nNodes VORN_GUARDED_BY(m_csQueue);
    LONG m_cbQueued VORN_GUARDED_BY(m_csQueue);
    CSampleQueueNode* m_pOldest VORN_GUARDED_BY(m_csQueue);
    CSampleQueueNode* m_pNewest VORN_GUARDED_BY(m_csQueue);

    // The spare list's bounds: a few nodes, each of a block no larger than
    // a large video frame.
    static constexpr LONG kMaxSpareNodes = 4;
    static constexpr LONG kMaxSpareBlock = 4 * 1024 * 1024;

private:
    friend class CSampleQueueNode;
    // A spare node, or NULL. With m_csQueue held.
    CSampleQueueNode* TakeSpare();
    // CopySample's work on bytes already read from the sample.
    HRESULT MakeNodes(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop, DWORD dwFlags,
                      LONG cbSyncNode, LONG cbOtherNode, CSampleQueueNode** ppChain);
    void DeleteSpares();

    // Spare nodes, chained through m_pNewer (m_pOwner NULL: not linked).
    // Guarded by m_csQueue.
    CSampleQueueNode* m_pSpare;
    LONG m_nSpare;
    // Called by a node with m_csQueue held.
    void UnlinkNode(CSampleQueueNode* pNode) VORN_REQUIRES(m_csQueue);
    void DeleteAll();
};
