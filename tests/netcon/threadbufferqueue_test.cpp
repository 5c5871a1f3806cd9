// The chunked send queue: how records split into chunks and carry their
// times, growth that keeps the order of the chunks across the ring's wrap,
// how much pruning drops, the chunk in flight, and the producer's waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tests/netcon/pattern.h"
#include "netcon/threadbufferqueue.h"
#include "winsock2.h"

namespace {

using netcontest::FillPattern;
using netcontest::PatternChecker;

constexpr ULONG kChunk = kcbQueueChunk;

// The queue with its ring open to inspection.
class TestQueue : public CThreadBufferQueue {
public:
    TestQueue(int nInitialSize, int nMaxSize, const QueueMemory* pMemory = nullptr)
        : CThreadBufferQueue(nInitialSize, nMaxSize, &m_hrCreate, pMemory) {}
    ~TestQueue() { FreeQueue(); }

    int Size() const { return m_nSize; }
    int Count() const { return m_nCount; }
    int First() const { return m_nFirst; }
    int Last() const { return m_nLast; }
    int QueuedBytes() const { return m_cbQueued; }
    bool Allocated() const { return m_pQueue != nullptr; }
    const QueueEntry& Entry(int i) const { return m_pQueue[i]; }
    const QueueEntry& Head() const { return m_pQueue[m_nFirst]; }

    // The ring's invariants: the entries in use run from the head in ring
    // order and hold bytes in a chunk of their own, all others are free, and
    // the byte count adds up.
    void ExpectConsistent() const {
        ASSERT_TRUE(Allocated());
        std::vector<bool> inUse(m_nSize, false);
        for (int i = 0; i < m_nCount; ++i) inUse[(m_nFirst + i) % m_nSize] = true;
        if (m_nCount > 0) {
            EXPECT_EQ((m_nFirst + m_nCount - 1) % m_nSize, m_nLast);
        } else {
            EXPECT_EQ(m_nFirst, m_nLast);
        }
        long sum = 0;
        for (int i = 0; i < m_nSize; ++i) {
            if (inUse[i]) {
                EXPECT_NE(m_pQueue[i].pbData, nullptr) << "entry " << i;
            }
            EXPECT_EQ(m_pQueue[i].cbUsed > 0, inUse[i]) << "entry " << i;
            EXPECT_LE(m_pQueue[i].cbUsed, kChunk);
            sum += m_pQueue[i].cbUsed;
        }
        EXPECT_EQ(sum, m_cbQueued);
    }

    // Under the lock: the direct writer's state is changed under it.
    bool DirectWriterInFlight() {
        CAutoLock lock(this);
        return m_bDirectWriter != FALSE;
    }
    int DirectWriterWaiters() { return m_cDirectWaiters.load(); }

    HRESULT m_hrCreate = S_OK;
};

// Records whose bytes follow the pattern from stream offset 0 on.
class PatternSource {
public:
    HRESULT Queue(CThreadBufferQueue& queue, ULONG cb, LONGLONG tStart = 0, LONGLONG tStop = 0,
                  ULONG nTimeout = 15000) {
        m_buffer.resize(cb);
        FillPattern(m_buffer.data(), m_offset, cb);
        const SendRecord record = {m_buffer.data(), cb, nTimeout, tStart, tStop};
        HRESULT hr = queue.Queue(&record);
        if (hr == S_OK) m_offset += cb;
        return hr;
    }
    uint64_t Offset() const { return m_offset; }

private:
    std::vector<uint8_t> m_buffer;
    uint64_t m_offset = 0;
};

// Takes every chunk off the head, as the socket thread does, and feeds the
// checker; returns how many chunks there were.
int Drain(CThreadBufferQueue& queue, PatternChecker* checker) {
    int chunks = 0;
    QueueEntry head;
    while (queue.PeekHead(&head) == S_OK) {
        checker->Feed(head.pbData, head.cbUsed);
        EXPECT_EQ(queue.RemoveHead(), S_OK);
        ++chunks;
    }
    return chunks;
}

TEST(ThreadBufferQueue, RecordsSplitIntoChunksWithTheirShareOfTheTimes) {
    struct Piece {
        ULONG cbUsed;
        LONGLONG tStart, tStop;
    };
    struct Case {
        ULONG cb;
        LONGLONG tStart, tStop;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {100, 100, 600, {{100, 100, 600}}},
        {kChunk, 0, 16384, {{kChunk, 0, 16384}}},
        {20000, 0, 20000, {{kChunk, 0, 16384}, {3616, 16384, 20000}}},
        {40000, 0, 40000, {{kChunk, 0, 16384}, {kChunk, 16384, 32768}, {7232, 32768, 40000}}},
        // Shares are truncated: a span of 3 over 20000 bytes.
        {20000, 10, 13, {{kChunk, 10, 12}, {3616, 12, 13}}},
        // Times far apart must not overflow the share's product.
        {20000,
         0,
         INT64_MAX,
         {{kChunk, 0, (LONGLONG)((__int128)INT64_MAX * 16384 / 20000)},
          {3616, (LONGLONG)((__int128)INT64_MAX * 16384 / 20000), INT64_MAX}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cb << " bytes, " << c.tStart << " to " << c.tStop);
        TestQueue queue(16, 128);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        ASSERT_EQ(source.Queue(queue, c.cb, c.tStart, c.tStop), S_OK);
        ASSERT_EQ(queue.Count(), (int)c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const QueueEntry& entry = queue.Entry((int)i);
            EXPECT_EQ(entry.cbUsed, c.pieces[i].cbUsed) << "chunk " << i;
            EXPECT_EQ(entry.tStart, c.pieces[i].tStart) << "chunk " << i;
            EXPECT_EQ(entry.tStop, c.pieces[i].tStop) << "chunk " << i;
        }
        queue.ExpectConsistent();
        LONGLONG duration = -1;
        EXPECT_EQ(queue.GetDuration(&duration), S_OK);
        EXPECT_EQ(duration, c.tStop - c.tStart);
    }
}

TEST(ThreadBufferQueue, TheHeadIsNeverAppendedToButTheTailIs) {
    TestQueue queue(16, 128);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    PatternSource source;
    ASSERT_EQ(source.Queue(queue, 10, 0, 10, 500), S_OK);
    ASSERT_EQ(queue.Count(), 1);
    // The first record after it skips the head; the second joins the tail.
    ASSERT_EQ(source.Queue(queue, 20, 50, 80, 700), S_OK);
    ASSERT_EQ(source.Queue(queue, 30, 40, 90, 300), S_OK);
    EXPECT_EQ(queue.Count(), 2);
    EXPECT_EQ(queue.Entry(0).cbUsed, 10u);
    const QueueEntry& tail = queue.Entry(1);
    EXPECT_EQ(tail.cbUsed, 50u);
    EXPECT_EQ(tail.nTimeout, 300u);
    EXPECT_EQ(tail.tStart, 40);
    EXPECT_EQ(tail.tStop, 90);
    LONGLONG duration = 0;
    queue.GetDuration(&duration);
    EXPECT_EQ(duration, 90);

    // A record of exactly one chunk fills it; the next starts a new one.
    TestQueue exact(16, 128);
    ASSERT_EQ(exact.AllocQueue(), S_OK);
    PatternSource exactSource;
    ASSERT_EQ(exactSource.Queue(exact, kChunk), S_OK);
    EXPECT_EQ(exact.Count(), 1);
    ASSERT_EQ(exactSource.Queue(exact, 5), S_OK);
    EXPECT_EQ(exact.Count(), 2);
    EXPECT_EQ(exact.Entry(1).cbUsed, 5u);
    PatternChecker checker;
    EXPECT_EQ(Drain(exact, &checker), 2);
    EXPECT_TRUE(checker.Intact());
}

TEST(ThreadBufferQueue, GrowsByDoublingUpToItsMaximum) {
    TestQueue queue(16, 128);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    PatternSource source;
    std::vector<int> sizes;
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(source.Queue(queue, kChunk, i * 10, i * 10 + 10), S_OK);
        if (sizes.empty() || sizes.back() != queue.Size()) sizes.push_back(queue.Size());
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 64, 128}));
    EXPECT_EQ(queue.Count(), 128);
    // A full ring at its maximum does not grow: the producer waits, prunes
    // and queues.
    ASSERT_EQ(source.Queue(queue, kChunk, 1280, 1290), S_OK);
    EXPECT_EQ(queue.Size(), 128);
    queue.ExpectConsistent();
}

// Ring positions that growth must carry over: the chunks are sent in the
// order they were queued, wherever the ring stood.
TEST(ThreadBufferQueue, GrowthKeepsTheOrderOfTheChunks) {
    struct Case {
        const char* name;
        int initialSize;
        int queuedFirst;  // whole chunks
        int removed;      // chunks sent before the growth
        int queuedAfter;  // whole chunks after the removal, before the growth
        bool peekHead;    // the head is in flight while the ring grows
        bool viaQueue;    // grown by a Queue that finds the ring full
    };
    const Case cases[] = {
        {"contiguous", 4, 4, 0, 0, false, true},
        {"wrapped", 4, 4, 3, 3, false, true},
        {"wrapped with the head in flight", 4, 4, 2, 2, true, true},
        {"head at the last entry", 4, 4, 3, 3, true, true},
        {"single chunk", 1, 1, 0, 0, false, true},
        {"single chunk in flight", 1, 1, 0, 0, true, true},
        {"single chunk after a wrap", 2, 2, 1, 0, true, false},
        {"empty after a wrap", 4, 3, 3, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestQueue queue(c.initialSize, 64);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        PatternChecker checker;
        for (int i = 0; i < c.queuedFirst; ++i) ASSERT_EQ(source.Queue(queue, kChunk), S_OK);
        QueueEntry head;
        for (int i = 0; i < c.removed; ++i) {
            ASSERT_EQ(queue.PeekHead(&head), S_OK);
            checker.Feed(head.pbData, head.cbUsed);
            ASSERT_EQ(queue.RemoveHead(), S_OK);
        }
        for (int i = 0; i < c.queuedAfter; ++i) ASSERT_EQ(source.Queue(queue, kChunk), S_OK);
        const int sizeBefore = queue.Size();
        BYTE* pbInFlight = nullptr;
        if (c.peekHead) {
            ASSERT_EQ(queue.PeekHead(&head), S_OK);
            pbInFlight = head.pbData;
        }
        if (c.viaQueue) {
            ASSERT_EQ(queue.Count(), sizeBefore) << "the ring is full before it grows";
            // A full ring: the Queue that finds no room grows it once.
            ASSERT_EQ(source.Queue(queue, sizeBefore > 1 ? 2 * kChunk : kChunk), S_OK);
        } else {
            ASSERT_EQ(queue.ReallocQueue(2 * sizeBefore), S_OK);
        }
        EXPECT_EQ(queue.Size(), 2 * sizeBefore);
        queue.ExpectConsistent();
        // Fill what the growth added, so that the new entries are used too.
        while (queue.Count() < queue.Size() - 1) ASSERT_EQ(source.Queue(queue, kChunk), S_OK);
        queue.ExpectConsistent();
        if (c.peekHead) {
            // The removal after the send takes off exactly the chunk in flight.
            EXPECT_EQ(queue.Head().pbData, pbInFlight);
            checker.Feed(pbInFlight, head.cbUsed);
            ASSERT_EQ(queue.RemoveHead(), S_OK);
        }
        Drain(queue, &checker);
        EXPECT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
        EXPECT_EQ(checker.Offset(), source.Offset());
    }
}

TEST(ThreadBufferQueue, ReallocQueueNeverShrinks) {
    TestQueue queue(8, 128);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    PatternSource source;
    ASSERT_EQ(source.Queue(queue, 3 * kChunk), S_OK);
    EXPECT_EQ(queue.ReallocQueue(4), E_INVALIDARG);
    BYTE* pbHead = queue.Head().pbData;
    EXPECT_EQ(queue.ReallocQueue(8), S_OK);
    EXPECT_EQ(queue.Size(), 8);
    EXPECT_EQ(queue.Head().pbData, pbHead);
    queue.ExpectConsistent();
}

// A ring at its maximum that nobody drains: the chunks spans i*1000 to
// (i+1)*1000 except where a case says otherwise.
TEST(ThreadBufferQueue, PruningDropsAThirdOfTheDurationAndTheRecordsSize) {
    struct Case {
        const char* name;
        std::vector<LONGLONG> spans;  // one per chunk of the full ring
        ULONG cbRecord;
        int dropped;
    };
    const Case cases[] = {
        // A third of 4000 is covered after two chunks; the size after one.
        {"even spans", {1000, 1000, 1000, 1000}, kChunk, 2},
        // The size needs three chunks, the duration only two.
        {"large record", {1000, 1000, 1000, 1000}, 2 * kChunk + 1, 3},
        // One long chunk covers the third at once.
        {"one long chunk", {3000, 100, 100, 100}, 100, 1},
        // Without media time the record's size alone decides.
        {"no media time", {0, 0, 0, 0}, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestQueue queue(4, 4);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        LONGLONG t = 0;
        for (LONGLONG span : c.spans) {
            ASSERT_EQ(source.Queue(queue, kChunk, t, t + span), S_OK);
            t += span;
        }
        ASSERT_EQ(queue.Count(), 4);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(source.Queue(queue, c.cbRecord, t, t + 10), S_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // What is left: the chunks after the dropped ones, then the record.
        LONGLONG firstKept = 0;
        for (int i = 0; i < c.dropped; ++i) firstKept += c.spans[(size_t)i];
        const int kept = 4 - c.dropped;
        EXPECT_EQ(queue.Head().tStart, kept > 0 ? firstKept : t);
        const int recordChunks = (int)((c.cbRecord + kChunk - 1) / kChunk);
        EXPECT_EQ(queue.Count(), kept + recordChunks);
        EXPECT_EQ(queue.QueuedBytes(), kept * (int)kChunk + (int)c.cbRecord);
        queue.ExpectConsistent();
    }
}

// The socket thread writes the head outside the lock while a producer
// prunes: the head must survive, keep its bytes, and be what RemoveHead takes.
TEST(ThreadBufferQueue, PruningKeepsTheChunkInFlight) {
    TestQueue queue(4, 4);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    PatternSource source;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(source.Queue(queue, kChunk, i * 1000, i * 1000 + 1000), S_OK);
    QueueEntry inFlight;
    ULONG cbSent = 99;
    ASSERT_EQ(queue.PeekHead(&inFlight, &cbSent), S_OK);
    EXPECT_EQ(cbSent, 0u);
    ASSERT_EQ(queue.SetHeadSent(100), S_OK);
    std::vector<uint8_t> before(inFlight.pbData, inFlight.pbData + inFlight.cbUsed);

    // Pruning would take chunks 0 and 1; chunk 0 is in flight, so 1 and 2 go.
    ASSERT_EQ(source.Queue(queue, kChunk, 4000, 5000), S_OK);
    queue.ExpectConsistent();
    EXPECT_EQ(queue.Head().pbData, inFlight.pbData);
    EXPECT_EQ(std::vector<uint8_t>(inFlight.pbData, inFlight.pbData + kChunk), before);
    ASSERT_EQ(queue.PeekHead(&inFlight, &cbSent), S_OK);
    EXPECT_EQ(cbSent, 100u) << "the sent offset stays with the head";
    ASSERT_EQ(queue.RemoveHead(), S_OK);
    ASSERT_EQ(queue.PeekHead(&inFlight), S_OK);
    EXPECT_EQ(inFlight.tStart, 3000) << "the oldest chunk that survived is next";

    // Only the chunk in flight left: pruning has nothing to drop.
    TestQueue lone(2, 2);
    ASSERT_EQ(lone.AllocQueue(), S_OK);
    PatternSource loneSource;
    ASSERT_EQ(loneSource.Queue(lone, 100), S_OK);
    ASSERT_EQ(lone.PeekHead(&inFlight), S_OK);
    EXPECT_EQ(lone.PruneQueue(INT64_MAX, INT_MAX), E_FAIL);
    // A record that needs the head's entry grows the ring past its maximum
    // instead of failing; the head stays as it was.
    ASSERT_EQ(loneSource.Queue(lone, 2 * kChunk), S_OK);
    ASSERT_EQ(loneSource.Queue(lone, kChunk), S_OK);
    EXPECT_EQ(lone.Head().pbData, inFlight.pbData);
    EXPECT_EQ(lone.Head().cbUsed, 100u) << "the chunk in flight is never refilled";
    lone.ExpectConsistent();
    PatternChecker checker;
    Drain(lone, &checker);
    EXPECT_TRUE(checker.Intact());
    EXPECT_EQ(checker.Offset(), loneSource.Offset());
}

// The socket thread writes a whole run of chunks outside the lock: after
// any count written, the chunks written whole are gone, a chunk written in
// part is the head with its offset, and the stream read on from there is
// whole and in order.
TEST(ThreadBufferQueue, FinishingARunRemovesWhatWasWritten) {
    const struct {
        const char* name;
        ULONG cbHeadSentBefore;
        ULONG cbWritten;
        int countAfter;
        ULONG cbHeadSentAfter;
    } cases[] = {
        {"nothing", 0, 0, 5, 0},
        {"part of the head", 0, 100, 5, 100},
        {"the head exactly", 0, kChunk, 4, 0},
        {"into the third chunk", 0, 2 * kChunk + 7, 3, 7},
        {"the whole run", 0, 3 * kChunk, 2, 0},
        {"a head sent in part before, then its rest", 500, kChunk - 500, 4, 0},
        {"a head sent in part before, then more", 500, kChunk, 4, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestQueue queue(8, 8);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        for (int i = 0; i < 5; ++i) ASSERT_EQ(source.Queue(queue, kChunk, i * 1000, i * 1000 + 1000), S_OK);
        PatternChecker checker;
        QueueEntry run[3];
        ULONG cbHeadSent = 99;
        if (c.cbHeadSentBefore > 0) {
            ASSERT_EQ(queue.PeekHead(&run[0]), S_OK);
            ASSERT_EQ(queue.SetHeadSent(c.cbHeadSentBefore), S_OK);
            checker.Feed(run[0].pbData, c.cbHeadSentBefore);
        }
        ASSERT_EQ(queue.TakeRun(run, 3, &cbHeadSent), 3);
        EXPECT_EQ(cbHeadSent, c.cbHeadSentBefore);
        // What the socket took, in order from the head's offset.
        std::vector<uint8_t> stream;
        for (int i = 0; i < 3; ++i) {
            const ULONG skip = i == 0 ? cbHeadSent : 0;
            stream.insert(stream.end(), run[i].pbData + skip, run[i].pbData + run[i].cbUsed);
        }
        checker.Feed(stream.data(), c.cbWritten);
        ASSERT_EQ(queue.FinishRun(c.cbWritten), S_OK);
        EXPECT_EQ(queue.Count(), c.countAfter);
        queue.ExpectConsistent();
        QueueEntry head;
        ULONG cbSent = 0;
        ASSERT_EQ(queue.PeekHead(&head, &cbSent), S_OK);
        EXPECT_EQ(cbSent, c.cbHeadSentAfter);
        checker.Feed(head.pbData + cbSent, head.cbUsed - cbSent);
        ASSERT_EQ(queue.RemoveHead(), S_OK);
        Drain(queue, &checker);
        EXPECT_TRUE(checker.Intact()) << "first bad byte " << checker.FirstBad();
        EXPECT_EQ(checker.Offset(), source.Offset());
    }
}

// While a run is in flight a producer that has to prune drops the chunks
// behind it, never one in it, and never appends to its last chunk.
TEST(ThreadBufferQueue, ARunInFlightIsNeitherPrunedNorAppendedTo) {
    TestQueue queue(6, 6);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    PatternSource source;
    ASSERT_EQ(source.Queue(queue, 2 * kChunk + 100, 0, 2000), S_OK);
    QueueEntry run[4];
    ULONG cbHeadSent = 0;
    ASSERT_EQ(queue.TakeRun(run, 4, &cbHeadSent), 3);
    // The run's last chunk is the tail, partly filled: the next record starts
    // a chunk of its own.
    ASSERT_EQ(source.Queue(queue, 50, 2000, 3000), S_OK);
    EXPECT_EQ(queue.Count(), 4);
    EXPECT_EQ(run[2].cbUsed, 100u);
    EXPECT_EQ(queue.Entry((queue.First() + 2) % queue.Size()).cbUsed, 100u) << "appended to a chunk in flight";
    for (int i = 0; i < 2; ++i) ASSERT_EQ(source.Queue(queue, kChunk, 3000 + i * 1000, 4000 + i * 1000), S_OK);
    ASSERT_EQ(queue.Count(), 6);
    std::vector<std::vector<uint8_t>> before;
    for (int i = 0; i < 3; ++i) before.emplace_back(run[i].pbData, run[i].pbData + run[i].cbUsed);

    // The ring is full and nothing leaves: the producer prunes after its wait.
    ASSERT_EQ(source.Queue(queue, kChunk, 5000, 6000), S_OK);
    queue.ExpectConsistent();
    for (int i = 0; i < 3; ++i) {
        const QueueEntry& e = queue.Entry((queue.First() + i) % queue.Size());
        EXPECT_EQ(e.pbData, run[i].pbData) << "chunk " << i;
        EXPECT_EQ(std::vector<uint8_t>(e.pbData, e.pbData + e.cbUsed), before[(size_t)i]) << "chunk " << i;
    }
    // All of the run went out: what follows is what survived the pruning.
    ASSERT_EQ(queue.FinishRun(2 * kChunk + 100), S_OK);
    QueueEntry head;
    ASSERT_EQ(queue.PeekHead(&head), S_OK);
    EXPECT_GT(head.tStart, 2000) << "a pruned chunk is still queued";
    LONGLONG duration = 0;
    ASSERT_EQ(queue.GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 6000 - head.tStart);
    queue.ExpectConsistent();
}

constexpr HRESULT kWaitTimedOut = HRESULT_FROM_WIN32(WSAETIMEDOUT);

// The owner's socket for the direct send: each offer takes the next count of
// a script (0: it would block, or failed; past the end: everything) and keeps
// what it took, and each wait for the socket, for a producer that writes on
// itself, answers the next result of another script (past the end: a
// time-out).
struct ScriptedSocket {
    static ULONG Send(void* pContext, const BYTE* pb, ULONG cb) {
        ScriptedSocket* p = (ScriptedSocket*)pContext;
        const ULONG cbTake = p->sends < p->takes.size() ? std::min(cb, p->takes[p->sends]) : cb;
        p->sends++;
        p->wire.insert(p->wire.end(), pb, pb + cbTake);
        return cbTake;
    }
    static HRESULT Wait(void* pContext, DWORD ms) {
        ScriptedSocket* p = (ScriptedSocket*)pContext;
        p->longestWaitMs = std::max(p->longestWaitMs, ms);
        return p->waits < p->results.size() ? p->results[p->waits++] : (p->waits++, kWaitTimedOut);
    }
    std::vector<ULONG> takes;
    std::vector<HRESULT> results;
    size_t sends = 0;
    size_t waits = 0;
    DWORD longestWaitMs = 0;
    std::vector<uint8_t> wire;
};

// A record that finds nothing queued is offered to the socket first, and
// only what it did not take is queued, with its share of the record's span;
// a record behind queued bytes, or without a direct send, never is. Either
// way the bytes leave in order: the socket's first, then the ring's.
TEST(ThreadBufferQueue, ADirectSendTakesWhatItCanAndTheRestIsQueuedInOrder) {
    constexpr ULONG kAll = 0xFFFFFFFF;
    constexpr ULONG kRecord = 10000;
    enum Setup { kSet, kNeverSet, kEnded, kRingReopened };
    const struct {
        const char* name;
        ULONG cbBefore;  // queued before the direct send is set
        Setup setup;
        ULONG cbTake;
        int calls;
        BOOL bWasEmpty;
    } cases[] = {
        {"taken whole: nothing queued, nobody to wake", 0, kSet, kAll, 1, FALSE},
        {"taken in part: the rest is queued", 0, kSet, 3000, 1, TRUE},
        {"would block or failed: all is queued", 0, kSet, 0, 1, TRUE},
        {"behind queued bytes: never offered", 500, kSet, kAll, 0, FALSE},
        {"no direct send", 0, kNeverSet, kAll, 0, TRUE},
        {"direct send ended", 0, kEnded, kAll, 0, TRUE},
        {"ended when the ring was freed", 0, kRingReopened, kAll, 0, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestQueue queue(4, 4);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        if (c.cbBefore > 0) {
            ASSERT_EQ(source.Queue(queue, c.cbBefore, 0, c.cbBefore), S_OK);
        }
        ScriptedSocket socket;
        socket.takes = {c.cbTake};
        const DirectSend direct = {&ScriptedSocket::Send, &socket, nullptr};
        if (c.setup != kNeverSet) queue.SetDirectSend(&direct);
        if (c.setup == kEnded) queue.SetDirectSend(nullptr);
        if (c.setup == kRingReopened) {
            ASSERT_EQ(queue.FreeQueue(), S_OK);
            ASSERT_EQ(queue.AllocQueue(), S_OK);
        }
        std::vector<uint8_t> bytes(kRecord);
        FillPattern(bytes.data(), c.cbBefore, kRecord);
        // Media time counts bytes, so the queued rest must start where the
        // socket stopped.
        const SendRecord record = {bytes.data(), kRecord, 15000, (LONGLONG)c.cbBefore,
                                   (LONGLONG)(c.cbBefore + kRecord)};
        BOOL bWasEmpty = 2;
        ASSERT_EQ(queue.Queue(&record, &bWasEmpty), S_OK);
        EXPECT_EQ(socket.sends, (size_t)c.calls);
        EXPECT_EQ(bWasEmpty, c.bWasEmpty);
        const ULONG cbTaken = c.calls > 0 ? std::min(c.cbTake, kRecord) : 0;
        EXPECT_EQ(socket.wire.size(), cbTaken);
        EXPECT_EQ(queue.QueuedBytes(), (int)(c.cbBefore + kRecord - cbTaken));
        queue.ExpectConsistent();
        LONGLONG duration = 0;
        ASSERT_EQ(queue.GetDuration(&duration), S_OK);
        EXPECT_EQ(duration, (LONGLONG)(c.cbBefore + kRecord - cbTaken)) << "the rest's span";
        PatternChecker checker;
        checker.Feed(socket.wire.data(), socket.wire.size());
        Drain(queue, &checker);
        EXPECT_TRUE(checker.Intact()) << "first bad byte " << checker.FirstBad();
        EXPECT_EQ(checker.Offset(), c.cbBefore + kRecord);
    }
}

// A producer that may wait writes on a record the socket took in part, as
// long as the socket keeps taking it and its waits end in time, and queues
// only the rest; a producer that may not wait (the sink's queues), a record
// that may not wait, or an owner without a wait never waits. Whatever the
// mix, the socket's bytes and then the ring's are the record in order, and
// the rest keeps its share of the span and of the time-out.
TEST(ThreadBufferQueue, AProducerWritesOnItsRecordWhileTheSocketTakesIt) {
    constexpr ULONG kRecord = 40000;
    constexpr ULONG kAll = 0xFFFFFFFF;
    const HRESULT kInProgress = HRESULT_FROM_WIN32(WSAEINPROGRESS);
    const struct {
        const char* name;
        DWORD dwRemoveWait;
        ULONG nTimeout;
        bool bOwnerWaits;
        std::vector<ULONG> takes;
        std::vector<HRESULT> results;
        size_t sends, waits;
        ULONG cbQueued;
        DWORD longestWaitMs;  // at most
    } cases[] = {
        {"written whole after two waits", 75, 15000, true, {3000, 0, 5000, 0, kAll}, {S_OK, S_OK}, 5, 2, 0, 75},
        {"a partial send is tried again before any wait", 75, 15000, true, {3000, 2000, kAll}, {}, 3, 0, 0, 0},
        {"progress, then a time-out: the rest is queued", 75, 15000, true, {3000, 0, 4000, 0}, {S_OK}, 4, 2, 33000, 75},
        {"a command or a receive holding the socket: queued at once",
         75,
         15000,
         true,
         {3000, 0},
         {kInProgress},
         2,
         1,
         37000,
         75},
        {"a pending command: queued at once", 75, 15000, true, {3000, 0}, {S_FALSE}, 2, 1, 37000, 75},
        {"the record's time-out bounds the wait", 75, 40, true, {3000, 0}, {}, 2, 1, 37000, 40},
        {"a record that may not wait is queued", 75, 0, true, {3000, kAll}, {}, 1, 0, 37000, 0},
        {"a producer that may not wait never waits", 0, 15000, true, {3000, kAll}, {}, 1, 0, 37000, 0},
        {"an owner without a wait: as before", 75, 15000, false, {3000, kAll}, {}, 1, 0, 37000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestQueue queue(4, 8);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        queue.SetRemoveWait(c.dwRemoveWait);
        ScriptedSocket socket;
        socket.takes = c.takes;
        socket.results = c.results;
        const DirectSend direct = {&ScriptedSocket::Send, &socket, c.bOwnerWaits ? &ScriptedSocket::Wait : nullptr};
        queue.SetDirectSend(&direct);
        std::vector<uint8_t> bytes(kRecord);
        FillPattern(bytes.data(), 0, kRecord);
        const SendRecord record = {bytes.data(), kRecord, c.nTimeout, 0, (LONGLONG)kRecord};
        BOOL bWasEmpty = 2;
        ASSERT_EQ(queue.Queue(&record, &bWasEmpty), S_OK);
        EXPECT_EQ(socket.sends, c.sends);
        EXPECT_EQ(socket.waits, c.waits);
        EXPECT_LE(socket.longestWaitMs, c.longestWaitMs);
        EXPECT_EQ(queue.QueuedBytes(), (int)c.cbQueued);
        EXPECT_EQ(bWasEmpty, c.cbQueued > 0) << "only a queued rest wakes the socket thread";
        EXPECT_FALSE(queue.DirectWriterInFlight());
        queue.ExpectConsistent();
        LONGLONG duration = 0;
        ASSERT_EQ(queue.GetDuration(&duration), S_OK);
        EXPECT_EQ(duration, (LONGLONG)c.cbQueued) << "the rest's span";
        if (c.cbQueued > 0) {
            EXPECT_LE(queue.Head().nTimeout, c.nTimeout) << "the rest's time-out";
        }
        PatternChecker checker;
        checker.Feed(socket.wire.data(), socket.wire.size());
        Drain(queue, &checker);
        EXPECT_TRUE(checker.Intact()) << "first bad byte " << checker.FirstBad();
        EXPECT_EQ(checker.Offset(), kRecord);
    }
}

// While a producer writes its record to the socket without the lock, the
// socket thread takes nothing and a second producer waits: the first one
// gives up at its next wait, queues its rest, and only then does the second
// record go into the ring, behind it.
TEST(ThreadBufferQueue, NoRecordOvertakesTheRestOfADirectWritersRecord) {
    constexpr ULONG kFirst = 20000;
    constexpr ULONG kSecond = 5000;
    static constexpr ULONG kTaken = 3000;
    // Takes kTaken bytes, then nothing; its one wait holds the writer until
    // the test lets it go.
    struct GatedSocket {
        static ULONG Send(void* pContext, const BYTE* pb, ULONG cb) {
            GatedSocket* p = (GatedSocket*)pContext;
            const ULONG n = p->wire.empty() ? std::min(cb, kTaken) : 0;
            p->wire.insert(p->wire.end(), pb, pb + n);
            return n;
        }
        static HRESULT Wait(void* pContext, DWORD) {
            GatedSocket* p = (GatedSocket*)pContext;
            p->waiting = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!p->release && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return S_OK;
        }
        std::vector<uint8_t> wire;  // written by the writer alone, read after it ends
        std::atomic<bool> waiting{false};
        std::atomic<bool> release{false};
    };
    TestQueue queue(4, 8);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    // Long enough that only the second producer, never the time, ends the
    // first one's writing.
    queue.SetRemoveWait(60000);
    GatedSocket socket;
    const DirectSend direct = {&GatedSocket::Send, &socket, &GatedSocket::Wait};
    queue.SetDirectSend(&direct);
    std::vector<uint8_t> first(kFirst), second(kSecond);
    FillPattern(first.data(), 0, kFirst);
    FillPattern(second.data(), kFirst, kSecond);
    const SendRecord firstRecord = {first.data(), kFirst, 60000, 0, kFirst};
    const SendRecord secondRecord = {second.data(), kSecond, 60000, kFirst, kFirst + kSecond};
    HRESULT hrFirst = E_FAIL, hrSecond = E_FAIL;
    std::atomic<bool> secondDone{false};
    std::thread writer([&] { hrFirst = queue.Queue(&firstRecord); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!socket.waiting && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(socket.waiting) << "the producer did not wait for the socket itself";
    QueueEntry run[4];
    ULONG cbHeadSent = 0;
    EXPECT_EQ(queue.TakeRun(run, 4, &cbHeadSent), 0) << "the socket thread took a run beside the direct writer";
    std::thread other([&] {
        hrSecond = queue.Queue(&secondRecord);
        secondDone = true;
    });
    while (queue.DirectWriterWaiters() == 0 && !secondDone && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(secondDone) << "a second record went ahead of the direct writer's rest";
    socket.release = true;
    writer.join();
    other.join();
    EXPECT_EQ(hrFirst, S_OK);
    EXPECT_EQ(hrSecond, S_OK);
    EXPECT_EQ(socket.wire.size(), kTaken);
    EXPECT_EQ(queue.QueuedBytes(), (int)(kFirst + kSecond - kTaken));
    queue.ExpectConsistent();
    PatternChecker checker;
    checker.Feed(socket.wire.data(), socket.wire.size());
    Drain(queue, &checker);
    EXPECT_TRUE(checker.Intact()) << "first bad byte " << checker.FirstBad();
    EXPECT_EQ(checker.Offset(), kFirst + kSecond);
}

TEST(ThreadBufferQueue, AnEmptyQueueCannotBePruned) {
    TestQueue queue(4, 4);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    EXPECT_EQ(queue.PruneQueue(1000, 1), E_FAIL);
    LONGLONG duration = -1;
    EXPECT_EQ(queue.GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 0);
    // A record larger than the whole ring is queued beside what was there.
    PatternSource source;
    ASSERT_EQ(source.Queue(queue, kChunk), S_OK);
    EXPECT_EQ(source.Queue(queue, 5 * kChunk), S_OK);
    EXPECT_EQ(queue.Count(), 6);
    queue.ExpectConsistent();
}

// Records the ring can never hold at its maximum size go out whole and in
// order between the records around them, without dropping those, and the
// ring returns to its maximum once it has drained.
TEST(ThreadBufferQueue, ARecordLargerThanTheRingGrowsItForThatRecordOnly) {
    struct Case {
        const char* name;
        int nMax;
        // Whole chunks queued before, all sent later. The small record
        // behind the large one needs one free entry of the normal ring.
        int cbefore;
        bool headInFlight;
        ULONG cbLarge;
    } cases[] = {
        {"empty ring, one chunk over", 4, 0, false, 4 * kChunk + 1},
        {"one entry left, head in flight", 4, 3, true, 9 * kChunk + 7},
        {"half ring, 5 MiB", 128, 64, false, 5u << 20},
        {"one entry left, 16 MiB packet", 128, 127, true, (16u << 20) + 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestQueue queue(2, c.nMax);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        for (int i = 0; i < c.cbefore; ++i) ASSERT_EQ(source.Queue(queue, kChunk, i * 10, i * 10 + 10), S_OK);
        PatternChecker checker;
        QueueEntry head;
        if (c.headInFlight) {
            ASSERT_EQ(queue.PeekHead(&head), S_OK);
        }
        ASSERT_EQ(source.Queue(queue, c.cbLarge, 5000, 6000), S_OK);
        EXPECT_GT(queue.Size(), c.nMax);
        EXPECT_EQ(queue.QueuedBytes(), (long)c.cbefore * kChunk + c.cbLarge) << "nothing was dropped";
        // A small record behind it keeps its place.
        ASSERT_EQ(source.Queue(queue, 100, 6000, 6001), S_OK);
        LONGLONG duration = 0;
        ASSERT_EQ(queue.GetDuration(&duration), S_OK);
        EXPECT_EQ(duration, 6001 - (c.cbefore > 0 ? 0 : 5000));
        queue.ExpectConsistent();
        Drain(queue, &checker);
        EXPECT_TRUE(checker.Intact()) << "first bad byte " << checker.FirstBad();
        EXPECT_EQ(checker.Offset(), source.Offset());
        EXPECT_EQ(queue.Size(), c.nMax) << "back to the normal bound";
        queue.ExpectConsistent();
        // And the ring works as before.
        ASSERT_EQ(source.Queue(queue, 3 * kChunk / 2), S_OK);
        Drain(queue, &checker);
        EXPECT_TRUE(checker.Intact());
    }
}

TEST(ThreadBufferQueue, BadRecordsAreRefused) {
    TestQueue queue(4, 4);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    EXPECT_EQ(queue.Queue(nullptr), E_POINTER);
    const SendRecord noBuffer = {nullptr, 10, 0, 0, 0};
    EXPECT_EQ(queue.Queue(&noBuffer), E_POINTER);
    const BYTE byte = 0;
    const SendRecord empty = {&byte, 0, 0, 0, 0};
    EXPECT_EQ(queue.Queue(&empty), S_OK);
    EXPECT_EQ(queue.Count(), 0);
    QueueEntry head;
    EXPECT_EQ(queue.PeekHead(&head), E_FAIL);
    EXPECT_EQ(queue.RemoveHead(), E_FAIL);
    EXPECT_EQ(queue.SetHeadSent(0), E_UNEXPECTED);
}

TEST(ThreadBufferQueue, EmptyingKeepsTheChunksAndFreeingClosesTheQueue) {
    TestQueue queue(4, 4);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    PatternSource source;
    ASSERT_EQ(source.Queue(queue, 3 * kChunk), S_OK);
    std::vector<BYTE*> chunks;
    for (int i = 0; i < 4; ++i) chunks.push_back(queue.Entry(i).pbData);
    ASSERT_EQ(queue.RemoveHead(), S_OK);
    ASSERT_EQ(queue.EmptySendQueue(), S_OK);
    EXPECT_EQ(queue.Count(), 0);
    ASSERT_EQ(source.Queue(queue, 10), S_OK);
    EXPECT_EQ(queue.First(), 0);
    EXPECT_EQ(queue.Entry(0).cbUsed, 10u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(queue.Entry(i).pbData, chunks[(size_t)i]);
    queue.ExpectConsistent();

    ASSERT_EQ(queue.FreeQueue(), S_OK);
    EXPECT_EQ(source.Queue(queue, 10), S_FALSE);
    EXPECT_FALSE(queue.Allocated());
    LONGLONG duration = -1;
    EXPECT_EQ(queue.GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 0);
    // The size it had grown to stays for the next allocation.
    EXPECT_EQ(queue.Size(), 4);
}

// Memory that fails from a given allocation on.
struct FailingMemory {
    int allowed;
    static void* Alloc(void* pv, size_t cb) {
        auto* self = static_cast<FailingMemory*>(pv);
        return self->allowed-- > 0 ? std::malloc(cb) : nullptr;
    }
    static void* Realloc(void* pv, void* p, size_t cb) {
        auto* self = static_cast<FailingMemory*>(pv);
        return self->allowed-- > 0 ? std::realloc(p, cb) : nullptr;
    }
    static void Free(void*, void* p) { std::free(p); }
    QueueMemory Memory() { return {Alloc, Realloc, Free, this}; }
};

TEST(ThreadBufferQueue, FailedGrowthNeverWritesThroughAFreedRing) {
    // The array grows but a new chunk cannot be had: the ring is freed and
    // the record is refused as for a closing socket.
    {
        FailingMemory failing{1 + 2 + 1};  // array, two chunks, the grown array
        const QueueMemory memory = failing.Memory();
        TestQueue queue(2, 8, &memory);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        ASSERT_EQ(source.Queue(queue, 2 * kChunk), S_OK);
        EXPECT_EQ(source.Queue(queue, kChunk), S_FALSE);
        EXPECT_FALSE(queue.Allocated());
        EXPECT_EQ(source.Queue(queue, kChunk), S_FALSE);
    }
    // The array cannot grow: the ring stays as it was, and the producer
    // prunes as for a ring at its maximum.
    {
        FailingMemory failing{1 + 2};
        const QueueMemory memory = failing.Memory();
        TestQueue queue(2, 8, &memory);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        ASSERT_EQ(source.Queue(queue, 2 * kChunk, 0, 2000), S_OK);
        EXPECT_EQ(source.Queue(queue, kChunk, 2000, 3000), S_OK);
        EXPECT_EQ(queue.Size(), 2);
        queue.ExpectConsistent();
    }
    // Not even the array, or the array but not the first chunk: Sends
    // answer S_FALSE, and nothing of the record is queued.
    {
        FailingMemory failing{0};
        const QueueMemory memory = failing.Memory();
        TestQueue queue(2, 8, &memory);
        EXPECT_EQ(queue.AllocQueue(), E_OUTOFMEMORY);
        PatternSource source;
        EXPECT_EQ(source.Queue(queue, 10), S_FALSE);
    }
    // A record over two chunks whose second cannot be had is not queued in
    // part.
    for (int allowed : {1, 2}) {
        SCOPED_TRACE(allowed);
        FailingMemory failing{allowed};
        const QueueMemory memory = failing.Memory();
        TestQueue queue(2, 8, &memory);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        EXPECT_EQ(source.Queue(queue, kChunk + 10), S_FALSE);
        EXPECT_FALSE(queue.Allocated());
    }
}

// Memory that counts what is allocated and not yet freed.
struct CountingMemory {
    int live = 0;
    static void* Alloc(void* pv, size_t cb) {
        ++static_cast<CountingMemory*>(pv)->live;
        return std::malloc(cb);
    }
    static void* Realloc(void*, void* p, size_t cb) { return std::realloc(p, cb); }
    static void Free(void* pv, void* p) {
        if (p != nullptr) --static_cast<CountingMemory*>(pv)->live;
        std::free(p);
    }
    QueueMemory Memory() { return {Alloc, Realloc, Free, this}; }
};

// A ring holds no chunk until a record needs one, and then only as many as
// the records queued at once have needed.
TEST(ThreadBufferQueue, ChunksAreTakenAsRecordsNeedThem) {
    CountingMemory counting;
    const QueueMemory memory = counting.Memory();
    {
        TestQueue queue(16, 128, &memory);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        EXPECT_EQ(counting.live, 1) << "the array alone";
        PatternSource source;
        ASSERT_EQ(source.Queue(queue, 3 * kChunk), S_OK);
        EXPECT_EQ(counting.live, 1 + 3);
        PatternChecker checker;
        QueueEntry head;
        while (queue.PeekHead(&head) == S_OK) {
            checker.Feed(head.pbData, head.cbUsed);
            queue.RemoveHead();
        }
        EXPECT_EQ(checker.Offset(), 3 * kChunk);
        EXPECT_TRUE(checker.Intact());
        // Freed entries keep their chunks for the next records.
        ASSERT_EQ(source.Queue(queue, 2 * kChunk), S_OK);
        EXPECT_LE(counting.live, 1 + 5);
    }
    EXPECT_EQ(counting.live, 0);
}

// The socket thread writes a run without the lock; a ring freed meanwhile
// (a failed growth, a close) keeps the run's chunks until the run is over.
TEST(ThreadBufferQueue, AFreedRingOutlivesTheRunInFlight) {
    CountingMemory counting;
    const QueueMemory memory = counting.Memory();
    {
        TestQueue queue(4, 4, &memory);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        PatternSource source;
        ASSERT_EQ(source.Queue(queue, 2 * kChunk + 10), S_OK);
        QueueEntry run[4];
        ULONG cbHeadSent = 0;
        ASSERT_EQ(queue.TakeRun(run, 4, &cbHeadSent), 3);

        ASSERT_EQ(queue.FreeQueue(), S_OK);
        EXPECT_FALSE(queue.Allocated());
        EXPECT_GT(counting.live, 0) << "the run's chunks were freed under it";
        PatternChecker checker;
        for (int i = 0; i < 3; ++i) checker.Feed(run[i].pbData, run[i].cbUsed);
        EXPECT_EQ(checker.Offset(), 2 * kChunk + 10);

        EXPECT_EQ(queue.FinishRun(2 * kChunk + 10), E_UNEXPECTED);
        EXPECT_EQ(counting.live, 0);
        // A ring allocated again after the run is freed at once.
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        ASSERT_EQ(queue.FreeQueue(), S_OK);
        EXPECT_EQ(counting.live, 0);
        // Still in flight when the queue goes: the destructor frees both.
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        ASSERT_EQ(source.Queue(queue, 100), S_OK);
        ASSERT_EQ(queue.TakeRun(run, 4, &cbHeadSent), 1);
        ASSERT_EQ(queue.FreeQueue(), S_OK);
    }
    EXPECT_EQ(counting.live, 0);
}

// A producer and a consumer that keeps up: the producer's waits end with
// each removal, so nothing is pruned and the stream arrives whole. The
// consumer's progress, not the machine's speed, ends each wait: the wait is
// lengthened far beyond what a consumer starved by a busy machine (or slowed
// by a sanitizer) needs, so a wait that runs out means a removal did not end
// it.
TEST(ThreadBufferQueue, ProducerWaitsEndWhenChunksLeave) {
    constexpr DWORD kWaitMs = 20000;
    TestQueue queue(2, 4);
    queue.SetRemoveWait(kWaitMs);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    constexpr int kRecords = 3000;
    std::atomic<bool> done{false};
    PatternChecker checker;
    std::thread consumer([&] {
        QueueEntry head;
        for (;;) {
            if (queue.PeekHead(&head) == S_OK) {
                checker.Feed(head.pbData, head.cbUsed);
                queue.RemoveHead();
            } else if (done) {
                if (queue.PeekHead(&head) != S_OK) break;
            } else {
                std::this_thread::yield();
            }
        }
    });
    PatternSource source;
    std::mt19937 random(7);
    for (int i = 0; i < kRecords; ++i) {
        const ULONG cb = 1 + random() % (3 * kChunk);
        const auto started = std::chrono::steady_clock::now();
        const HRESULT hr = source.Queue(queue, cb, (LONGLONG)source.Offset(), (LONGLONG)(source.Offset() + cb));
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(hr, S_OK) << "record " << i;
        if (hr != S_OK || waited >= std::chrono::milliseconds(kWaitMs)) {
            ADD_FAILURE() << "record " << i << ": the producer's wait ran out while the consumer took chunks";
            break;
        }
    }
    done = true;
    consumer.join();
    EXPECT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
    EXPECT_EQ(checker.Offset(), source.Offset());
}

TEST(ThreadBufferQueue, AProducerWaitingWhileTheQueueIsFreedGetsSFalse) {
    TestQueue queue(2, 2);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    std::atomic<HRESULT> last{E_UNEXPECTED};
    std::atomic<int> calls{0};
    std::thread producer([&] {
        PatternSource source;
        // Each call on the full ring waits; the free comes during one of them.
        for (int i = 0; i < 400; ++i) {
            HRESULT hr = source.Queue(queue, kChunk);
            ++calls;
            last = hr;
            if (hr != S_OK) break;
        }
    });
    // Each of those calls waits the queue's full 75 ms and prunes, so the
    // free lands in one of the producer's waits however late this thread
    // runs, within the 400 calls' 30 s.
    const auto started = std::chrono::steady_clock::now();
    while (calls < 3 && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(calls.load(), 3) << "the producer stopped early";
    queue.FreeQueue();
    producer.join();
    EXPECT_EQ(last.load(), S_FALSE);
}

// Random records, partial drains and growth, checked against the ring's
// invariants after every step and against the stream at the end.
TEST(ThreadBufferQueue, RandomUseKeepsTheRingConsistent) {
    TestQueue queue(2, 32);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    PatternSource source;
    PatternChecker checker;
    std::mt19937 random(12345);
    QueueEntry head;
    for (int step = 0; step < 4000; ++step) {
        const unsigned action = random() % 4;
        if (action < 2 && queue.QueuedBytes() < 16 * (int)kChunk) {
            const ULONG cb = 1 + random() % (2 * kChunk);
            ASSERT_EQ(source.Queue(queue, cb, step, step + 1), S_OK);
        } else if (action == 2 && queue.PeekHead(&head) == S_OK) {
            checker.Feed(head.pbData, head.cbUsed);
            ASSERT_EQ(queue.RemoveHead(), S_OK);
        } else if (action == 3 && queue.Size() < 40) {
            ASSERT_EQ(queue.ReallocQueue(queue.Size() + (int)(random() % 3)), S_OK);
        }
        queue.ExpectConsistent();
        if (HasFailure()) FAIL() << "at step " << step;
    }
    Drain(queue, &checker);
    EXPECT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
    EXPECT_EQ(checker.Offset(), source.Offset());
}

}  // namespace
