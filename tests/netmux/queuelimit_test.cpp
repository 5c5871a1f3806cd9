// Holding producers back at the queue limit, releasing them, and dropping
// queued video groups when the sink's fastest client lags.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/netmux/muxfixture.h"

namespace muxtest {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one delivery on a thread of its own, as an upstream streaming thread.
class Producer {
public:
    Producer(SourceFilter* pSource, OutgoingSample sample)
        : m_thread([this, pSource, sample] {
              m_hr = pSource->Deliver(sample);
              m_done = true;
          }) {}
    ~Producer() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Bounded: false when still blocked after the time.
    bool WaitDone(DWORD dwMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(dwMs);
        while (!m_done && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m_done;
    }
    std::atomic<bool> m_done{false};
    std::atomic<HRESULT> m_hr{E_PENDING};

private:
    std::thread m_thread;
};

class QueueLimit : public MuxFixture {
protected:
    // Two inputs and a worker held inside its first write by a clock that
    // never reaches the pacing target, so that the queues only grow.
    void StartWithBlockedWorker(bool bNetSnk = false) {
        m_pA = AddSource(VideoType(0));
        m_pB = AddSource(VideoType(0));
        AddSink(bNetSnk);
        m_mux->SetPacingClock(&m_clock);
        ASSERT_EQ(m_mux->put_BitRateLimit(1), S_OK);
        ASSERT_EQ(m_mux->put_MaxQueueDuration(1.0), S_OK);
        ASSERT_EQ(Pause(), S_OK);
        ASSERT_EQ(m_pA->Deliver(Timed(10, 0, 10, true)), S_OK);
        ASSERT_EQ(m_pB->Deliver(Timed(10, 0, 10, true)), S_OK);
        // The worker took A's sample and now waits for the clock.
        ASSERT_TRUE(m_clock.WaitForPending());
    }
    size_t Queued(int input) {
        CSampleQueue* pQueue = m_mux->ExistingInputPin(input)->Queue();
        CAutoLock lock(pQueue->Lock());
        return (size_t)pQueue->m_nNodes;
    }

    vorn::test::ManualClock m_clock{1000000};
    SourceFilter* m_pA = nullptr;
    SourceFilter* m_pB = nullptr;
};

struct SpanCase {
    REFERENCE_TIME stop;
    bool waits;
};

class QueueLimitSpan : public QueueLimit, public ::testing::WithParamInterface<SpanCase> {};

// B holds [0, 10); A gets [10, stop). The queued span is then stop - 0, and
// the limit is 10000000.
TEST_P(QueueLimitSpan, AProducerWaitsFromASpanEqualToTheLimit) {
    StartWithBlockedWorker();
    ASSERT_EQ(m_pA->Deliver(Timed(10, 10, GetParam().stop)), S_OK);
    Producer next(m_pA, Timed(10, GetParam().stop, GetParam().stop + 10));
    EXPECT_EQ(!next.WaitDone(300), GetParam().waits);
    auto before = Clock::now();
    Stop();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(next.WaitDone(5000));
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueLimitSpan, ::testing::Values(SpanCase{9999999, false}, SpanCase{10000000, true}),
                         [](const ::testing::TestParamInfo<SpanCase>& info) {
                             return info.param.waits ? std::string("AtTheLimit") : std::string("JustBelow");
                         });

TEST_F(QueueLimit, AnEmptyInputLiftsTheLimit) {
    StartWithBlockedWorker();
    // A is empty (its sample is being written): B may queue far beyond.
    for (int i = 1; i < 20; ++i) ASSERT_EQ(m_pB->Deliver(Timed(10, i * 10000000LL, i * 10000000LL + 10)), S_OK);
    EXPECT_EQ(Queued(1), 20u);
}

TEST_F(QueueLimit, StopReleasesAProducerThatWaitsAtTheLimit) {
    StartWithBlockedWorker();
    ASSERT_EQ(m_pA->Deliver(Timed(10, 10, 20000000)), S_OK);
    Producer blocked(m_pA, Timed(10, 20000000, 20000010));
    ASSERT_FALSE(blocked.WaitDone(200));

    auto before = Clock::now();
    Stop();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    ASSERT_TRUE(blocked.WaitDone(5000));
    // The paced write ended with the Stop, and the advise with it.
    EXPECT_EQ(m_clock.PendingCount(), 0u);
}

// With the output unconnected every write fails. A producer that waits at
// the limit must still be released: the worker keeps dropping what it cannot
// write instead of waiting for a sample that the producer cannot bring.
TEST_F(QueueLimit, FailedWritesDoNotLeaveAProducerWaiting) {
    SourceFilter* pA = AddSource(VideoType(0));
    SourceFilter* pB = AddSource(VideoType(0));
    ASSERT_EQ(m_mux->put_MaxQueueDuration(0.001), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 300; ++i) {
            pA->Deliver(Timed(100, i * 1000LL, i * 1000LL + 1000));
            pB->Deliver(Timed(100, i * 1000LL, i * 1000LL + 1000));
        }
        done = true;
    });
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool finished = done;
    // A hung producer is let out by the Stop before it is joined.
    Stop();
    producer.join();
    EXPECT_TRUE(finished);
}

TEST_F(QueueLimit, PruningNeedsTheFastestClientAtTwoThirdsOfTheLimit) {
    AddSource(VideoType(0));
    AddSink(true);
    ASSERT_EQ(m_mux->put_MaxQueueDuration(5.0), S_OK);
    struct {
        double duration;
        HRESULT hr;
        BOOL prune;
    } cases[] = {{33333333.0, S_OK, TRUE}, {33333332.0, S_OK, FALSE}, {0.0, S_OK, FALSE},
                 {1e12, E_FAIL, FALSE},    {-5.0, S_OK, FALSE},       {1e12, S_OK, TRUE}};
    for (const auto& c : cases) {
        m_sink->m_fastestQueueDuration = c.duration;
        m_sink->m_hrFastestQueueDuration = c.hr;
        EXPECT_EQ(m_mux->ShouldPrune(), c.prune) << c.duration << " " << c.hr;
    }
}

TEST_F(QueueLimit, ASinkWithoutTheInterfaceNeverPrunes) {
    AddSource(VideoType(0));
    AddSink(false);
    EXPECT_FALSE(m_mux->ShouldPrune());
}

// A live source behind a lagging client: before each sample is queued, the
// oldest complete video group goes; audio is never pruned.
TEST_F(QueueLimit, PruningDropsTheOldestVideoGroupOnly) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    SourceFilter* pAudio = AddSource(AudioType(16000));
    AddSink(true);
    m_sink->m_fastestQueueDuration = 1e12;
    ASSERT_EQ(m_mux->put_LiveSource(VARIANT_TRUE), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    // Every audio sample is a sync point, so three of them would be a
    // complete group; they stay, and are written once video arrives.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pAudio->Deliver(Timed(10, 100 + i * 10, 110 + i * 10)), S_OK);
    const bool syncs[] = {true, false, false, true, false};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(pVideo->Deliver(Timed(10, 200 + i * 10, 210 + i * 10, syncs[i])), S_OK);
    // The worker stops at the empty audio queue, so the video stays queued
    // until the next audio sample.
    ASSERT_EQ(pAudio->Deliver(Timed(10, 1000, 1010)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(5));

    std::vector<streamreader::Sample> samples = SamplePackets();
    ASSERT_EQ(samples.size(), 5u);
    const REFERENCE_TIME starts[] = {100, 110, 120, 230, 240};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(samples[i].start, starts[i]) << i;
    // The group S P P went when the fifth video sample came; the sync point
    // left in front is marked as a discontinuity.
    EXPECT_EQ(samples[3].flags & 0x05, 0x05);
    EXPECT_EQ(samples[4].flags & 0x05, 0x00);
}

}  // namespace
}  // namespace muxtest
