// CCritSec's hold check, which the lock assertions of the ...Locked
// functions rely on: it must see the calling thread's own hold (also a
// nested one) and never another thread's.
#include <gtest/gtest.h>

#include <thread>

#include "streams.h"

namespace {

bool HeldOnOtherThread(const CCritSec& cs) {
    bool held = true;
    std::thread([&] { held = cs.IsHeldByCurrentThread() != FALSE; }).join();
    return held;
}

TEST(CritSecHoldCheck, FollowsTheCallersOwnNestedHolds) {
    CCritSec cs;
    EXPECT_FALSE(cs.IsHeldByCurrentThread());
    cs.Lock();
    EXPECT_TRUE(cs.IsHeldByCurrentThread());
    // Re-entered in a function of its own: the thread-safety analysis
    // rejects a second hold in the same scope.
    [&] {
        CAutoLock again(&cs);
        EXPECT_TRUE(cs.IsHeldByCurrentThread());
    }();
    // One Unlock of two Locks: still held.
    EXPECT_TRUE(cs.IsHeldByCurrentThread());
    cs.AssertHeld();
    cs.Unlock();
    EXPECT_FALSE(cs.IsHeldByCurrentThread());
}

TEST(CritSecHoldCheck, AnotherThreadsHoldReadsAsNotHeld) {
    CCritSec cs;
    CAutoLock lock(&cs);
    EXPECT_FALSE(HeldOnOtherThread(cs));
    EXPECT_TRUE(cs.IsHeldByCurrentThread());
}

#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST
TEST(CritSecHoldCheckDeathTest, AssertingAHoldThatIsNotThereAborts) {
    CCritSec cs;
    EXPECT_DEATH(cs.AssertHeld(), "");
}
#endif

}  // namespace
