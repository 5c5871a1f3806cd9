// What a producer waits for and whom it wakes: a queue whose owner chose not
// to wait drops its oldest data at once when full, while the default still
// waits for the socket thread, which lets it go however its wait and the
// drain interleave; the socket thread is woken only by the first
// record into an empty ring, and a run loop that starts looks at what was
// queued while none ran.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "netcon/socketthread.h"
#include "netcon/threadbufferqueue.h"
#include "tests/netcon/hostsocket.h"
#include "tests/netcon/pattern.h"
#include "tests/netcon/threadpeer.h"

namespace {

using namespace netcontest;
using namespace std::chrono_literals;

// A ring of nSize entries at its maximum holding chunk-sized records
// 0..nSize-1 (media time in chunks), nobody draining it.
class FullRing {
public:
    explicit FullRing(int nSize = 2) : m_queue(nSize, nSize, &m_hr) {
        EXPECT_EQ(m_hr, S_OK);
        EXPECT_EQ(m_queue.AllocQueue(), S_OK);
        for (int i = 0; i < nSize; i++) EXPECT_EQ(Queue(i), S_OK);
    }
    ~FullRing() { m_queue.FreeQueue(); }

    // A chunk-sized record whose bytes and times say which it is.
    HRESULT Queue(int n, BOOL* pbWasEmpty = nullptr) {
        m_records.emplace_back(kcbQueueChunk, (BYTE)n);
        const SendRecord record = {m_records.back().data(), kcbQueueChunk, 15000, n * 1000LL, (n + 1) * 1000LL};
        return m_queue.Queue(&record, pbWasEmpty);
    }
    // The marks of the queued chunks, oldest first.
    std::vector<int> Marks() {
        QueueEntry entries[8];
        ULONG cbSent = 0;
        const int n = m_queue.PeekRun(entries, 8, &cbSent);
        std::vector<int> marks;
        for (int i = 0; i < n; i++) marks.push_back(entries[i].pbData[0]);
        return marks;
    }

    HRESULT m_hr = S_OK;
    CThreadBufferQueue m_queue;
    std::vector<std::vector<BYTE>> m_records;
};

TEST(QueueWait, AFullRingWaitsOnlyAsLongAsItsOwnerChose) {
    const struct {
        const char* name;
        DWORD dwWaitMs;
        bool bReturnsAtOnce;
    } cases[] = {
        {"no wait: the oldest goes at once", 0, true},
        // Far longer than the test: a producer that returned did not wait.
        {"a long wait: the producer is held", 600000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullRing ring;
        ring.m_queue.SetRemoveWait(c.dwWaitMs);
        auto producer = std::async(std::launch::async, [&ring] { return ring.Queue(2); });
        if (c.bReturnsAtOnce) {
            ASSERT_EQ(producer.wait_for(10s), std::future_status::ready) << "the producer waited on a full ring";
            EXPECT_EQ(producer.get(), S_OK);
            EXPECT_EQ(ring.Marks(), (std::vector<int>{1, 2})) << "the oldest chunk makes room";
        } else {
            EXPECT_EQ(producer.wait_for(300ms), std::future_status::timeout);
            // The socket thread's removal ends the wait; nothing is pruned.
            EXPECT_EQ(ring.m_queue.RemoveHead(), S_OK);
            ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(producer.get(), S_OK);
            EXPECT_EQ(ring.Marks(), (std::vector<int>{1, 2}));
        }
    }
}

// The socket thread drains the ring while the producer is about to wait for
// room: whichever comes first, the producer goes on at once rather than
// sleeping through the removals it missed.
TEST(QueueWait, ADrainRacingTheStartOfAWaitIsNeverMissed) {
    constexpr int kRing = 8;
    for (int round = 0; round < 200; round++) {
        FullRing ring(kRing);
        // Long beside the check below, short enough that a lost wake-up ends
        // the test with a failure instead of a hang.
        ring.m_queue.SetRemoveWait(30000);
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        auto producer = std::async(std::launch::async, [&] {
            started.wait();
            return ring.Queue(kRing);
        });
        auto consumer = std::async(std::launch::async, [&] {
            started.wait();
            for (int i = 0; i < kRing; i++) ring.m_queue.RemoveHead();
        });
        go.set_value();
        consumer.get();
        ASSERT_EQ(producer.wait_for(10s), std::future_status::ready) << "round " << round << ": a wake-up was lost";
        ASSERT_EQ(producer.get(), S_OK);
    }
}

TEST(QueueWait, OnlyARecordIntoAnEmptyRingReportsIt) {
    HRESULT hr = S_OK;
    CThreadBufferQueue queue(4, 4, &hr);
    ASSERT_EQ(queue.AllocQueue(), S_OK);
    BYTE bytes[100] = {};
    const SendRecord record = {bytes, sizeof bytes, 15000, 0, 0};
    const struct {
        const char* step;
        bool bDrainFirst;
        BOOL bWasEmpty;
    } steps[] = {
        {"first record", false, TRUE}, {"second, while the first waits", false, FALSE},
        {"third", false, FALSE},       {"after the socket thread drained the ring", true, TRUE},
        {"behind it", false, FALSE},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        if (s.bDrainFirst) {
            while (queue.RemoveHead() == S_OK) {
            }
        }
        BOOL bWasEmpty = 2;
        ASSERT_EQ(queue.Queue(&record, &bWasEmpty), S_OK);
        EXPECT_EQ(bWasEmpty, s.bWasEmpty);
    }
    queue.FreeQueue();
}

// The socket thread's wake-up event, in view of the test. Not a subclass to
// construct: CSocketThread starts its thread in its constructor, which would
// then race a derived constructor's vtable store.
struct SendEventOf : CSocketThread {
    static bool TakeWake(CSocketThread& thread) {
        // Takes the pending wake-up, if any (the event resets itself).
        CAMEvent CSocketThread::*ev = &SendEventOf::m_evSend;
        return (thread.*ev).Wait(0) != FALSE;
    }
};

TEST(SendWake, OnlyTheFirstSendIntoAnEmptyRingWakesTheWorker) {
    // No socket and no run loop: the worker, started and then stopped in
    // its request loop by a command, never takes the event, so the test sees
    // every wake-up a Send makes (and no Send starts another worker).
    HRESULT hr = S_OK;
    CSocketThread thread(&hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(thread.StartWorker(), S_OK);
    ASSERT_EQ(thread.CallWorker(CMD_NOOP), (DWORD)S_OK);
    SendEventOf::TakeWake(thread);
    ASSERT_EQ(thread.AllocQueue(), S_OK);
    BYTE bytes[100] = {};
    EXPECT_EQ(thread.QueueSend(bytes, sizeof bytes, 15000, 0, 0), S_OK);
    EXPECT_TRUE(SendEventOf::TakeWake(thread));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(thread.QueueSend(bytes, sizeof bytes, 15000, 0, 0), S_OK);
        EXPECT_FALSE(SendEventOf::TakeWake(thread)) << "send " << i + 2 << " into a ring that holds data";
    }
    EXPECT_EQ(thread.EmptySendQueue(), S_OK);
    EXPECT_EQ(thread.QueueSend(bytes, sizeof bytes, 15000, 0, 0), S_OK);
    EXPECT_TRUE(SendEventOf::TakeWake(thread)) << "the ring was empty again";
}

TEST(SendWake, ARunLoopThatStartsSendsWhatWasQueuedWhileNoneRan) {
    WSADATA wsaData;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsaData), 0);
    HRESULT hr = S_OK;
    auto owned = std::make_unique<CSocketThread>(&hr);
    CSocketThread& thread = *owned;
    ASSERT_EQ(hr, S_OK);
    const int peer = ConnectThreadToHostPeer(&thread);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(thread.StartWorker(), S_OK);
    // Any command ends the run loop; nothing is sent until the next CMD_RUN.
    ASSERT_EQ(thread.CallWorker(CMD_NOOP), (DWORD)S_OK);
    std::vector<uint8_t> bytes(3000);
    FillPattern(bytes.data(), 0, bytes.size());
    ASSERT_EQ(thread.QueueSend(bytes.data(), 1000, 15000, 0, 0), S_OK);
    // The wake-up of the first record is gone (as when a command ended the
    // run loop after it was set and before the drain); the others make none.
    SendEventOf::TakeWake(thread);
    ASSERT_EQ(thread.QueueSend(bytes.data() + 1000, 2000, 15000, 0, 0), S_OK);
    ASSERT_EQ(thread.CallWorker(CMD_RUN), (DWORD)S_OK);
    std::vector<uint8_t> got(bytes.size());
    EXPECT_EQ(HostReadExactly(peer, got.data(), got.size(), 10000), got.size());
    EXPECT_EQ(got, bytes);
    owned.reset();
    HostClose(peer);
    WSACleanup();
}

}  // namespace
