// What the media file source delivers when it runs as fast as downstream
// takes its samples: every frame of every stream, as the container has it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/platform/media/source/deliverycheck.h"
#include "tests/platform/media/source/mediafiles.h"
#include "tests/platform/media/source/sourceharness.h"

namespace mediatest {
namespace {

// Upper bound for every wait on end of stream in this file, so a source that stalls fails the test
// instead of hanging it.
constexpr auto kDeliveryLimit = std::chrono::seconds(30);

// The label becomes the test's name suffix, and the path is a function, so Files() is only called
// when a test body runs, not when the suite is registered.
struct DeliveryCase {
    const char* label;
    std::function<std::string()> file;
};

class EveryFrame : public ::testing::TestWithParam<DeliveryCase> {};

// Pause comes before Run(0). After end of stream and Stop, each pin must have seen exactly one end
// of stream and every frame of its stream, and the harness must have recorded no events.
TEST_P(EveryFrame, ReachesDownstreamWithTheContainersTimesAndBytes) {
    const std::string path = GetParam().file();
    const ProbedFile& probe = ProbeOf(path);
    SourceHarness h;
    ASSERT_EQ(h.Load(path), S_OK);
    h.ConnectAll();
    // Every probed stream must get a pin that connects; otherwise the per-sink loop below would
    // check fewer streams without noticing.
    ASSERT_EQ(h.SinkCount(), probe.streams.size());
    ASSERT_EQ(h.Pause(), S_OK);
    ASSERT_EQ(h.Run(0), S_OK);
    ASSERT_TRUE(h.WaitForEndOfStream(kDeliveryLimit));
    EXPECT_EQ(h.Stop(), S_OK);
    for (size_t i = 0; i < h.SinkCount(); ++i) {
        EXPECT_EQ(h.Sink(i)->EndOfStreamCount(), 1);
        ExpectStreamDelivered(probe, static_cast<int>(i), h.Sink(i)->Samples());
    }
    EXPECT_TRUE(h.Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, EveryFrame,
                         ::testing::Values(DeliveryCase{"Mp4", [] { return Files().av; }},
                                           DeliveryCase{"Mp4IndexFirst", [] { return Files().faststart; }},
                                           // Frame durations that only the H.264 parser gives.
                                           DeliveryCase{"Mp4Fragmented", [] { return Files().fragmented; }},
                                           DeliveryCase{"Mp3", [] { return Files().mp3; }},
                                           DeliveryCase{"Wav", [] { return Files().wav; }},
                                           DeliveryCase{"FloatWav", [] { return Files().floatWav; }},
                                           DeliveryCase{"Adts", [] { return Files().adts; }}),
                         [](const ::testing::TestParamInfo<DeliveryCase>& info) {
                             return std::string(info.param.label);
                         });

// H.264 key frames are those of libavformat's H.264 parser: the IDR and the
// frames that start an intra refresh (recovery points) in this file; every
// other frame is none.
TEST(Delivery, H264KeyFramesAreTheParsersRecoveryPointsToo) {
    // The two asserts make this file a real test: more than one key frame means recovery points
    // besides the IDR are marked, and fewer than all frames means ordinary frames are not.
    const ProbedFile& probe = ProbeOf(Files().refresh);
    const std::vector<ProbedPacket> frames = probe.PacketsOf(0);
    size_t keys = 0;
    for (const ProbedPacket& p : frames) keys += p.key ? 1 : 0;
    ASSERT_GT(keys, 1u) << "the file should have recovery points";
    ASSERT_LT(keys, frames.size());

    SourceHarness h;
    ASSERT_EQ(h.Load(Files().refresh), S_OK);
    h.ConnectAll();
    ASSERT_EQ(h.Pause(), S_OK);
    ASSERT_EQ(h.Run(0), S_OK);
    ASSERT_TRUE(h.WaitForEndOfStream(kDeliveryLimit));
    EXPECT_EQ(h.Stop(), S_OK);
    const auto samples = h.Sink(0)->Samples();
    // Sample i is matched to frame i, so a sample count that differs from the frame count is
    // caught before the flags are compared.
    ASSERT_EQ(samples.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(samples[i].sync, frames[i].key) << "frame " << i;
}

TEST(Delivery, FramesLargerThanTheBuffersArriveWhole) {
    const ProbedFile& probe = ProbeOf(Files().bigFrames);
    ASSERT_FALSE(probe.packets.empty());
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().bigFrames), S_OK);
    h.ConnectAll();
    // The file's index gives no frame sizes, so the buffers agreed at
    // connection are a guess smaller than the frames.
    CComQIPtr<IMemInputPin> input(h.Sink(0)->Pin());
    // The allocator is the one the sink's input pin agreed at connection. Its buffer must be
    // smaller than the first frame, or the test would not show that large frames are delivered
    // whole.
    CComPtr<IMemAllocator> allocator;
    ASSERT_EQ(input->GetAllocator(&allocator), S_OK);
    ALLOCATOR_PROPERTIES props = {};
    ASSERT_EQ(allocator->GetProperties(&props), S_OK);
    ASSERT_LT(static_cast<size_t>(props.cbBuffer), probe.packets[0].data.size());

    ASSERT_EQ(h.Pause(), S_OK);
    ASSERT_EQ(h.Run(0), S_OK);
    ASSERT_TRUE(h.WaitForEndOfStream(kDeliveryLimit));
    EXPECT_EQ(h.Stop(), S_OK);
    // A frame split over several buffers would show up here as more samples than frames, or as
    // bytes that differ.
    ExpectStreamDelivered(probe, 0, h.Sink(0)->Samples());
    EXPECT_TRUE(h.Events().empty());
}

// Only Pause is called, never Run. A stored WAV file must still reach end of stream with every
// frame, and GetState with no timeout must already report Paused.
TEST(Delivery, AStoredFileIsCuedWhilePaused) {
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().wav), S_OK);
    h.ConnectAll();
    ASSERT_EQ(h.Pause(), S_OK);
    FILTER_STATE state = State_Stopped;
    EXPECT_EQ(h.Source()->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
    ASSERT_TRUE(h.WaitForEndOfStream(kDeliveryLimit));
    ExpectStreamDelivered(ProbeOf(Files().wav), 0, h.Sink(0)->Samples());
}

// Only pin 1 is connected. Pin 0 stays unconnected, and the source must still deliver all of
// stream 1 and end it.
TEST(Delivery, UnconnectedPinsAreSkipped) {
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().av), S_OK);
    ASSERT_EQ(h.Connect(1), S_OK);
    ASSERT_EQ(h.Pause(), S_OK);
    ASSERT_TRUE(h.WaitForEndOfStream(kDeliveryLimit));
    ExpectStreamDelivered(ProbeOf(Files().av), 1, h.Sink(1)->Samples());
}

// The video sink's gate is closed before Pause, so video is held. Audio must reach end of stream
// meanwhile, while video has no sample and no end of stream.
TEST(Delivery, ABlockedPinDoesNotHoldBackTheOthers) {
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().av), S_OK);
    h.ConnectAll();
    RecordingSink* video = h.Sink(0);
    RecordingSink* audio = h.Sink(1);
    video->CloseGate();
    ASSERT_EQ(h.Pause(), S_OK);
    ASSERT_EQ(h.Run(0), S_OK);
    EXPECT_TRUE(audio->WaitForEndOfStream(kDeliveryLimit)) << "audio went on while video was held";
    EXPECT_EQ(video->SampleCount(), 0u);
    EXPECT_EQ(video->EndOfStreamCount(), 0);
    // Once the gate opens, the held video must still come through in full, with no frame lost
    // while it waited.
    video->OpenGate();
    ASSERT_TRUE(video->WaitForEndOfStream(kDeliveryLimit));
    EXPECT_EQ(h.Stop(), S_OK);
    ExpectStreamDelivered(ProbeOf(Files().av), 0, video->Samples());
    ExpectStreamDelivered(ProbeOf(Files().av), 1, audio->Samples());
}

// The first run reads through the demuxer that Load analysed the file with,
// the second through a new one: both give every frame.
TEST(Delivery, EveryRunStartsAgainAtTheBeginning) {
    const ProbedFile& probe = ProbeOf(Files().av);
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().av), S_OK);
    h.ConnectAll();
    // Sinks keep their samples across runs, so after two runs each sink holds twice its stream's
    // frames.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(h.Pause(), S_OK);
        ASSERT_EQ(h.Run(0), S_OK);
        ASSERT_TRUE(h.WaitForEndOfStream(kDeliveryLimit, run + 1));
        ASSERT_EQ(h.Stop(), S_OK);
    }
    for (size_t i = 0; i < h.SinkCount(); ++i) {
        std::vector<ReceivedSample> all = h.Sink(i)->Samples();
        // The first perRun samples are the first run and the rest are the second. The check wants
        // a discontinuity and origin-based times on each half's first sample, so each run must
        // restart the stream; for example, 50 frames give 100 samples, split 50 and 50.
        const size_t perRun = probe.PacketsOf(static_cast<int>(i)).size();
        ASSERT_EQ(all.size(), 2 * perRun);
        ExpectStreamDelivered(probe, static_cast<int>(i),
                              std::vector<ReceivedSample>(all.begin(), all.begin() + perRun));
        ExpectStreamDelivered(probe, static_cast<int>(i), std::vector<ReceivedSample>(all.begin() + perRun, all.end()));
    }
}

TEST(Delivery, ATruncatedFileEndsEveryStreamAfterItsLastFrame) {
    // The index is in front, so the file opens; its data stops part way.
    std::ifstream in(Files().faststart, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With more than 10000 bytes, cutting to three fifths (20000 bytes become 12000) keeps the
    // index in front and drops a real part of the frame data.
    ASSERT_GT(bytes.size(), 10000u);
    const std::string path = Files().dir + "/truncated.mp4";
    // The temporary stream closes at the end of the statement, so the cut file is complete before
    // ProbeOf reads it. Its probe is the reference for what the source should give.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 3 / 5));
    const ProbedFile& probe = ProbeOf(path);

    SourceHarness h;
    ASSERT_EQ(h.Load(path), S_OK);
    h.ConnectAll();
    ASSERT_EQ(h.Pause(), S_OK);
    ASSERT_EQ(h.Run(0), S_OK);
    ASSERT_TRUE(h.WaitForEndOfStream(kDeliveryLimit));
    EXPECT_EQ(h.Stop(), S_OK);
    size_t delivered = 0;
    for (size_t i = 0; i < h.SinkCount(); ++i) {
        EXPECT_EQ(h.Sink(i)->EndOfStreamCount(), 1);
        // The frame cut in two is given whole as audio; an H.264 frame
        // whose NAL lengths run past its end is dropped.
        ExpectStreamDelivered(probe, static_cast<int>(i), h.Sink(i)->Samples(), 1);
        delivered += h.Sink(i)->SampleCount();
    }
    // Fewer samples in all than the whole file's frames shows that the cut removed frames instead
    // of leaving them.
    EXPECT_LT(delivered, ProbeOf(Files().faststart).packets.size());
}

// The file is loaded, replaced by a WAV file, then removed. Pause must fail with a format error
// and leave the filter Stopped, and then fail with file not found, so the file is checked again at
// Pause.
TEST(Delivery, AFileThatChangedSinceLoadFailsThePause) {
    const std::string path = Files().dir + "/changing.mp4";
    // overwrite_existing lets a file left by an earlier run be replaced instead of making the copy
    // fail.
    std::filesystem::copy_file(Files().av, path, std::filesystem::copy_options::overwrite_existing);
    SourceHarness h;
    ASSERT_EQ(h.Load(path), S_OK);
    h.ConnectAll();
    std::filesystem::copy_file(Files().wav, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(h.Source()->Pause(), VFW_E_INVALID_FILE_FORMAT);
    // State starts as Running, so reading Stopped shows the failed Pause left the filter stopped.
    FILTER_STATE state = State_Running;
    EXPECT_EQ(h.Source()->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    std::filesystem::remove(path);
    EXPECT_EQ(h.Source()->Pause(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace mediatest
