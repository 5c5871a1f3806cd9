// Critical sections.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/kernel/kerneltest.h"

namespace {

// Each test gets a fresh critical section, initialized in SetUp and deleted in TearDown.
class CriticalSectionTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeCriticalSection(&cs); }
    void TearDown() override { DeleteCriticalSection(&cs); }
    // The probing thread leaves again whenever it gets in, so a probe never changes ownership and
    // only reports whether another thread could enter.
    bool TryFromOtherThread() {
        bool got = false;
        std::thread([&] {
            got = TryEnterCriticalSection(&cs);
            if (got) LeaveCriticalSection(&cs);
        }).join();
        return got;
    }
    CRITICAL_SECTION cs;
};

TEST_F(CriticalSectionTest, RecursiveEntryKeepsOwnerAndCount) {
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(cs.OwningThread, GetCurrentThreadId());
    // TryEnter by the owner re-enters, so two leaves are needed before another thread gets in.
    EXPECT_EQ(cs.RecursionCount, 2);
    EXPECT_FALSE(TryFromOtherThread());
    LeaveCriticalSection(&cs);
    EXPECT_EQ(cs.RecursionCount, 1);
    EXPECT_FALSE(TryFromOtherThread());
    LeaveCriticalSection(&cs);
    EXPECT_EQ(cs.RecursionCount, 0);
    EXPECT_EQ(cs.OwningThread, 0u);
    EXPECT_TRUE(TryFromOtherThread());
}

TEST_F(CriticalSectionTest, LeaveByANonOwnerChangesNothing) {
    EnterCriticalSection(&cs);
    // A leave from a thread that does not own the section must leave owner and count untouched.
    std::thread([&] { LeaveCriticalSection(&cs); }).join();
    EXPECT_EQ(cs.RecursionCount, 1);
    EXPECT_EQ(cs.OwningThread, GetCurrentThreadId());
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(TryFromOtherThread());
}

TEST_F(CriticalSectionTest, ExcludesOtherThreads) {
    long counter = 0;  // deliberately not atomic
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads times 20000 increments; any update lost for lack of exclusion shows as a total
    // below 80000.
    EXPECT_EQ(counter, 80000);
}

}  // namespace
