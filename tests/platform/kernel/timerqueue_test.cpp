// Timer queues: firing, changing, and the three ways of deleting.
#include <atomic>
#include <thread>

#include "tests/platform/kernel/kerneltest.h"

using namespace vorn::test;

namespace {

// Timer callback that increments the std::atomic<int> passed as its parameter; the BOOLEAN
// argument is ignored.
void CALLBACK Count(PVOID p, BOOLEAN) { ++*static_cast<std::atomic<int>*>(p); }

// A callback that announces itself and then blocks until released, so that
// a deletion can be made while it is certainly running.
struct Blocker {
    // Set when Run starts, so the test knows the callback is in progress before it deletes
    // anything.
    UniqueHandle entered = NewEvent(true, false);
    // Holds Run until the test or a helper thread sets it; Run gives up after kLongWait.
    UniqueHandle release = NewEvent(true, false);
    // Set only after Run is released, so a deletion that returns with finished true has waited for
    // the callback.
    std::atomic<bool> finished{false};
    // Counts entries into Run, which shows whether a periodic timer came back.
    std::atomic<int> calls{0};

    static void CALLBACK Run(PVOID p, BOOLEAN) {
        auto* self = static_cast<Blocker*>(p);
        ++self->calls;
        SetEvent(self->entered.get());
        WaitForSingleObject(self->release.get(), kLongWait);
        self->finished = true;
    }
};

// Gives each test its own queue; TearDown deletes it with INVALID_HANDLE_VALUE, which waits for
// running callbacks so none touches a test's locals after the test has returned.
class TimerQueueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(queue, nullptr); }
    void TearDown() override {
        // A test that deletes the queue itself sets queue to null, so it is not deleted twice.
        if (queue) {
            EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
        }
    }
    HANDLE queue = CreateTimerQueue();
};

TEST_F(TimerQueueTest, PeriodicTimerRepeatsAndOneShotFiresOnce) {
    std::atomic<int> periodic{0}, once{0};
    HANDLE p = nullptr, o = nullptr;
    // Due at once, then every 5 ms.
    ASSERT_TRUE(CreateTimerQueueTimer(&p, queue, Count, &periodic, 0, 5, WT_EXECUTEDEFAULT));
    // WT_EXECUTEONLYONCE overrides the 5 ms period: the timer fires a single time.
    ASSERT_TRUE(CreateTimerQueueTimer(&o, queue, Count, &once, 5, 5, WT_EXECUTEONLYONCE));
    EXPECT_TRUE(WaitUntil([&] { return periodic >= 3 && once >= 1; }));
    // INVALID_HANDLE_VALUE makes the call wait for any callback in flight, so the counter can no
    // longer move once it returns.
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, p, INVALID_HANDLE_VALUE));
    int seen = periodic;
    Sleep(30);
    EXPECT_EQ(periodic, seen);  // nothing runs after a waiting deletion
    EXPECT_EQ(once, 1);
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, o, INVALID_HANDLE_VALUE));
}

TEST_F(TimerQueueTest, ChangeReschedulesAPendingTimer) {
    std::atomic<int> count{0};
    HANDLE t = nullptr;
    // Due after 600000 ms with no period, far beyond the test, so only the change below can make
    // it fire.
    ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, Count, &count, 600000, 0, 0));
    Sleep(20);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(ChangeTimerQueueTimer(queue, t, 1, 0));
    EXPECT_TRUE(WaitUntil([&] { return count == 1; }));
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, t, INVALID_HANDLE_VALUE));
}

TEST_F(TimerQueueTest, DeletionWithInvalidHandleValueWaitsForTheRunningCallback) {
    Blocker b;
    HANDLE t = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, Blocker::Run, &b, 0, 0, 0));
    ASSERT_EQ(WaitForSingleObject(b.entered.get(), kLongWait), WAIT_OBJECT_0);
    // Releases the callback 50 ms later, so the deleting call below must block at least that long;
    // finished already true when it returns proves it waited.
    std::thread releaser([&] {
        Sleep(50);
        SetEvent(b.release.get());
    });
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, t, INVALID_HANDLE_VALUE));
    EXPECT_TRUE(b.finished);
    releaser.join();
}

TEST_F(TimerQueueTest, DeletionWithoutEventReturnsAtOnceWithIoPending) {
    Blocker b;
    HANDLE t = nullptr;
    // A 1 ms period keeps the timer coming back unless the deletion really removes it.
    ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, Blocker::Run, &b, 0, 1, 0));
    ASSERT_EQ(WaitForSingleObject(b.entered.get(), kLongWait), WAIT_OBJECT_0);
    // With no completion event the call does not wait: it fails with ERROR_IO_PENDING because a
    // callback is still running, yet the timer is deleted.
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, t, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(b.finished);
    SetEvent(b.release.get());
    EXPECT_TRUE(WaitUntil([&] { return b.finished.load(); }));
    // Gives a still registered 1 ms timer time to fire again.
    Sleep(20);
    EXPECT_EQ(b.calls, 1);  // deleted: the periodic timer does not come back
    // The handle is gone after the first deletion, so a second one is refused.
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, t, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(TimerQueueTest, DeletionWithAnEventSignalsItWhenTheCallbackIsDone) {
    Blocker b;
    UniqueHandle done = NewEvent(true, false);
    HANDLE t = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, Blocker::Run, &b, 0, 0, 0));
    ASSERT_EQ(WaitForSingleObject(b.entered.get(), kLongWait), WAIT_OBJECT_0);
    // The call returns TRUE at once, while done is signalled only after the running callback
    // returns.
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, t, done.get()));
    EXPECT_EQ(WaitForSingleObject(done.get(), 20), WAIT_TIMEOUT);
    SetEvent(b.release.get());
    EXPECT_EQ(WaitForSingleObject(done.get(), kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(b.finished);

    // Nothing running: the event is set at once.
    UniqueHandle idle = NewEvent(true, false);
    // b.release is already set, but the far due time means Run never starts, so the event is
    // signalled immediately.
    ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, Blocker::Run, &b, 600000, 0, 0));
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, t, idle.get()));
    EXPECT_EQ(WaitForSingleObject(idle.get(), 0), WAIT_OBJECT_0);
}

// The callback deletes its own timer; waiting for itself would deadlock.
struct SelfDelete {
    // The queue and completion event are given at construction; timer is filled in by
    // CreateTimerQueueTimer.
    HANDLE queue;
    HANDLE completion;
    HANDLE timer = nullptr;
    // Keeps Run from reading timer before CreateTimerQueueTimer has stored it.
    UniqueHandle ready = NewEvent(true, false);
    UniqueHandle done = NewEvent(true, false);
    // -1 is neither TRUE nor FALSE, so a result never written fails the check.
    BOOL result = -1;
    DWORD error = 0;

    static void CALLBACK Run(PVOID p, BOOLEAN) {
        auto* self = static_cast<SelfDelete*>(p);
        WaitForSingleObject(self->ready.get(), kLongWait);
        // Cleared so a successful deletion reports 0 rather than a leftover error.
        SetLastError(0);
        self->result = DeleteTimerQueueTimer(self->queue, self->timer, self->completion);
        self->error = GetLastError();
        SetEvent(self->done.get());
    }
};

TEST_F(TimerQueueTest, DeletingATimerFromItsOwnCallbackDoesNotDeadlock) {
    struct Case {
        HANDLE completion;
        BOOL result;
        DWORD error;
    };
    // From its own callback, a waiting deletion succeeds with no error instead of deadlocking, and
    // one without an event fails with ERROR_IO_PENDING since the calling callback is still
    // running.
    const Case cases[] = {{INVALID_HANDLE_VALUE, TRUE, 0}, {nullptr, FALSE, ERROR_IO_PENDING}};
    for (const Case& c : cases) {
        // s lives for one iteration only, while Run still sets done after storing its results.
        SelfDelete s{queue, c.completion};
        // A 1 ms period: the timer would keep firing if the self-deletion did not remove it.
        ASSERT_TRUE(CreateTimerQueueTimer(&s.timer, queue, SelfDelete::Run, &s, 0, 1, 0));
        SetEvent(s.ready.get());
        ASSERT_EQ(WaitForSingleObject(s.done.get(), kLongWait), WAIT_OBJECT_0);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.error, c.error);
        // Let the callback return before `s` goes.
        HANDLE probe = nullptr;
        std::atomic<int> count{0};
        ASSERT_TRUE(CreateTimerQueueTimer(&probe, queue, Count, &count, 0, 0, 0));
        EXPECT_TRUE(WaitUntil([&] { return count == 1; }));
        EXPECT_TRUE(DeleteTimerQueueTimer(queue, probe, INVALID_HANDLE_VALUE));
    }
}

TEST_F(TimerQueueTest, DeletingTheQueueWaitsForItsRunningCallback) {
    Blocker b;
    std::atomic<int> other{0};
    HANDLE t = nullptr, idle = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, Blocker::Run, &b, 0, 0, 0));
    // A pending timer that must be discarded with the queue without ever firing.
    ASSERT_TRUE(CreateTimerQueueTimer(&idle, queue, Count, &other, 600000, 0, 0));
    ASSERT_EQ(WaitForSingleObject(b.entered.get(), kLongWait), WAIT_OBJECT_0);
    std::thread releaser([&] {
        Sleep(50);
        SetEvent(b.release.get());
    });
    // std::exchange hands the queue over and nulls the fixture's copy, so TearDown skips it.
    EXPECT_TRUE(DeleteTimerQueueEx(std::exchange(queue, nullptr), INVALID_HANDLE_VALUE));
    // The releaser sets release after 50 ms, so finished being true shows the queue deletion
    // waited for the callback.
    EXPECT_TRUE(b.finished);
    releaser.join();
    // The timer handle is invalid once its queue has been deleted.
    EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, idle, nullptr));  // went with its queue
}

struct QueueSelfDelete {
    HANDLE queue = nullptr;
    UniqueHandle done = NewEvent(true, false);
    BOOL result = -1;
    static void CALLBACK Run(PVOID p, BOOLEAN) {
        auto* self = static_cast<QueueSelfDelete*>(p);
        self->result = DeleteTimerQueueEx(self->queue, INVALID_HANDLE_VALUE);
        SetEvent(self->done.get());
    }
};

// Uses no fixture, since the callback deletes the queue itself and TearDown would delete it a
// second time.
TEST(TimerQueues, DeletingTheQueueFromItsOwnCallbackDoesNotDeadlock) {
    static QueueSelfDelete s;  // outlives the callback's last touch
    s.queue = CreateTimerQueue();
    HANDLE t = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&t, s.queue, QueueSelfDelete::Run, &s, 0, 0, 0));
    ASSERT_EQ(WaitForSingleObject(s.done.get(), kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(s.result, TRUE);
}

// A null queue means the default timer queue, for creation and deletion alike.
TEST(TimerQueues, DefaultQueueIsUsedForNull) {
    std::atomic<int> count{0};
    HANDLE t = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&t, nullptr, Count, &count, 0, 0, 0));
    EXPECT_TRUE(WaitUntil([&] { return count == 1; }));
    EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, t, INVALID_HANDLE_VALUE));
}

TEST(TimerQueues, BadArgumentsFail) {
    HANDLE q1 = CreateTimerQueue(), q2 = CreateTimerQueue();
    std::atomic<int> count{0};
    HANDLE t = nullptr;
    // A null callback is an invalid parameter.
    EXPECT_FALSE(CreateTimerQueueTimer(&t, q1, nullptr, nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // INVALID_HANDLE_VALUE is not taken as the default queue.
    EXPECT_FALSE(CreateTimerQueueTimer(&t, INVALID_HANDLE_VALUE, Count, &count, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A far-off due time, so count stays 0 to the end.
    ASSERT_TRUE(CreateTimerQueueTimer(&t, q1, Count, &count, 600000, 0, 0));
    // Deleting through another queue is refused as a parameter error, leaving the timer to go with
    // q1.
    EXPECT_FALSE(DeleteTimerQueueTimer(q2, t, nullptr));  // a timer of another queue
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(CloseHandle(t));  // not a kernel handle
    // Unlike CreateTimerQueueTimer, DeleteTimerQueueEx does not accept null as the default queue.
    EXPECT_FALSE(DeleteTimerQueueEx(nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DeleteTimerQueueEx(q1, INVALID_HANDLE_VALUE));
    // A queue deleted once is gone, so a second deletion fails.
    EXPECT_FALSE(DeleteTimerQueueEx(q1, INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(q2));  // closing the handle deletes the queue
    // q2 is already gone through CloseHandle.
    EXPECT_FALSE(DeleteTimerQueue(q2));
    EXPECT_EQ(count, 0);
}

}  // namespace
