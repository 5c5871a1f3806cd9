// The pull from a live reader: where it starts, how it ends, and the
// starvation it reports while nothing arrives.
#include <chrono>

#include "tests/netdmx/dmxtest.h"
#include "netdmx/netdmx.h"
#include "winsock2.h"

namespace dmxtest {
namespace {

constexpr int64_t kSecond = 10000000;

class LivePull : public DmxTest {
protected:
    // The first part arrives before the input connects (the header phase
    // reads it); `later` arrives while the test runs.
    void SetUpChain(const Bytes& first, const Bytes& later) {
        ReaderScript script;
        script.live = true;
        script.bytes = first;
        Append(script.bytes, later);
        script.arrived = first.size();
        // A live stream's end is far away: the pull ends by the reader's
        // end of data, not by its length.
        script.total = (LONGLONG)1 << 36;
        m_cbFirst = first.size();
        chain = std::make_unique<DmxChain>(script);
        ASSERT_EQ(chain->ConnectInput(), S_OK);
        ASSERT_EQ(chain->ConnectAllOutputs(), S_OK);
        // The reader no longer holds the first part once the header phase
        // has read it, as one with a small window: the pull starts at the
        // live edge and waits there for the next header. (The start at a
        // header that the reader still holds: liveedge_test.cpp.)
        chain->source->SetWindowStart((LONGLONG)first.size());
    }

    size_t StarvationEvents() {
        size_t n = 0;
        for (const Event& e : chain->graph.Events()) n += e.code == EC_STARVATION;
        return n;
    }

    std::unique_ptr<DmxChain> chain;
    size_t m_cbFirst = 0;
};

TEST_F(LivePull, TheLivePullStartsAtTheLiveEdgeAndEndsWithTheData) {
    StreamWriter w;
    TwoStreams(w, 2 * kSecond, 2);
    const Bytes first = w.bytes();
    StreamWriter later(w.nextSequence());
    // A later header group of the same run, its base time its first
    // sample's start: with no header at the edge, it is where the pull
    // starts and what sets the base time.
    TwoStreams(later, 2 * kSecond, 3, 2, true);
    SetUpChain(first, later.bytes());
    ASSERT_EQ(chain->Run(), S_OK);
    // What arrives after the start comes in small pieces.
    for (size_t sent = 0; sent < later.bytes().size(); sent += 97) chain->source->Arrive(97);
    chain->source->EndLive();
    ASSERT_TRUE(chain->Sink(0)->WaitForEndOfStream(kWaitMs));
    ASSERT_TRUE(chain->Sink(1)->WaitForEndOfStream(kWaitMs));
    // The first sample plays 0.1 s after the start.
    for (int stream : {0, 1}) {
        std::vector<ExpectedSample> want = TwoStreamsExpected(stream, 3, 2);
        for (ExpectedSample& sample : want) {
            sample.start += 1000000 - 2 * 400000;
            sample.stop += 1000000 - 2 * 400000;
        }
        ExpectSamples(chain->Sink(stream)->Samples(), want, stream == 0 ? "video" : "audio");
    }
    EXPECT_EQ(chain->Sink(0)->EndOfStreamCount(), 1);
}

TEST_F(LivePull, ASilentReaderRaisesOneStarvationUntilDataComesBack) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    StreamWriter later(w.nextSequence());
    TwoStreams(later, 0, 2, 1);
    SetUpChain(w.bytes(), later.bytes());
    Ref<IQVNetDmx> automation;
    ASSERT_EQ(chain->dmx->QueryInterface(IID_IQVNetDmx, (void**)automation.Out()), S_OK);
    ASSERT_EQ(automation->put_AutoLiveTolerance(1.0), S_OK);
    ASSERT_EQ(chain->Run(), S_OK);
    ASSERT_TRUE(chain->graph.WaitForEvent(EC_STARVATION, kWaitMs));
    // More time-outs while starving send nothing more.
    const int reads = chain->source->ReadDataCalls();
    for (int i = 0; i < 1500 && chain->source->ReadDataCalls() < reads + 3; i++) Sleep(20);
    EXPECT_EQ(StarvationEvents(), 1u);

    ASSERT_EQ(chain->dmx->Pause(), S_OK);
    FILTER_STATE state;
    EXPECT_EQ(chain->dmx->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(state, State_Paused);

    chain->source->Arrive(later.bytes().size());
    ASSERT_TRUE(chain->Sink(1)->WaitForSamples(2, kWaitMs));
    EXPECT_EQ(chain->dmx->GetState(0, &state), VFW_S_CANT_CUE);
    chain->source->EndLive();
}

TEST_F(LivePull, NoStarvationIsReportedWithoutATolerance) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    SetUpChain(w.bytes(), {});
    ASSERT_EQ(chain->Run(), S_OK);
    const int reads = chain->source->ReadDataCalls();
    for (int i = 0; i < 1500 && chain->source->ReadDataCalls() < reads + 4; i++) Sleep(20);
    EXPECT_GE(chain->source->ReadDataCalls(), reads + 4);
    EXPECT_EQ(StarvationEvents(), 0u);
    EXPECT_FALSE(chain->netdmx->SetStarvation(TRUE));
    EXPECT_EQ(StarvationEvents(), 0u);
    chain->source->EndLive();
}

TEST_F(LivePull, AFullOutputQueueIsNoStarvation) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    // A new header group, then exactly as many video samples as the
    // output's allocator has buffers (128 for 64 KiB), which a held
    // downstream never takes.
    StreamWriter later(w.nextSequence());
    later.Header(2, 0);
    later.Typed(1,
                DescriptorRecord(0, 0x02, MEDIATYPE_Video, kVideoSubtype, 0, 65536, FORMAT_VideoInfo, VideoFormat()));
    later.Typed(1, DescriptorRecord(1, 0x01, MEDIATYPE_Audio, kAudioSubtype, 4, 8192, GUID_NULL));
    for (int n = 0; n < 128; n++) later.Sample(0, (n == 0 ? kSync : 0) | kTimes, n, 1, {(uint8_t)n});
    SetUpChain(w.bytes(), later.bytes());
    Ref<IQVNetDmx> automation;
    ASSERT_EQ(chain->dmx->QueryInterface(IID_IQVNetDmx, (void**)automation.Out()), S_OK);
    ASSERT_EQ(automation->put_AutoLiveTolerance(0.5), S_OK);
    chain->Sink(0)->SetBlocked(true);
    ASSERT_EQ(chain->Run(), S_OK);
    chain->source->Arrive(later.bytes().size());
    // Once everything arrived was read, the reader times out every 100 ms.
    int reads = -1;
    for (int i = 0; i < 200; i++) {
        const int now = chain->source->ReadDataCalls();
        if (reads >= 0 && now >= reads + 4) break;
        if (reads < 0 && now > 0) reads = now;
        Sleep(20);
    }
    EXPECT_EQ(StarvationEvents(), 0u);
    // Downstream takes the samples: the queues run empty and the next
    // time-out reports the starvation.
    chain->Sink(0)->SetBlocked(false);
    EXPECT_TRUE(chain->graph.WaitForEvent(EC_STARVATION, kWaitMs));
    EXPECT_EQ(chain->Sink(0)->Samples().size(), 128u);
    chain->source->EndLive();
}

TEST_F(LivePull, StopDuringAWaitForDataReturnsWithoutWaitingOutTheRetryWindow) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    SetUpChain(w.bytes(), {});
    ASSERT_EQ(chain->Run(), S_OK);
    const int reads = chain->source->ReadDataCalls();
    for (int i = 0; i < 1500 && chain->source->ReadDataCalls() < reads + 2; i++) Sleep(20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(chain->Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The reader's answer to the stop's flush failed the read: no error of
    // the stream.
    EXPECT_EQ(chain->Sink(0)->EndOfStreamCount(), 0);
    for (const Event& e : chain->graph.Events()) EXPECT_NE(e.code, EC_ERRORABORT) << std::hex << e.p1;
}

// The default read window, run out in full: a live reader that stays silent
// after a good start ends the pull with the Winsock time-out, reported to
// the graph before the outputs' ends of stream, and what arrived before the
// silence is all delivered.
TEST_F(LivePull, FifteenSecondsOfSilenceEndTheLivePullWithTheErrorAndEndOfStream) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    StreamWriter later(w.nextSequence());
    TwoStreams(later, 0, 3, 1);
    StreamWriter late(later.nextSequence());
    TwoStreams(late, 0, 1, 4);
    Bytes arriving = later.bytes();
    Append(arriving, late.bytes());
    SetUpChain(w.bytes(), arriving);
    ASSERT_EQ(chain->Run(), S_OK);
    chain->source->Arrive(later.bytes().size());
    ASSERT_TRUE(chain->Sink(0)->WaitForSamples(3, kWaitMs));
    const auto silentFrom = std::chrono::steady_clock::now();
    Event event = {};
    ASSERT_TRUE(chain->graph.WaitForEvent(EC_ERRORABORT, 60000, &event));
    EXPECT_GE(std::chrono::steady_clock::now() - silentFrom, std::chrono::seconds(14));
    EXPECT_EQ((HRESULT)event.p1, HRESULT_FROM_WIN32(WSAETIMEDOUT));
    for (int stream : {0, 1}) {
        ASSERT_TRUE(chain->Sink(stream)->WaitForEndOfStream(kWaitMs)) << stream;
        EXPECT_EQ(chain->Sink(stream)->EndOfStreamCount(), 1);
        EXPECT_EQ(chain->Sink(stream)->Samples().size(), 3u) << stream;
    }
    // The pull has ended: what arrives now is not read.
    const int reads = chain->source->ReadDataCalls();
    chain->source->Arrive(late.bytes().size());
    Sleep(300);
    EXPECT_EQ(chain->source->ReadDataCalls(), reads);
    size_t aborts = 0;
    for (const Event& e : chain->graph.Events()) aborts += e.code == EC_ERRORABORT;
    EXPECT_EQ(aborts, 1u);
}

}  // namespace
}  // namespace dmxtest
