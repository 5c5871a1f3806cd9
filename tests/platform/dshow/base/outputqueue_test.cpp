// COutputQueue: order of samples and markers with and without its thread,
// batching, flushing, a sticky downstream failure, and releasing what is
// still queued when it is deleted.
#include <string>
#include <vector>

#include "tests/platform/dshow/base/testfilters.h"

using namespace dshowtest;

namespace {

// How a queue is built: queue chooses a thread of its own, batch is the most samples per
// ReceiveMultiple, and exact makes it wait for a full batch.
struct QueueMode {
    const char* name;
    BOOL queue;  // a thread of its own
    LONG batch;
    BOOL exact;
};

// Turns string literals into the vector type that LogCopy returns, so whole logs compare with
// EXPECT_EQ.
std::vector<std::string> Expected(std::initializer_list<const char*> items) {
    return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

class OutputQueueOrder : public ::testing::TestWithParam<QueueMode> {};

TEST_P(OutputQueueOrder, DeliversSamplesAndMarkersInOrder) {
    const QueueMode& m = GetParam();
    // Eight samples for five deliveries; FreeCount returning to 8 after the queue is gone shows
    // that every delivered sample was released.
    RecordingPin pin;
    SamplePool pool(8);
    {
        HRESULT hr = S_OK;
        // With bAuto FALSE, m.queue alone decides between a thread and direct delivery.
        COutputQueue q(&pin, &hr, FALSE, m.queue, m.batch, m.exact);
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(q.IsQueued(), m.queue);
        for (int i = 0; i < 3; i++) EXPECT_EQ(q.Receive(pool.Get(i)), S_OK);
        // The segment is queued as a marker, so even with a thread it reaches the pin after S2 and
        // before S3.
        q.NewSegment(100, 200, 1.0);
        IMediaSample* more[2] = {pool.Get(3), pool.Get(4)};
        LONG processed = 0;
        EXPECT_EQ(q.ReceiveMultiple(more, 2, &processed), S_OK);
        EXPECT_EQ(processed, 2);
        // In the exact-batch modes S4 is the odd sample of a batch of 2; it still appears before
        // EOS, so EOS first sends what is held.
        q.EOS();
        ASSERT_TRUE(pin.WaitForLog(7));
        EXPECT_EQ(pin.LogCopy(), Expected({"S0", "S1", "S2", "SEG100", "S3", "S4", "EOS"}));
        // Polled for at most 10 s, since a thread can log the last item before it goes idle.
        DWORD start = GetTickCount();
        while (!q.IsIdle() && GetTickCount() - start < 10000) Sleep(1);
        EXPECT_TRUE(q.IsIdle());
        EXPECT_EQ(q.GetQueueCount(), 0);
    }
    EXPECT_EQ(pool.FreeCount(), 8);
    // No batch larger than asked for.
    for (LONG n : pin.m_batchSizes) EXPECT_LE(n, m.batch);
}

INSTANTIATE_TEST_SUITE_P(Modes, OutputQueueOrder,
                         ::testing::Values(QueueMode{"Thread", TRUE, 1, FALSE}, QueueMode{"Direct", FALSE, 1, FALSE},
                                           QueueMode{"ThreadBatchOf2", TRUE, 2, FALSE},
                                           QueueMode{"ThreadExactBatchOf2", TRUE, 2, TRUE},
                                           QueueMode{"DirectExactBatchOf2", FALSE, 2, TRUE}),
                         [](const auto& info) { return std::string(info.param.name); });

class OutputQueueHeld : public ::testing::TestWithParam<BOOL> {};

// An exact batch of 4 holds three samples back: deterministic "queued but
// not delivered" samples in both modes.
TEST_P(OutputQueueHeld, DeletingTheQueueReleasesWhatItStillHolds) {
    // An exact batch of 4 with three samples received means none are delivered, in either mode.
    RecordingPin pin;
    SamplePool pool(4);
    {
        HRESULT hr = S_OK;
        COutputQueue q(&pin, &hr, FALSE, GetParam(), 4, TRUE);
        ASSERT_EQ(hr, S_OK);
        for (int i = 0; i < 3; i++) ASSERT_EQ(q.Receive(pool.Get(i)), S_OK);
        EXPECT_EQ(q.GetQueueCount(), 3);
        // Only one sample is free, so the queue holds references on the three it has not sent.
        EXPECT_EQ(pool.FreeCount(), 1);
    }
    // Deleting the queue sends nothing downstream but still returns all four samples.
    EXPECT_TRUE(pin.LogCopy().empty());
    EXPECT_EQ(pool.FreeCount(), 4);
}

TEST_P(OutputQueueHeld, SendAnywayDeliversAPartialBatch) {
    RecordingPin pin;
    SamplePool pool(4);
    HRESULT hr = S_OK;
    COutputQueue q(&pin, &hr, FALSE, GetParam(), 4, TRUE);
    ASSERT_EQ(hr, S_OK);
    for (int i = 0; i < 2; i++) ASSERT_EQ(q.Receive(pool.Get(i)), S_OK);
    // SendAnyway sends the two held samples without waiting for the batch of 4 to fill.
    q.SendAnyway();
    ASSERT_TRUE(pin.WaitForLog(2));
    EXPECT_EQ(pin.LogCopy(), Expected({"S0", "S1"}));
    DWORD start = GetTickCount();
    while (q.GetQueueCount() != 0 && GetTickCount() - start < 10000) Sleep(1);
    EXPECT_EQ(q.GetQueueCount(), 0);
}

TEST_P(OutputQueueHeld, FlushDropsQueuedSamplesAndRefusesNewOnesUntilItEnds) {
    RecordingPin pin;
    SamplePool pool(4);
    HRESULT hr = S_OK;
    COutputQueue q(&pin, &hr, FALSE, GetParam(), 4, TRUE);
    ASSERT_EQ(hr, S_OK);
    for (int i = 0; i < 3; i++) ASSERT_EQ(q.Receive(pool.Get(i)), S_OK);
    // BeginFlush drops the three held samples, and Receive refuses new ones with S_FALSE while
    // flushing.
    q.BeginFlush();
    EXPECT_EQ(q.Receive(pool.Get(9)), S_FALSE);
    q.EOS();
    q.EndFlush();
    // All four are free: the three dropped samples and the refused sample 9 were all released.
    EXPECT_EQ(pool.FreeCount(), 4);
    EXPECT_EQ(q.GetQueueCount(), 0);
    // After EndFlush the queue accepts and delivers samples again.
    EXPECT_EQ(q.Receive(pool.Get(5)), S_OK);
    q.EOS();
    ASSERT_TRUE(pin.WaitForLog(4));
    // The flush reached downstream; the EOS sent while flushing did not.
    EXPECT_EQ(pin.LogCopy(), Expected({"BF", "EF", "S5", "EOS"}));
}

// Test names become Thread or Direct.
INSTANTIATE_TEST_SUITE_P(Modes, OutputQueueHeld, ::testing::Values(TRUE, FALSE),
                         [](const auto& info) { return std::string(info.param ? "Thread" : "Direct"); });

TEST(OutputQueue, DownstreamFailureSticksUntilReset) {
    RecordingPin pin;
    // The sample with start time 1 fails with m_hrFail (E_FAIL).
    pin.m_failAt = 1;
    SamplePool pool(6);
    HRESULT hr = S_OK;
    COutputQueue q(&pin, &hr, TRUE);  // ReceiveCanBlock is S_OK: queued
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(q.IsQueued());
    ASSERT_EQ(q.Receive(pool.Get(0)), S_OK);
    ASSERT_EQ(q.Receive(pool.Get(1)), S_OK);
    ASSERT_TRUE(pin.WaitForLog(2));
    // Once the thread is idle again it has recorded the failure.
    DWORD start = GetTickCount();
    while (!q.IsIdle() && GetTickCount() - start < 10000) Sleep(1);
    ASSERT_TRUE(q.IsIdle());
    // Once the failure is recorded, Receive returns it without delivering, and still releases the
    // sample: all six are free.
    EXPECT_EQ(q.Receive(pool.Get(2)), E_FAIL);
    EXPECT_EQ(pool.FreeCount(), 6);
    // Reset clears the recorded failure, so sample 3 is accepted again.
    q.Reset();
    EXPECT_EQ(q.Receive(pool.Get(3)), S_OK);
    q.EOS();
    start = GetTickCount();
    while (pin.LogCopy().back() != "EOS" && GetTickCount() - start < 10000) Sleep(1);
    EXPECT_EQ(pin.LogCopy().back(), "EOS");
}

TEST(OutputQueue, AutoModeDeliversDirectlyToAPinThatCannotBlock) {
    RecordingPin pin;
    // In auto mode (the default), a pin whose ReceiveCanBlock returns S_FALSE gets its samples
    // without a thread.
    pin.m_hrCanBlock = S_FALSE;
    SamplePool pool(1);
    HRESULT hr = S_OK;
    COutputQueue q(&pin, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_FALSE(q.IsQueued());
    ASSERT_EQ(q.Receive(pool.Get(0)), S_OK);
    // Direct delivery: done when Receive returns.
    EXPECT_EQ(pin.LogCopy(), Expected({"S0"}));
    EXPECT_EQ(pool.FreeCount(), 1);
}

TEST(OutputQueue, BadArgumentsAreRefused) {
    RecordingPin pin;
    HRESULT hr = S_OK;
    COutputQueue noPin(nullptr, &hr);
    EXPECT_EQ(hr, E_POINTER);
    hr = S_OK;
    // A batch of 1 << 30 samples is refused at construction with E_INVALIDARG.
    COutputQueue hugeBatch(&pin, &hr, FALSE, TRUE, 1 << 30);
    EXPECT_EQ(hr, E_INVALIDARG);
    hr = S_OK;
    COutputQueue q(&pin, &hr, FALSE, FALSE);
    LONG processed = 0;
    // The negative count is checked before the null array, so it gives E_INVALIDARG, while a null
    // array with a count of 1 gives E_POINTER.
    EXPECT_EQ(q.ReceiveMultiple(nullptr, -1, &processed), E_INVALIDARG);
    EXPECT_EQ(q.ReceiveMultiple(nullptr, 1, &processed), E_POINTER);
}
