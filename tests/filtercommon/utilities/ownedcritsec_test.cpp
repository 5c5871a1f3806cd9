// COwnedCritSec: recursion by the owner, and a try by another thread that
// fails at once while the lock is held.
#include <gtest/gtest.h>

#include <thread>

#include "filtercommon/ownedcritsec.h"

namespace {

// Runs TryLock on another thread; unlocks again when it got the lock.
BOOL TryLockElsewhere(COwnedCritSec& lock) {
    BOOL bLocked = FALSE;
    std::thread other([&] {
        if (lock.TryLock()) {
            bLocked = TRUE;
            lock.Unlock();
        }
    });
    other.join();
    return bLocked;
}

// Takes the lock again while holding it, which the thread-safety analysis
// does not model: checked at run time only.
void CheckTryLockCases() VORN_NO_THREAD_SAFETY_ANALYSIS {
    COwnedCritSec lock;
    EXPECT_TRUE(TryLockElsewhere(lock));
    EXPECT_EQ(lock.m_dwOwner, 0u);

    lock.Lock();
    EXPECT_EQ(lock.m_dwOwner, GetCurrentThreadId());
    EXPECT_EQ(lock.m_cLocks, 1);
    EXPECT_TRUE(lock.TryLock());
    EXPECT_EQ(lock.m_cLocks, 2);
    EXPECT_FALSE(TryLockElsewhere(lock));

    lock.Unlock();
    EXPECT_EQ(lock.m_cLocks, 1);
    EXPECT_EQ(lock.m_dwOwner, GetCurrentThreadId());
    EXPECT_FALSE(TryLockElsewhere(lock));

    lock.Unlock();
    EXPECT_EQ(lock.m_cLocks, 0);
    EXPECT_EQ(lock.m_dwOwner, 0u);
    EXPECT_TRUE(TryLockElsewhere(lock));
}

TEST(OwnedCritSec, TryLockCases) { CheckTryLockCases(); }

TEST(OwnedCritSec, AutoLockHoldsForItsScope) {
    COwnedCritSec lock;
    {
        COwnedAutoLock hold(&lock);
        EXPECT_EQ(lock.m_dwOwner, GetCurrentThreadId());
        EXPECT_FALSE(TryLockElsewhere(lock));
    }
    EXPECT_EQ(lock.m_cLocks, 0);
    EXPECT_TRUE(TryLockElsewhere(lock));
}

// Lock waits for another holder, and the owner is recorded afresh.
TEST(OwnedCritSec, LockWaitsForTheHolder) {
    COwnedCritSec lock;
    HANDLE hHeld = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE hRelease = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD dwOtherId = 0;
    std::thread other([&] {
        dwOtherId = GetCurrentThreadId();
        lock.Lock();
        SetEvent(hHeld);
        WaitForSingleObject(hRelease, 10000);
        lock.Unlock();
    });
    ASSERT_EQ(WaitForSingleObject(hHeld, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(lock.m_dwOwner, dwOtherId);
    EXPECT_FALSE(lock.TryLock());
    SetEvent(hRelease);
    lock.Lock();
    EXPECT_EQ(lock.m_dwOwner, GetCurrentThreadId());
    lock.Unlock();
    other.join();
    CloseHandle(hHeld);
    CloseHandle(hRelease);
}

}  // namespace
