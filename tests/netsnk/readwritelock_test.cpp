// The list lock's rules: nested shared holds, re-entry by the exclusive
// holder, the upgrade by the only reader, and a writer that waits for the
// other readers to leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "netsnk/readwritelock.h"

namespace {

using namespace std::chrono_literals;

// The rules under test (re-entry, the upgrade, unlocking without a hold) are
// the ones the thread-safety analysis cannot express, so the tests call the
// lock through this, which the analysis does not look into.
class Unchecked {
public:
    explicit Unchecked(CReadWriteLock& lock) : m_lock(lock) {}
    HRESULT LockShared() VORN_NO_THREAD_SAFETY_ANALYSIS { return m_lock.LockShared(); }
    int UnlockShared() VORN_NO_THREAD_SAFETY_ANALYSIS { return m_lock.UnlockShared(); }
    void LockExclusive() VORN_NO_THREAD_SAFETY_ANALYSIS { m_lock.LockExclusive(); }
    void UnlockExclusive() VORN_NO_THREAD_SAFETY_ANALYSIS { m_lock.UnlockExclusive(); }

private:
    CReadWriteLock& m_lock;
};

// Runs f on another thread; true when it finished within the time.
template <class F>
bool FinishesWithin(std::future<void>& done, F f, std::chrono::milliseconds limit) {
    done = std::async(std::launch::async, f);
    return done.wait_for(limit) == std::future_status::ready;
}

TEST(ReadWriteLock, SharedHoldsNestAndOnlyTheLastUnlockReleases) {
    CReadWriteLock lock;
    EXPECT_EQ(Unchecked(lock).UnlockShared(), 1) << "no hold: nothing to release";
    ASSERT_EQ(Unchecked(lock).LockShared(), S_OK);
    ASSERT_EQ(Unchecked(lock).LockShared(), S_OK);
    EXPECT_EQ(Unchecked(lock).UnlockShared(), 0);
    std::atomic<BOOL> others{FALSE};
    std::thread([&] { others = lock.HasOtherReaders(); }).join();
    EXPECT_TRUE(others) << "one hold is still there";
    EXPECT_FALSE(lock.HasOtherReaders()) << "the caller's own hold is no other reader";
    EXPECT_EQ(Unchecked(lock).UnlockShared(), 0);
    std::thread([&] { others = lock.HasOtherReaders(); }).join();
    EXPECT_FALSE(others);
    EXPECT_EQ(Unchecked(lock).UnlockShared(), 1);
}

TEST(ReadWriteLock, TheExclusiveHolderMayTakeTheLockAgainInBothKinds) {
    CReadWriteLock lock;
    Unchecked(lock).LockExclusive();
    ASSERT_EQ(Unchecked(lock).LockShared(), S_OK);
    Unchecked(lock).LockExclusive();
    Unchecked(lock).UnlockExclusive();
    EXPECT_EQ(Unchecked(lock).UnlockShared(), 0);
    // Another thread can take nothing while the hold lasts.
    std::future<void> reader;
    EXPECT_FALSE(FinishesWithin(
        reader,
        [&] {
            Unchecked(lock).LockShared();
            Unchecked(lock).UnlockShared();
        },
        100ms));
    Unchecked(lock).UnlockExclusive();
    EXPECT_EQ(reader.wait_for(5s), std::future_status::ready);
}

TEST(ReadWriteLock, TheOnlyReaderUpgradesAtOnceAndKeepsItsSharedHold) {
    CReadWriteLock lock;
    ASSERT_EQ(Unchecked(lock).LockShared(), S_OK);
    Unchecked(lock).LockExclusive();
    Unchecked(lock).UnlockExclusive();
    std::atomic<BOOL> others{FALSE};
    std::thread([&] { others = lock.HasOtherReaders(); }).join();
    EXPECT_TRUE(others) << "the shared hold survived the upgrade";
    EXPECT_EQ(Unchecked(lock).UnlockShared(), 0);
}

TEST(ReadWriteLock, AnUpgradeWaitsForASecondReaderToLeave) {
    CReadWriteLock lock;
    std::promise<void> holding, leave;
    std::thread reader([&] {
        Unchecked(lock).LockShared();
        holding.set_value();
        leave.get_future().wait();
        Unchecked(lock).UnlockShared();
    });
    holding.get_future().wait();
    // The upgrading reader, as the streaming thread closing a client.
    std::future<void> writer;
    EXPECT_FALSE(FinishesWithin(
        writer,
        [&] {
            Unchecked(lock).LockShared();
            Unchecked(lock).LockExclusive();
            Unchecked(lock).UnlockExclusive();
            Unchecked(lock).UnlockShared();
        },
        150ms))
        << "a second reader holds the lock";
    leave.set_value();
    EXPECT_EQ(writer.wait_for(5s), std::future_status::ready);
    reader.join();
}

TEST(ReadWriteLock, ASharedLockWaitsForTheWriter) {
    CReadWriteLock lock;
    Unchecked(lock).LockExclusive();
    std::future<void> reader;
    EXPECT_FALSE(FinishesWithin(
        reader,
        [&] {
            Unchecked(lock).LockShared();
            Unchecked(lock).UnlockShared();
        },
        100ms));
    Unchecked(lock).UnlockExclusive();
    EXPECT_EQ(reader.wait_for(5s), std::future_status::ready);
}

}  // namespace
