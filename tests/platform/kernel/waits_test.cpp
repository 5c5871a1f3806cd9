// Events, semaphores, mutexes, named objects, handles and the wait functions.
#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/kobject.h"
#include "tests/platform/kernel/kerneltest.h"

using namespace vorn::test;

namespace {

// Polls with a zero timeout; a successful poll also takes what it waits for, consuming an
// auto-reset event or a semaphore token or acquiring a mutex, and the tests rely on that to count.
bool IsSignalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// Tells when a thread's wait on an event is registered: a wait asks the
// event's sources what to poll only after registering.
class WaitProbe : public vorn::kernel::EventSource {
public:
    // Looks up the handle as an Event and keeps the resulting reference for Attach and Detach.
    explicit WaitProbe(HANDLE event) : m_event(vorn::kernel::LookupHandleAs<vorn::kernel::Event>(event)) {}
    ~WaitProbe() override = default;
    // Registers a new probe as a source of the event; the caller keeps the returned pointer and
    // calls Detach when done.
    static std::shared_ptr<WaitProbe> Attach(HANDLE event) {
        auto probe = std::make_shared<WaitProbe>(event);
        probe->m_event->AddSource(probe);
        return probe;
    }
    // Removes this probe from the event's sources, after which no wait calls Interest on it.
    void Detach() { m_event->RemoveSource(this); }
    // Called by a wait once it has registered; it only records that, and returning false asks for
    // nothing to be polled.
    bool Interest(pollfd&, uint64_t*) override {
        waiting = true;
        return false;
    }
    void OnReady(short, uint64_t) override {}
    // Written by the waiting thread and read by the test, hence atomic.
    std::atomic<bool> waiting{false};

private:
    vorn::kernel::Ref<vorn::kernel::Event> m_event;
};

TEST(Waits, AnyOfConsumesOnlyTheAutoResetEventThatWins) {
    // Two auto-reset events, both already set.
    UniqueHandle a = NewEvent(false, true), b = NewEvent(false, true);
    HANDLE both[] = {a.get(), b.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(IsSignalled(a.get()));  // consumed by the wait
    EXPECT_TRUE(IsSignalled(b.get()));   // left alone, consumed only now
    EXPECT_FALSE(IsSignalled(b.get()));
}

TEST(Waits, LowestSignalledIndexWins) {
    struct Case {
        bool set[3];
        DWORD expected;
    };
    // Trace of the first case: index 0 is unset, so index 1 wins and is consumed while index 2
    // stays set.
    const Case cases[] = {
        {{false, true, true}, WAIT_OBJECT_0 + 1},
        {{true, true, true}, WAIT_OBJECT_0},
        {{false, false, true}, WAIT_OBJECT_0 + 2},
        {{false, false, false}, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        // Fresh auto-reset events for each case, set as the case says.
        UniqueHandle e[3] = {NewEvent(false, c.set[0]), NewEvent(false, c.set[1]), NewEvent(false, c.set[2])};
        HANDLE hs[] = {e[0].get(), e[1].get(), e[2].get()};
        EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), c.expected);
        for (DWORD i = 0; i < 3; ++i) {
            bool winner = c.expected == WAIT_OBJECT_0 + i;
            // Only the winner is consumed; every other event keeps its initial state.
            EXPECT_EQ(IsSignalled(hs[i]), c.set[i] && !winner) << "index " << i;
        }
    }
}

TEST(Waits, WaitAllConsumesAllOrNothing) {
    UniqueHandle a = NewEvent(false, true), b = NewEvent(false, false);
    UniqueHandle sem(CreateSemaphoreA(nullptr, 1, 1, nullptr));
    HANDLE hs[] = {a.get(), b.get(), sem.get()};
    // b is unset, so the wait-all times out.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(IsSignalled(a.get()));  // not consumed by the failed wait-all
    // The IsSignalled check just consumed a, so it is set again.
    SetEvent(a.get());
    // b is set 20 ms later, so the wait-all must block and then take all three at once.
    std::thread setter([&] {
        Sleep(20);
        SetEvent(b.get());
    });
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, kLongWait), WAIT_OBJECT_0);
    setter.join();
    // a and b are reset and the semaphore's single token is taken.
    for (HANDLE h : hs) EXPECT_FALSE(IsSignalled(h));
}

TEST(Waits, TimeoutExpiresWithoutConsuming) {
    UniqueHandle e = NewEvent(false, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e.get(), 30), WAIT_TIMEOUT);
    // Allows 5 ms of slack below the 30 ms timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

TEST(Waits, ManualResetReleasesEveryWaiterAndStaysSet) {
    UniqueHandle e = NewEvent(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(e.get(), kLongWait) == WAIT_OBJECT_0) ++released;
        });
    }
    // Gives the waiters a chance to block first; a late waiter still passes, because a
    // manual-reset event stays set.
    Sleep(20);
    SetEvent(e.get());
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released, 3);
    EXPECT_TRUE(IsSignalled(e.get()));
    // Only ResetEvent clears a manual-reset event.
    ResetEvent(e.get());
    EXPECT_FALSE(IsSignalled(e.get()));
}

TEST(Waits, AutoResetReleasesOneWaiterPerSet) {
    UniqueHandle e = NewEvent(false, false);
    std::atomic<int> released{0};
    std::thread a([&] { released += WaitForSingleObject(e.get(), kLongWait) == WAIT_OBJECT_0; });
    std::thread b([&] { released += WaitForSingleObject(e.get(), kLongWait) == WAIT_OBJECT_0; });
    Sleep(20);
    SetEvent(e.get());
    // Exactly one waiter wakes; the sleep after it confirms the other stays blocked.
    EXPECT_TRUE(WaitUntil([&] { return released == 1; }));
    Sleep(20);
    EXPECT_EQ(released, 1);
    // The second set releases the remaining waiter and is consumed by it.
    SetEvent(e.get());
    a.join();
    b.join();
    EXPECT_EQ(released, 2);
    EXPECT_FALSE(IsSignalled(e.get()));
}

TEST(Waits, PulseReleasesWaitersAndLeavesTheEventReset) {
    UniqueHandle e = NewEvent(true, false);
    EXPECT_TRUE(PulseEvent(e.get()));  // nobody waits: nothing stays behind
    EXPECT_FALSE(IsSignalled(e.get()));
    // Attached before the waiter starts, so waiting turns true only once its wait is registered; a
    // pulse before that would be missed and leave the waiter blocked until kLongWait.
    auto probe = WaitProbe::Attach(e.get());
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(e.get(), kLongWait); });
    EXPECT_TRUE(WaitUntil([&] { return probe->waiting.load(); }));
    EXPECT_TRUE(PulseEvent(e.get()));
    waiter.join();
    // Removed once the waiter has ended.
    probe->Detach();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_FALSE(IsSignalled(e.get()));
}

// Two threads hand a token back and forth; a lost wake-up shows as a
// time-out.
TEST(Waits, PingPongLosesNoWakeUp) {
    UniqueHandle ping = NewEvent(false, false), pong = NewEvent(false, false);
    // Each round is one set and one wait on each side, 20000 rounds in all.
    constexpr int kRounds = 20000;
    std::atomic<int> failures{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            // A time-out here means a set of ping was lost.
            if (WaitForSingleObject(ping.get(), kLongWait) != WAIT_OBJECT_0) ++failures;
            SetEvent(pong.get());
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        SetEvent(ping.get());
        if (WaitForSingleObject(pong.get(), kLongWait) != WAIT_OBJECT_0) ++failures;
    }
    other.join();
    EXPECT_EQ(failures, 0);
}

// Any-of and wait-all waiters compete for semaphore tokens; a token consumed
// twice or not at all shows as a time-out or an over-release.
TEST(Waits, TokensAreConservedUnderContention) {
    // a holds 2 of at most 2 tokens and b 1 of 1, so releasing more than was taken fails.
    UniqueHandle a(CreateSemaphoreA(nullptr, 2, 2, nullptr)), b(CreateSemaphoreA(nullptr, 1, 1, nullptr));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Six threads: t 0 and 3 wait for all, the others for any; odd t list b before a.
        threads.emplace_back([&, all = t % 3 == 0, reversed = t % 2 == 1] {
            // Waits name the objects in both orders: locking them in the
            // order given would deadlock two wait-alls.
            HANDLE hs[] = {reversed ? b.get() : a.get(), reversed ? a.get() : b.get()};
            for (int i = 0; i < 2000; ++i) {
                DWORD r = WaitForMultipleObjects(2, hs, all, kLongWait);
                if (all) {
                    // A wait-all took one token of each, so it returns one to each; a failed
                    // release means the semaphore was already full.
                    bool ok = r == WAIT_OBJECT_0 && ReleaseSemaphore(a.get(), 1, nullptr) &&
                              ReleaseSemaphore(b.get(), 1, nullptr);
                    failures += !ok;
                } else {
                    // An any-of wait returns the token of the object it won, hs[r]; a time-out or
                    // failure gives r beyond index 1 and is counted before hs is indexed.
                    failures += r > WAIT_OBJECT_0 + 1 || !ReleaseSemaphore(hs[r - WAIT_OBJECT_0], 1, nullptr);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Draining by polling counts the tokens left, which must equal the initial counts.
    LONG countA = 0, countB = 0;
    while (IsSignalled(a.get())) ++countA;
    while (IsSignalled(b.get())) ++countB;
    EXPECT_EQ(countA, 2);
    EXPECT_EQ(countB, 1);
}

// Threads wait on one shared auto-reset event, each beside an event of its
// own and a stop event, while another thread sets the shared event once per
// acknowledgement. A set that satisfies two waits shows as an extra
// acknowledgement; one that satisfies none as a time-out.
TEST(Waits, EachSetOfAnAutoResetEventSatisfiesExactlyOneWait) {
    // shared is auto-reset, stop is manual-reset so it releases every thread, and acks counts
    // acknowledgements up to 1000.
    UniqueHandle shared = NewEvent(false, false), stop = NewEvent(true, false);
    UniqueHandle acks(CreateSemaphoreA(nullptr, 0, 1000, nullptr));
    constexpr int kThreads = 6;
    constexpr int kSets = 3000;
    std::atomic<int> wins{0}, failures{0};
    std::vector<UniqueHandle> own;
    // One auto-reset event per thread, used to wake it without a set of shared.
    for (int t = 0; t < kThreads; ++t) own.push_back(NewEvent(false, false));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half of the waits put the shared event first, half last, so
            // that a claim is raced from either end of a wait's list.
            HANDLE first[] = {shared.get(), own[t].get(), stop.get()};
            HANDLE last[] = {stop.get(), own[t].get(), shared.get()};
            // Bounds the loop; threads leave when stop wins.
            for (int i = 0; i < 4 * kSets; ++i) {
                // Alternates with i and t, so at any moment some threads list shared first and
                // others last.
                const bool sharedFirst = (i + t) % 2 == 0;
                DWORD r = WaitForMultipleObjects(3, sharedFirst ? first : last, FALSE, kLongWait);
                // Index 0 or 2 depending on the order; the thread's own event is index 1 in both
                // arrays.
                const DWORD sharedIndex = WAIT_OBJECT_0 + (sharedFirst ? 0 : 2);
                const DWORD stopIndex = WAIT_OBJECT_0 + (sharedFirst ? 2 : 0);
                if (r == stopIndex) return;
                if (r == sharedIndex) {
                    ++wins;
                    if (!ReleaseSemaphore(acks.get(), 1, nullptr)) ++failures;
                } else if (r != WAIT_OBJECT_0 + 1) {
                    // Reached for anything but stop, shared or the own event at index 1, which is
                    // a wasted wake-up and just loops; a time-out or failure ends the thread.
                    ++failures;
                    return;
                }
            }
        });
    }
    // Each set waits for its acknowledgement before the next, so at most one set is pending at a
    // time.
    for (int i = 0; i < kSets; ++i) {
        SetEvent(shared.get());
        // Wakes a waiter for nothing now and then, so that claims race with
        // waits being left and entered again.
        if (i % 7 == 0) SetEvent(own[i % kThreads].get());
        // No acknowledgement within kLongWait means the set satisfied no wait.
        if (WaitForSingleObject(acks.get(), kLongWait) != WAIT_OBJECT_0) ++failures;
    }
    SetEvent(stop.get());
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // One win per set; a set won twice would make wins exceed kSets.
    EXPECT_EQ(wins, kSets);
    // A leftover acknowledgement or a shared event still set would mean a set was claimed twice or
    // not at all.
    EXPECT_FALSE(IsSignalled(acks.get()));
    EXPECT_FALSE(IsSignalled(shared.get()));
}

TEST(Waits, BadArgumentsFail) {
    // Manual-reset and already set, so the same event can be waited on many times without being
    // consumed.
    UniqueHandle e = NewEvent(true, true);
    // One more slot than the limit, all holding the same handle.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = e.get();
    struct Case {
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    };
    const Case cases[] = {
        {0, many, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {2, many, TRUE, ERROR_INVALID_PARAMETER},  // the same object twice in a wait-all
    };
    for (const Case& c : cases) {
        // Cleared so that a stale error cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Exactly the limit is accepted, and repeating a handle is allowed in an any-of wait.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
}

TEST(Semaphores, CountUpToTheMaximum) {
    UniqueHandle sem(CreateSemaphoreA(nullptr, 2, 3, nullptr));
    ASSERT_TRUE(sem);
    // Two polls take both initial tokens; the third finds none.
    EXPECT_TRUE(IsSignalled(sem.get()));
    EXPECT_TRUE(IsSignalled(sem.get()));
    EXPECT_FALSE(IsSignalled(sem.get()));
    LONG previous = -1;
    // 3 raises the count from 0 to the maximum of 3; previous receives the old count.
    EXPECT_TRUE(ReleaseSemaphore(sem.get(), 3, &previous));
    EXPECT_EQ(previous, 0);
    // One more would exceed the maximum, so nothing is added.
    EXPECT_FALSE(ReleaseSemaphore(sem.get(), 1, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    // A release of 0 is refused.
    EXPECT_FALSE(ReleaseSemaphore(sem.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Each pair is initial, maximum: a negative initial count, an initial above the maximum, a
    // zero maximum and a negative maximum.
    const LONG bad[][2] = {{-1, 1}, {2, 1}, {0, 0}, {0, -5}};
    for (const auto& b : bad) {
        EXPECT_EQ(CreateSemaphoreA(nullptr, b[0], b[1], nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

// Polls h from a new thread, which is not the owner; if it acquires a mutex it releases it before
// ending, so the mutex is not abandoned.
DWORD TryFromOtherThread(HANDLE h) {
    DWORD result = WAIT_FAILED;
    std::thread([&] {
        result = WaitForSingleObject(h, 0);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) ReleaseMutex(h);
    }).join();
    return result;
}

TEST(Mutexes, OwnerMayReacquireAndMustReleaseAsOften) {
    UniqueHandle m(CreateMutexA(nullptr, FALSE, nullptr));
    // The owner's second acquisition succeeds at once and raises the recursion count to 2.
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(TryFromOtherThread(m.get()), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m.get()));
    // One release leaves the count at 1, still owned.
    EXPECT_EQ(TryFromOtherThread(m.get()), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m.get()));
    // The count is 0, so a third release fails.
    EXPECT_FALSE(ReleaseMutex(m.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(TryFromOtherThread(m.get()), WAIT_OBJECT_0);
}

TEST(Mutexes, InitialOwnerHoldsIt) {
    UniqueHandle m(CreateMutexA(nullptr, TRUE, nullptr));
    EXPECT_EQ(TryFromOtherThread(m.get()), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m.get()));
    EXPECT_EQ(TryFromOtherThread(m.get()), WAIT_OBJECT_0);
}

TEST(Mutexes, OwnerEndingAbandonsTheMutex) {
    UniqueHandle m(CreateMutexA(nullptr, FALSE, nullptr));
    // The thread acquires the mutex and ends without releasing it.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0); }).join();
    // The main thread is not the owner, so it cannot release.
    EXPECT_FALSE(ReleaseMutex(m.get()));
    // The next wait gets the abandoned mutex, reported as WAIT_ABANDONED_0, and owns it from then
    // on.
    EXPECT_EQ(WaitForSingleObject(m.get(), kLongWait), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m.get()));
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);  // abandonment is reported once
    EXPECT_TRUE(ReleaseMutex(m.get()));
}

TEST(Mutexes, WaitingThreadGetsTheMutexOnRelease) {
    UniqueHandle m(CreateMutexA(nullptr, TRUE, nullptr));
    UniqueHandle e = NewEvent(false, false);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] {
        // e is never set, so only the mutex can satisfy the wait; the waiter releases it so the
        // mutex is not abandoned when the thread ends.
        HANDLE hs[] = {e.get(), m.get()};
        result = WaitForMultipleObjects(2, hs, FALSE, kLongWait);
        if (result == WAIT_OBJECT_0 + 1) ReleaseMutex(m.get());
    });
    // Gives the waiter time to block before the release.
    Sleep(20);
    EXPECT_TRUE(ReleaseMutex(m.get()));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
}

TEST(NamedObjects, CreatingAnExistingNameOpensIt) {
    // A nonzero value first, so the create must set success explicitly.
    SetLastError(12345);
    UniqueHandle a(CreateEventA(nullptr, TRUE, FALSE, "vorn-test-event"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The wide-character form with the same name opens the first object, although it asks for
    // auto-reset and initially set.
    UniqueHandle b(CreateEventW(nullptr, FALSE, TRUE, u"vorn-test-event"));
    ASSERT_TRUE(b);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(IsSignalled(b.get()));  // the existing object, not the asked-for state
    SetEvent(a.get());
    EXPECT_TRUE(IsSignalled(b.get()));
    EXPECT_TRUE(IsSignalled(b.get()));  // manual reset, as first created
    // A Local prefix names the same object, while the Global one below names a separate object
    // that is created new.
    UniqueHandle local(CreateEventA(nullptr, TRUE, FALSE, "Local\\vorn-test-event"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    UniqueHandle global(CreateEventA(nullptr, TRUE, FALSE, "Global\\vorn-test-event"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(NamedObjects, NameIsFreedWithTheLastHandle) {
    // Initial count 1; the name must be free once the only handle is closed.
    HANDLE a = CreateSemaphoreA(nullptr, 1, 5, "vorn-test-sem");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(CloseHandle(a));
    UniqueHandle b(CreateSemaphoreA(nullptr, 0, 5, "vorn-test-sem"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // An initial count of 0 shows this is a new semaphore, not the old one holding 1.
    EXPECT_FALSE(IsSignalled(b.get()));
}

TEST(NamedObjects, NamesAreSharedAcrossKinds) {
    UniqueHandle e(CreateEventA(nullptr, TRUE, FALSE, "vorn-test-shared"));
    // The name belongs to an event, so a mutex or mapping of that name fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "vorn-test-shared"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, "vorn-test-shared"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A backslash without a recognised prefix is a bad path name.
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "bad\\name"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
}

TEST(Handles, BadHandlesFailCleanly) {
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    UniqueHandle sem(CreateSemaphoreA(nullptr, 0, 1, nullptr));
    // A null handle, INVALID_HANDLE_VALUE, a closed handle and two arbitrary values; each must
    // fail all three calls.
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, closed, reinterpret_cast<HANDLE>(0x1234),
                          reinterpret_cast<HANDLE>(~uintptr_t{0} << 8)};
    for (HANDLE h : bad) {
        // Cleared before each call so the check sees that call's own error.
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // A handle of the wrong kind is as bad as none.
    EXPECT_FALSE(SetEvent(sem.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Handles, OldHandlesStayDeadWhenTheirSlotsAreReused) {
    std::vector<HANDLE> old;
    // 64 handles are created and closed, then 128 fresh events are made so the freed slots get
    // reused.
    for (int i = 0; i < 64; ++i) old.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    for (HANDLE h : old) CloseHandle(h);
    std::vector<UniqueHandle> fresh;
    for (int i = 0; i < 128; ++i) fresh.push_back(NewEvent(true, false));
    // Old handles must fail rather than reach a fresh event, and no fresh event may have been set
    // through them.
    for (HANDLE h : old) EXPECT_FALSE(SetEvent(h));
    for (const auto& h : fresh) EXPECT_FALSE(IsSignalled(h.get()));
}

TEST(Handles, DuplicatesShareTheObjectAndAreCounted) {
    DWORD before = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    HANDLE original = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    GetProcessHandleCount(GetCurrentProcess(), &after);
    // The original and the copy are both counted.
    EXPECT_EQ(after, before + 2);
    EXPECT_NE(copy, original);
    SetEvent(original);
    // Closing the original leaves the object alive through the copy, which sees the set state.
    EXPECT_TRUE(CloseHandle(original));
    EXPECT_TRUE(IsSignalled(copy));
    HANDLE moved = nullptr;
    // DUPLICATE_CLOSE_SOURCE closes copy as part of the move, so closing copy again fails.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &moved, 0, FALSE,
                                DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
    EXPECT_FALSE(CloseHandle(copy));
    EXPECT_TRUE(CloseHandle(moved));
    GetProcessHandleCount(GetCurrentProcess(), &after);
    // All handles of this test are gone, so the count is back where it started.
    EXPECT_EQ(after, before);
}

TEST(Handles, ClosingAHandleDoesNotPullTheObjectFromUnderAWaiter) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE keep = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &keep, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // Shows when the waiter's wait is registered, so the close below happens during the wait
    // rather than before it.
    auto probe = WaitProbe::Attach(h);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(h, kLongWait); });
    EXPECT_TRUE(WaitUntil([&] { return probe->waiting.load(); }));
    // The handle the waiter named is closed, but keep still holds the object.
    EXPECT_TRUE(CloseHandle(h));
    // Setting through the other handle still wakes the waiter.
    EXPECT_TRUE(SetEvent(keep));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    probe->Detach();
    CloseHandle(keep);
}

TEST(Handles, NonWaitableObjectsAreRefusedByWaits) {
    UniqueHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, nullptr));
    ASSERT_TRUE(mapping);
    // A file mapping cannot be waited on, so the wait fails with ERROR_INVALID_HANDLE.
    EXPECT_EQ(WaitForSingleObject(mapping.get(), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
