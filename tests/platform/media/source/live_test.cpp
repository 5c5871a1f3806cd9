// The media file source as a live encoder (Live = 1): no sample before its
// time on the clock, nothing while paused, and a Stop that does not wait for
// the file's time to pass. Time bounds are generous.
#include <gtest/gtest.h>

#include <thread>

#include "tests/platform/media/source/deliverycheck.h"
#include "tests/platform/media/source/mediafiles.h"
#include "tests/platform/media/source/sourceharness.h"
#include "tests/platform/media/source/testclock.h"

namespace mediatest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Upper bound for every wait on end of stream in this file.
constexpr auto kDeliveryLimit = std::chrono::seconds(30);
// The 1 s file's last frames start just before 1 s.
constexpr auto kPacedAtLeast = milliseconds(800);

// The parameter picks whether a reference clock is set: true paces delivery on the test clock, and
// false leaves the source without one.
class LivePacing : public ::testing::TestWithParam<bool> {};

TEST_P(LivePacing, ASecondOfMediaTakesASecond) {
    const bool withClock = GetParam();
    const ProbedFile& probe = ProbeOf(Files().avShort);
    TestClock clock;
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().avShort), S_OK);
    h.ConnectAll();
    if (withClock) h.SetClock(&clock);
    ASSERT_EQ(h.SetLive(1), S_OK);

    // SetLive(1) comes before Pause. A live source cannot cue, so Pause and GetState return
    // VFW_S_CANT_CUE with the state already Paused, and no sample may arrive during 200 ms of
    // pause.
    EXPECT_EQ(h.Pause(), VFW_S_CANT_CUE);
    FILTER_STATE state = State_Stopped;
    EXPECT_EQ(h.Source()->GetState(0, &state), VFW_S_CANT_CUE);
    EXPECT_EQ(state, State_Paused);
    std::this_thread::sleep_for(milliseconds(200));
    for (size_t i = 0; i < h.SinkCount(); ++i) {
        EXPECT_EQ(h.Sink(i)->SampleCount(), 0u) << "nothing while paused";
    }

    const auto started = steady_clock::now();
    ASSERT_EQ(h.Run(clock.Now()), S_OK);
    ASSERT_TRUE(h.WaitForEndOfStream(kDeliveryLimit));
    // End of stream must come no sooner than 800 ms after Run, so samples were held until their
    // time rather than sent at once.
    EXPECT_GE(steady_clock::now() - started, kPacedAtLeast);
    EXPECT_EQ(h.Stop(), S_OK);

    for (size_t i = 0; i < h.SinkCount(); ++i) {
        const std::vector<ReceivedSample> samples = h.Sink(i)->Samples();
        ExpectStreamDelivered(probe, static_cast<int>(i), samples);
        for (const ReceivedSample& s : samples) {
            // With a clock, each sample that recorded a clock arrival must arrive no earlier than
            // its start. Without one, wall time since Run must reach the start: a start of 5000000
            // units of 100 ns means 500 ms.
            if (withClock && s.arrival) {
                EXPECT_GE(*s.arrival, s.start) << "delivered before its time";
            }
            if (!withClock) {
                EXPECT_GE(s.arrivedAt - started, std::chrono::nanoseconds(s.start * 100));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, LivePacing, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OnTheGraphClock" : "OnTheCounterWithoutClock");
                         });

TEST(Live, PauseHoldsDeliveryAndRunResumesIt) {
    TestClock clock;
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().avShort), S_OK);
    h.ConnectAll();
    h.SetClock(&clock);
    ASSERT_EQ(h.SetLive(1), S_OK);
    ASSERT_EQ(h.Pause(), VFW_S_CANT_CUE);
    REFERENCE_TIME tStart = clock.Now();
    ASSERT_EQ(h.Run(tStart), S_OK);
    // Waiting for five samples on sink 1 makes sure delivery is under way before the pause.
    ASSERT_TRUE(h.Sink(1)->WaitForSamples(5, milliseconds(10000)));

    const REFERENCE_TIME pausedAt = clock.Now();
    ASSERT_EQ(h.Pause(), VFW_S_CANT_CUE);
    std::vector<size_t> atPause;
    for (size_t i = 0; i < h.SinkCount(); ++i) atPause.push_back(h.Sink(i)->SampleCount());
    std::this_thread::sleep_for(milliseconds(400));
    for (size_t i = 0; i < h.SinkCount(); ++i) {
        // A sample whose wait had ended as Pause came may still arrive.
        EXPECT_LE(h.Sink(i)->SampleCount(), atPause[i] + 1) << "pin " << i;
    }

    // The graph moves the start time by the time spent paused.
    tStart += clock.Now() - pausedAt;
    // After 400 ms spent paused, tStart moves by 4000000 units of 100 ns, and the resumed run must
    // still deliver every frame.
    ASSERT_EQ(h.Run(tStart), S_OK);
    ASSERT_TRUE(h.WaitForEndOfStream(kDeliveryLimit));
    EXPECT_EQ(h.Stop(), S_OK);
    for (size_t i = 0; i < h.SinkCount(); ++i) {
        ExpectStreamDelivered(ProbeOf(Files().avShort), static_cast<int>(i), h.Sink(i)->Samples());
    }
}

// Stop comes while the file still has more than a second to play. It must return within a second,
// after which no sample or end of stream arrives and the filter reports Stopped.
TEST(Live, StopEndsTheWaitsPromptly) {
    TestClock clock;
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().av), S_OK);
    h.ConnectAll();
    h.SetClock(&clock);
    ASSERT_EQ(h.SetLive(1), S_OK);
    ASSERT_EQ(h.Pause(), VFW_S_CANT_CUE);
    ASSERT_EQ(h.Run(clock.Now()), S_OK);
    ASSERT_TRUE(h.Sink(1)->WaitForSamples(3, milliseconds(10000)));

    const auto stopping = steady_clock::now();
    EXPECT_EQ(h.Stop(), S_OK);
    EXPECT_LT(steady_clock::now() - stopping, milliseconds(1000)) << "the file has more than a second left";
    std::vector<size_t> atStop;
    for (size_t i = 0; i < h.SinkCount(); ++i) atStop.push_back(h.Sink(i)->SampleCount());
    std::this_thread::sleep_for(milliseconds(100));
    for (size_t i = 0; i < h.SinkCount(); ++i) {
        EXPECT_EQ(h.Sink(i)->SampleCount(), atStop[i]) << "nothing after Stop";
        EXPECT_EQ(h.Sink(i)->EndOfStreamCount(), 0);
        // Each pin got fewer samples than its stream has, so Stop cut delivery short rather than
        // letting it finish.
        EXPECT_LT(atStop[i], ProbeOf(Files().av).PacketsOf(static_cast<int>(i)).size());
    }
    // Starting from Running means reading Stopped shows that GetState wrote the value.
    FILTER_STATE state = State_Running;
    EXPECT_EQ(h.Source()->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
}

}  // namespace
}  // namespace mediatest
