// Threads: handles, exit codes, suspension, identifiers, priorities.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/platform/kernel/kerneltest.h"

using namespace vorn::test;

namespace {

// Shared between a test and GatedThread: go is a manual-reset event that starts unset and holds
// the thread back, while seenId and ran are written by the thread and read by the test, hence
// atomic.
struct Gate {
    UniqueHandle go = NewEvent(true, false);
    std::atomic<DWORD> seenId{0};
    std::atomic<bool> ran{false};
};

// Records the id the thread sees for itself and that it has started, then blocks on go so the test
// can inspect it while it is still alive; 42 becomes the thread's exit code.
DWORD WINAPI GatedThread(LPVOID p) {
    auto* gate = static_cast<Gate*>(p);
    gate->seenId = GetCurrentThreadId();
    gate->ran = true;
    // The wait result is ignored: if go is never set the thread still ends after kLongWait.
    WaitForSingleObject(gate->go.get(), kLongWait);
    return 42;
}

TEST(Threads, ExitCodeIsStillActiveUntilTheRoutineReturns) {
    Gate gate;
    DWORD id = 0;
    // Flags 0 start the thread at once; id receives the identifier that is later compared with
    // seenId and with GetThreadId.
    UniqueHandle t(CreateThread(nullptr, 0, GatedThread, &gate, 0, &id));
    ASSERT_TRUE(t);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t.get(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // A zero timeout only polls: the handle of a running thread is unsignalled.
    EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_TIMEOUT);
    SetEvent(gate.go.get());
    EXPECT_EQ(WaitForSingleObject(t.get(), kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(t.get(), &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(gate.seenId, id);
    EXPECT_EQ(GetThreadId(t.get()), id);
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
    Gate gate;
    // go is set first, so a thread that ran would pass straight through; ran still false after the
    // sleep therefore shows suspension, not the gate.
    SetEvent(gate.go.get());
    UniqueHandle t(CreateThread(nullptr, 0, GatedThread, &gate, CREATE_SUSPENDED, nullptr));
    ASSERT_TRUE(t);
    Sleep(30);
    EXPECT_FALSE(gate.ran);
    // ResumeThread returns the suspend count before the call: 1 from CREATE_SUSPENDED, which drops
    // to 0 and lets the thread run.
    EXPECT_EQ(ResumeThread(t.get()), 1u);
    EXPECT_EQ(WaitForSingleObject(t.get(), kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(gate.ran);
    // The count is already 0, so resuming again reports 0 and changes nothing.
    EXPECT_EQ(ResumeThread(t.get()), 0u);
}

TEST(Threads, IdentifiersAreStableDistinctAndNeverZero) {
    DWORD main = GetCurrentThreadId();
    EXPECT_NE(main, 0u);
    EXPECT_EQ(GetCurrentThreadId(), main);
    std::set<DWORD> ids{main};
    // A thread started by std::thread rather than CreateThread must also get a nonzero id that
    // stays the same across calls.
    std::thread([&] {
        DWORD foreign = GetCurrentThreadId();
        EXPECT_EQ(GetCurrentThreadId(), foreign);
        ids.insert(foreign);
    }).join();
    for (int i = 0; i < 3; ++i) {
        Gate gate;
        SetEvent(gate.go.get());
        // Each thread passes the already set gate and is waited for before the next is created, so
        // its id must not repeat one from a thread that has already ended.
        UniqueHandle t(CreateThread(nullptr, 0, GatedThread, &gate, 0, nullptr));
        WaitForSingleObject(t.get(), kLongWait);
        ids.insert(gate.seenId);
    }
    // Main, the std::thread and three created threads give 5 ids; any repeat would leave the set
    // smaller.
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids.count(0), 0u);
}

// GetCurrentThread() is a pseudo handle; duplicating it gives a real handle
// that is signalled when the thread (here one we did not create) ends.
TEST(Threads, DuplicatedPseudoHandleOfAForeignThreadIsSignalledAtItsEnd) {
    std::atomic<HANDLE> shared{nullptr};
    std::atomic<DWORD> id{0};
    UniqueHandle release = NewEvent(true, false);
    std::thread foreign([&] {
        id = GetCurrentThreadId();
        HANDLE real = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        shared = real;
        // Inside the thread the pseudo handle refers to the running thread itself, so a
        // zero-timeout wait on it times out.
        EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
        WaitForSingleObject(release.get(), kLongWait);
    });
    // Polls until the thread has published its duplicated handle, which the test then owns and
    // closes.
    EXPECT_TRUE(WaitUntil([&] { return shared.load() != nullptr; }));
    UniqueHandle real(shared.load());
    EXPECT_EQ(WaitForSingleObject(real.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(GetThreadId(real.get()), id);
    SetEvent(release.get());
    foreign.join();
    EXPECT_EQ(WaitForSingleObject(real.get(), kLongWait), WAIT_OBJECT_0);
    // Seeded with STILL_ACTIVE so that a call which leaves code untouched fails the check for 0.
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeThread(real.get(), &code));
    // A thread started by std::thread ends with exit code 0.
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));  // closing a pseudo handle has no effect
}

TEST(Threads, PrioritiesAreRemembered) {
    // Each level is set and read back; NORMAL comes last so the test thread is left at its usual
    // priority.
    for (int p : {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_TIME_CRITICAL,
                  THREAD_PRIORITY_IDLE, THREAD_PRIORITY_NORMAL}) {
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), p));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), p);
    }
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A null handle yields THREAD_PRIORITY_ERROR_RETURN rather than a priority.
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Threads, BadArgumentsFail) {
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    UniqueHandle e = NewEvent(true, false);
    DWORD code;
    // An event handle is valid but not a thread, so the thread call refuses it as an invalid
    // handle.
    EXPECT_FALSE(GetExitCodeThread(e.get(), &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // ResumeThread reports failure as (DWORD)-1, not through a BOOL.
    EXPECT_EQ(ResumeThread(e.get()), static_cast<DWORD>(-1));
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace

namespace {

// Runs as the thread under test: reads the host stack size of the calling pthread and stores it
// through p, leaving 0 when the attributes cannot be read.
DWORD WINAPI StackSizeThread(LPVOID p) {
    pthread_attr_t attr;
    size_t cb = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &cb);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(p) = cb;
    return 0;
}

// Starts a thread with the given size and flags and returns the stack size it measured, or 0 if
// creation failed; the wait is needed because the thread writes into cb, which lives on this
// frame.
size_t StackOf(SIZE_T cbStack, DWORD dwFlags) {
    size_t cb = 0;
    HANDLE h = CreateThread(nullptr, cbStack, StackSizeThread, &cb, dwFlags, nullptr);
    if (h == nullptr) return 0;
    WaitForSingleObject(h, kLongWait);
    CloseHandle(h);
    return cb;
}

// A size is a minimum unless it is marked as the reservation, which sets the
// whole stack, also below the default.
TEST(Threads, StackSizesFollowWindowsRules) {
    const size_t cbDefault = StackOf(0, 0);
    // Guards the comparisons below: with a default at or under 256 KiB the reservation checks
    // would say nothing.
    ASSERT_GT(cbDefault, 256u * 1024);
    EXPECT_EQ(StackOf(64 * 1024, 0), cbDefault) << "a small size never shrinks the stack";
    // A size above the default is honoured as at least that size.
    EXPECT_GE(StackOf(cbDefault + 1, 0), cbDefault + 1);
    // Marked as a reservation, 256 KiB sets the whole stack: at least that much, yet below the
    // default.
    const size_t cbReserved = StackOf(256 * 1024, STACK_SIZE_PARAM_IS_A_RESERVATION);
    EXPECT_GE(cbReserved, 256u * 1024);
    EXPECT_LT(cbReserved, cbDefault);
    EXPECT_EQ(StackOf(0, STACK_SIZE_PARAM_IS_A_RESERVATION), cbDefault) << "no size: the default";
}

}  // namespace
