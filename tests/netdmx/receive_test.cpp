// The receive path: hand-made streams pulled from an in-memory reader and
// delivered to recording sinks, compared sample by sample with what was
// written.
#include "netdmx/basedmxoutputpin.h"
#include "tests/netdmx/dmxtest.h"
#include "netdmx/netdmx.h"
#include "tests/support/manualclock.h"

namespace dmxtest {
namespace {

constexpr int64_t kSecond = 10000000;

class Receive : public DmxTest {
protected:
    // Connects everything, runs until the end of stream on every sink (or
    // until none comes), and stops.
    static void Play(DmxChain& chain) {
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
        ASSERT_EQ(chain.Run(), S_OK);
        for (int i = 0; i < chain.OutputCount(); i++) {
            EXPECT_TRUE(chain.Sink(i)->WaitForEndOfStream(kWaitMs)) << "output " << i;
        }
        chain.Stop();
    }
};

TEST_F(Receive, EverySampleArrivesWithItsBytesFlagsAndRebasedTimes) {
    StreamWriter w;
    TwoStreams(w, 3 * kSecond, 12);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    Play(chain);
    ExpectSamples(chain.Sink(0)->Samples(), TwoStreamsExpected(0, 12), "video");
    ExpectSamples(chain.Sink(1)->Samples(), TwoStreamsExpected(1, 12), "audio");
    // The first sample of each output after activation is a discontinuity.
    for (int i = 0; i < 2; i++) {
        const auto samples = chain.Sink(i)->Samples();
        ASSERT_FALSE(samples.empty());
        EXPECT_TRUE(samples[0].discontinuity);
        for (size_t k = 1; k < samples.size(); k++) EXPECT_FALSE(samples[k].discontinuity) << k;
        EXPECT_EQ(chain.Sink(i)->EndOfStreamCount(), 1);
    }
}

TEST_F(Receive, PacketsSplitOverManySmallReadsArriveWhole) {
    StreamWriter w;
    TwoStreams(w, 0, 6);
    for (LONG cbBuffer : {1, 7, 13}) {
        SCOPED_TRACE(cbBuffer);
        ReaderScript script;
        script.bytes = w.bytes();
        script.cbBuffer = cbBuffer;
        DmxChain chain(script);
        Play(chain);
        ExpectSamples(chain.Sink(0)->Samples(), TwoStreamsExpected(0, 6), "video");
        ExpectSamples(chain.Sink(1)->Samples(), TwoStreamsExpected(1, 6), "audio");
    }
}

// A stored stream is read straight into the parse buffer in pieces of the
// granted buffer size: packets split across reads, a parse buffer that grows
// and moves while the sinks still hold samples in its blocks, and a stream
// that ends inside a piece (short of the length the reader gave, where the
// last read comes back short) all give the samples as written, each once.
TEST_F(Receive, StoredStreamsArriveWholeWhateverTheReadsAndWhereTheDataEnds) {
    StreamWriter w;
    TwoStreams(w, 0, 40);
    struct Case {
        const char* name;
        LONG cbBuffer;
        LONGLONG cbMissing;  // bytes the reader's length counts but cannot serve
    };
    const Case cases[] = {
        {"2-byte reads", 2, 0},
        {"reads of an odd size", 1021, 0},
        {"reads larger than the stream", 1 << 22, 0},
        {"the data ends inside a read", 4096, 1000},
        {"the data ends at the end of a read", 4096, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderScript script;
        script.bytes = w.bytes();
        script.cbBuffer = c.cbBuffer;
        script.total = (LONGLONG)script.bytes.size() + c.cbMissing;
        DmxChain chain(script);
        Play(chain);
        ExpectSamples(chain.Sink(0)->Samples(), TwoStreamsExpected(0, 40), "video");
        ExpectSamples(chain.Sink(1)->Samples(), TwoStreamsExpected(1, 40), "audio");
        EXPECT_EQ(chain.Sink(0)->EndOfStreamCount(), 1);
    }
}

// A read that fails ends the pull: what came before it is delivered whole,
// nothing of the failed read is taken for data, and the graph hears of it
// once (EC_ERRORABORT with the read's error) before every output ends its
// stream, so an application does not wait for data that never comes.
TEST_F(Receive, AFailedReadEndsThePullAfterTheSamplesBeforeItAndTellsTheGraph) {
    StreamWriter w;
    TwoStreams(w, 0, 40);
    for (LONG cbBuffer : {1000, 1 << 22}) {
        SCOPED_TRACE(cbBuffer);
        ReaderScript script;
        script.bytes = w.bytes();
        script.cbBuffer = cbBuffer;
        script.faultFrom = (LONGLONG)script.bytes.size() / 2;
        DmxChain chain(script);
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
        ASSERT_EQ(chain.Run(), S_OK);
        Event event = {};
        ASSERT_TRUE(chain.graph.WaitForEvent(EC_ERRORABORT, kWaitMs, &event));
        EXPECT_EQ((HRESULT)event.p1, kReadFault);
        EXPECT_TRUE(chain.Sink(0)->WaitForEndOfStream(kWaitMs));
        EXPECT_TRUE(chain.Sink(1)->WaitForEndOfStream(kWaitMs));
        chain.Stop();
        const auto video = chain.Sink(0)->Samples();
        const auto expected = TwoStreamsExpected(0, 40);
        // Only whole reads before the fault arrive: with reads of the whole
        // stream, none.
        if (cbBuffer < (LONG)script.bytes.size()) {
            EXPECT_GT(video.size(), 0u);
        }
        EXPECT_LT(video.size(), expected.size());
        ExpectSamples(video, std::vector(expected.begin(), expected.begin() + (ptrdiff_t)video.size()), "video");
        EXPECT_EQ(chain.Sink(0)->EndOfStreamCount(), 1);
        size_t aborts = 0;
        for (const Event& e : chain.graph.Events()) aborts += e.code == EC_ERRORABORT;
        EXPECT_EQ(aborts, 1u);
    }
}

// A graph stops its renderers before their upstream filters, and Stop
// decommits the outputs' allocators while the pull is still delivering: a
// delivery that fails on a stopped downstream or a decommitted allocator is
// what ends the pull then. That failure was asked for, and the graph hears
// of no error.
TEST_F(Receive, StoppingWhileSamplesFlowIsNoError) {
    StreamWriter w;
    TwoStreams(w, 0, 40);
    ReaderScript script;
    script.bytes = w.bytes();
    script.cbBuffer = 1000;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        DmxChain chain(script);
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
        chain.Sink(0)->SetBlocked(true);
        ASSERT_EQ(chain.Run(), S_OK);
        ASSERT_TRUE(chain.Sink(1)->WaitForSamples(1, kWaitMs));
        if (round > 0) {
            // The sinks first, as a graph stops; the pull meets them stopped.
            for (int i = 0; i < chain.OutputCount(); i++) {
                chain.Sink(i)->SetBlocked(false);
                chain.Sink(i)->Stop();
            }
            Sleep(200);
        }
        ASSERT_EQ(chain.Stop(), S_OK);
        chain.Sink(0)->SetBlocked(false);
        for (const Event& e : chain.graph.Events()) EXPECT_NE(e.code, EC_ERRORABORT) << std::hex << e.p1;
    }
}

TEST_F(Receive, TheEndOfStreamPacketEndsNothingTheEndOfTheDataDoes) {
    StreamWriter w;
    TwoStreams(w, 0, 2);
    w.EndOfStream();
    // Another run of the multiplexer: a new header group after its end.
    TwoStreams(w, 0, 2, 2);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    Play(chain);
    ExpectSamples(chain.Sink(1)->Samples(), TwoStreamsExpected(1, 4), "audio");
    EXPECT_EQ(chain.Sink(1)->EndOfStreamCount(), 1);
}

TEST_F(Receive, AfterAGapEachOutputWaitsForASyncPointMarkedAsDiscontinuity) {
    StreamWriter w;
    TwoStreams(w, 0, 3);
    // Lost: one packet. The video samples that follow are not sync points,
    // and everything up to the next header is dropped.
    w.Skip();
    w.Sample(0, kTimes, 3 * 400000, 400000, SampleData(0, 3, 10));
    w.Sample(1, kSync | kTimes, 3 * 400000, 400000, SampleData(1, 3, 10));
    w.Message(u"dropped while out of sync");
    w.Header(2, 99 * kSecond);
    w.Sample(0, kTimes, 4 * 400000, 400000, SampleData(0, 4, 10));
    w.Sample(1, kSync | kTimes, 4 * 400000, 400000, SampleData(1, 4, 10));
    w.Sample(0, kSync | kTimes, 5 * 400000, 400000, SampleData(0, 5, 10));
    w.Sample(0, kTimes, 6 * 400000, 400000, SampleData(0, 6, 10));
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    Play(chain);

    const auto video = chain.Sink(0)->Samples();
    ASSERT_EQ(video.size(), 3u + 2u);
    EXPECT_EQ(video[3].data, SampleData(0, 5, 10));
    EXPECT_TRUE(video[3].sync);
    EXPECT_TRUE(video[3].discontinuity);
    // The header after the gap does not move the base time.
    EXPECT_EQ(video[3].start, 5 * 400000);
    EXPECT_EQ(video[4].data, SampleData(0, 6, 10));
    EXPECT_FALSE(video[4].discontinuity);

    const auto audio = chain.Sink(1)->Samples();
    ASSERT_EQ(audio.size(), 3u + 1u);
    EXPECT_EQ(audio[3].data, SampleData(1, 4, 10));
    EXPECT_TRUE(audio[3].discontinuity);
    BSTR message = nullptr;
    EXPECT_EQ(chain.netdmx->ReadMessage(&message), S_OK);
    EXPECT_EQ(message, nullptr);
}

// A stream header is a sync point for the receive path whatever its record
// holds: the path reads none of it. One shorter than its record ends the
// gap as a whole one does.
TEST_F(Receive, AShortStreamHeaderRestoresSyncAfterAGap) {
    const size_t recordSizes[] = {0, 1, 17};
    for (size_t cbRecord : recordSizes) {
        SCOPED_TRACE(testing::Message() << "record of " << cbRecord << " bytes");
        StreamWriter w;
        TwoStreams(w, 0, 3);
        w.Skip();
        w.Sample(1, kSync | kTimes, 3 * 400000, 400000, SampleData(1, 3, 10));
        const Bytes record = StreamHeaderRecord(2, 0);
        w.Typed(0, Bytes(record.begin(), record.begin() + (long)cbRecord));
        w.Sample(1, kSync | kTimes, 4 * 400000, 400000, SampleData(1, 4, 10));
        ReaderScript script;
        script.bytes = w.bytes();
        DmxChain chain(script);
        Play(chain);
        const auto audio = chain.Sink(1)->Samples();
        ASSERT_EQ(audio.size(), 3u + 1u);
        EXPECT_EQ(audio[3].data, SampleData(1, 4, 10));
        EXPECT_TRUE(audio[3].discontinuity);
    }
}

// A header with a valid checksum whose length runs past the end of a
// stored file: at the end of the data it is dropped and every packet behind
// it is delivered before the end of stream.
TEST_F(Receive, AHeaderClaimingMoreThanTheFileHoldsHidesNoPacketBehindIt) {
    struct Case {
        const char* name;
        uint32_t claim;
        int cBefore;  // samples of each stream before the header
    };
    const Case cases[] = {
        {"1 MiB claimed near the end", 1u << 20, 10},
        {"just past the end", 0, 10},
        {"the largest length accepted", NetPacketMaxPayload, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamWriter w;
        TwoStreams(w, 0, c.cBefore);
        StreamWriter tail(w.nextSequence());
        for (int n = c.cBefore; n < 20; n++) {
            tail.Sample(0, (n % 5 == 0 ? kSync : 0) | kTimes, n * 400000, 400000, SampleData(0, n, 700));
            tail.Sample(1, kSync | kTimes, n * 400000, 400000, SampleData(1, n, 300));
        }
        // Just past the end: the length of everything that follows, plus one.
        const uint32_t claim = c.claim != 0 ? c.claim : (uint32_t)(tail.bytes().size() + 1 - NetPacketCrcSize);
        Bytes forged = {'Z', 'K', 'S', 'F', 2, 0};
        PutLE32(forged, claim);
        forged.push_back(Crc8(forged.data(), 10));
        ReaderScript script;
        script.bytes = w.bytes();
        Append(script.bytes, forged);
        Append(script.bytes, tail.bytes());
        DmxChain chain(script);
        Play(chain);
        const auto video = chain.Sink(0)->Samples();
        const auto audio = chain.Sink(1)->Samples();
        ASSERT_EQ(video.size(), 20u);
        ASSERT_EQ(audio.size(), 20u);
        EXPECT_EQ(video[19].data, SampleData(0, 19, 700));
        EXPECT_EQ(audio[19].data, SampleData(1, 19, 300));
        EXPECT_EQ(chain.Sink(1)->EndOfStreamCount(), 1);
    }
}

TEST_F(Receive, SampleFlagsDecideTheTimesAndMarks) {
    struct TimeCase {
        const char* name;
        uint8_t flags;
        HRESULT timeResult;
        int64_t start;
        int64_t stop;
        bool preroll;
        bool discontinuity;
    };
    const int64_t base = 4 * kSecond;
    const TimeCase cases[] = {
        {"start and duration", kSync | kTimes, S_OK, kSecond, kSecond + 400000, false, false},
        {"start only", kSync | kStartOnly, S_OK, kSecond, kSecond, false, false},
        {"no start", kSync | 0x10, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0, false, false},
        {"preroll", kSync | kTimes | kPreroll, S_OK, kSecond, kSecond + 400000, true, false},
        {"discontinuity", kSync | kTimes | kDisc, S_OK, kSecond, kSecond + 400000, false, true},
    };
    StreamWriter w;
    w.Header(1, base).Typed(1, DescriptorRecord(0, 0, MEDIATYPE_Audio, kAudioSubtype, 0, 4096, GUID_NULL));
    // The first sample after activation is a discontinuity anyway.
    w.Sample(0, kSync | kTimes, base, 0, {0});
    for (const TimeCase& c : cases) w.Sample(0, c.flags, 5 * kSecond, 400000, {1, 2, 3});
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    Play(chain);
    const auto samples = chain.Sink(0)->Samples();
    ASSERT_EQ(samples.size(), 1 + std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const TimeCase& c = cases[i];
        const ReceivedSample& s = samples[i + 1];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.timeResult, c.timeResult);
        if (c.timeResult == S_OK) {
            EXPECT_EQ(s.start, c.start);
            EXPECT_EQ(s.stop, c.stop);
        }
        EXPECT_EQ(s.preroll, c.preroll);
        EXPECT_EQ(s.discontinuity, c.discontinuity);
        EXPECT_FALSE(s.mediaTime);
    }
}

TEST_F(Receive, PacketsThatFitNoOutputAreDroppedAndThePullGoesOn) {
    StreamWriter w;
    w.Header(3, 0);
    w.Typed(1, DescriptorRecord(0, 0, MEDIATYPE_Audio, kAudioSubtype, 0, 4096, GUID_NULL));
    w.Typed(1, DescriptorRecord(1, 0, MEDIATYPE_Audio, kAudioSubtype, 0, 4096, GUID_NULL));
    w.Typed(1, DescriptorRecord(2, 0, MEDIATYPE_Audio, kAudioSubtype, 0, 4096, GUID_NULL));
    w.Sample(0, kSync | kTimes, 0, 1, {1});
    // Dropped: a stream beyond the outputs, an output left unconnected, a
    // sample header one byte short, a sample larger than its output's
    // buffer.
    w.Sample(7, kSync | kTimes, 0, 1, {2});
    w.Sample(2, kSync | kTimes, 0, 1, {3});
    w.Typed(2, Bytes(17, 0));
    w.Sample(0, kSync | kTimes, 1, 1, Bytes(4097, 4));
    w.Sample(0, kTimes, 2, 1, {5});
    w.Sample(0, kSync | kTimes, 3, 1, {6});
    w.Sample(1, kSync | kTimes, 4, 1, {7});
    // After a gap, a stream header one byte short brings the filter back in
    // sync as a whole one does: the receive path reads none of its record.
    Bytes shortHeader = StreamHeaderRecord(3, 0);
    shortHeader.pop_back();
    w.Skip().Typed(0, shortHeader);
    w.Sample(1, kSync | kTimes, 5, 1, {8});
    w.Header(3, 0);
    w.Sample(1, kSync | kTimes, 6, 1, {9});
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.ConnectOutput(0), S_OK);
    ASSERT_EQ(chain.ConnectOutput(1), S_OK);
    ASSERT_EQ(chain.Run(), S_OK);
    ASSERT_TRUE(chain.Sink(1)->WaitForEndOfStream(kWaitMs));
    ASSERT_TRUE(chain.Sink(0)->WaitForEndOfStream(kWaitMs));
    chain.Stop();

    const auto first = chain.Sink(0)->Samples();
    // After the oversized sample the output waits for the next sync point.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].data, Bytes{1});
    EXPECT_EQ(first[1].data, Bytes{6});
    EXPECT_TRUE(first[1].discontinuity);
    const auto second = chain.Sink(1)->Samples();
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].data, Bytes{7});
    EXPECT_EQ(second[1].data, Bytes{8});
    EXPECT_TRUE(second[1].discontinuity);
    EXPECT_EQ(second[2].data, Bytes{9});
    EXPECT_FALSE(second[2].discontinuity);
}

TEST_F(Receive, MessagesQueueUpToThirtyTwoUntilRead) {
    StreamWriter w;
    w.Message(u"before any header is dropped");
    w.Header(1, 0).Typed(1, DescriptorRecord(0, 0, MEDIATYPE_Audio, kAudioSubtype, 0, 4096, GUID_NULL));
    w.Sample(0, kSync, 0, 0, {1});
    for (int i = 0; i < 33; i++) w.Message(u"message " + std::u16string(1, (char16_t)(u'A' + i)));
    // An odd byte count: the last byte is no whole code unit.
    w.Typed(4, {0x41, 0x00, 0x42});
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    Play(chain);
    for (int i = 0; i < 32; i++) {
        BSTR message = nullptr;
        ASSERT_EQ(chain.netdmx->ReadMessage(&message), S_OK);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(std::u16string(message, SysStringLen(message)),
                  u"message " + std::u16string(1, (char16_t)(u'A' + i)));
        SysFreeString(message);
    }
    BSTR message = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(chain.netdmx->ReadMessage(&message), S_OK);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(chain.netdmx->ReadMessage(nullptr), E_POINTER);
}

TEST_F(Receive, AnOddLengthMessageLosesItsLastByte) {
    StreamWriter w;
    w.Header(1, 0).Typed(1, DescriptorRecord(0, 0, MEDIATYPE_Audio, kAudioSubtype, 0, 4096, GUID_NULL));
    w.Sample(0, kSync, 0, 0, {1});
    w.Typed(4, {0x41, 0x00, 0x42});
    w.Message(u"");
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    Play(chain);
    BSTR message = nullptr;
    ASSERT_EQ(chain.netdmx->ReadMessage(&message), S_OK);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::u16string(message, SysStringLen(message)), u"A");
    SysFreeString(message);
    ASSERT_EQ(chain.netdmx->ReadMessage(&message), S_OK);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(SysStringLen(message), 0u);
    SysFreeString(message);
}

TEST_F(Receive, StopPauseAndRunAgainReplayTheFileFromItsStart) {
    StreamWriter w;
    TwoStreams(w, kSecond, 5);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        chain.Sink(0)->Clear();
        chain.Sink(1)->Clear();
        ASSERT_EQ(chain.Pause(), S_OK);
        ASSERT_EQ(chain.Run(), S_OK);
        ASSERT_TRUE(chain.Sink(0)->WaitForEndOfStream(kWaitMs));
        ASSERT_TRUE(chain.Sink(1)->WaitForEndOfStream(kWaitMs));
        ASSERT_EQ(chain.Stop(), S_OK);
        ExpectSamples(chain.Sink(0)->Samples(), TwoStreamsExpected(0, 5), "video");
        ExpectSamples(chain.Sink(1)->Samples(), TwoStreamsExpected(1, 5), "audio");
        EXPECT_EQ(chain.Sink(0)->EndOfStreamCount(), 1);
    }
}

TEST_F(Receive, StopEndsAPullThatDownstreamHolds) {
    StreamWriter w;
    TwoStreams(w, 0, 200);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
    chain.Sink(0)->SetBlocked(true);
    chain.Sink(1)->SetBlocked(true);
    ASSERT_EQ(chain.Run(), S_OK);
    // The pull fills the queues and waits for a free buffer.
    Sleep(200);
    EXPECT_EQ(chain.Stop(), S_OK);
    FILTER_STATE state;
    EXPECT_EQ(chain.dmx->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
}

// A forged header announcing 4 MiB, then 4 MiB of small packets: once the
// length has arrived they are all in the parse buffer at once. Removing each
// by moving the rest down took many seconds, with Stop waiting behind it.
TEST_F(Receive, StopReturnsPromptlyWhileAHostileStreamIsParsed) {
    StreamWriter w;
    TwoStreams(w, 0, 2);
    const uint32_t claim = 4u << 20;
    Bytes forged = {'Z', 'K', 'S', 'F', 2, 0};
    PutLE32(forged, claim);
    forged.push_back(Crc8(forged.data(), 10));
    w.Raw(forged);
    // Samples of a stream without an output: each is found and dropped.
    const Bytes data(4, 0x5A);
    while (w.bytes().size() < 2 * (size_t)claim) w.Sample(9, kSync | kTimes, 0, 0, data);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
    ASSERT_EQ(chain.Run(), S_OK);
    Sleep(100);
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(chain.Stop(), S_OK);
    EXPECT_LT(GetTickCount() - t0, 5000u);
    FILTER_STATE state;
    EXPECT_EQ(chain.dmx->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
}

// Reaches the byte count that the receive path keeps.
class CountingNetDmx : public CNetDmx {
public:
    CountingNetDmx() : CNetDmx(nullptr, &m_hr) {}
    void SetReceived(LONGLONG cb) {
        CAutoLock lock(&m_csBitRate);
        m_cbReceived = cb;
    }

private:
    HRESULT m_hr = S_OK;
};

TEST_F(Receive, BitRateIsReceivedBitsPerSecondOfTheRateClock) {
    struct RateCase {
        const char* name;
        LONGLONG bytes;
        REFERENCE_TIME elapsed;
        LONG bitRate;
    };
    const RateCase cases[] = {
        {"a megabyte in ten seconds", 1000000, 10 * kSecond, 800000},
        {"no time passed", 1000000, 0, 0},
        // 200 GB in 1000 s: bytes x 8 x 10^7 passes 64 bits.
        {"a count whose product passes 64 bits", 200000000000LL, 1000 * kSecond, 1600000000},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::test::ManualClock clock(5 * kSecond);
        CountingNetDmx* pFilter = new CountingNetDmx;
        pFilter->NonDelegatingAddRef();
        pFilter->SetRateClock(&clock);
        pFilter->Pause();
        pFilter->SetReceived(c.bytes);
        clock.Advance(c.elapsed);
        LONG bitRate = -1;
        EXPECT_EQ(pFilter->get_BitRate(&bitRate), S_OK);
        EXPECT_EQ(bitRate, c.bitRate);
        pFilter->Stop();
        pFilter->NonDelegatingRelease();
    }
}

TEST_F(Receive, BitRateWithoutAClockIsZero) {
    CountingNetDmx* pFilter = new CountingNetDmx;
    pFilter->NonDelegatingAddRef();
    pFilter->SetRateClock(nullptr);
    pFilter->Pause();
    pFilter->SetReceived(1000000);
    LONG bitRate = -1;
    EXPECT_EQ(pFilter->get_BitRate(&bitRate), S_OK);
    EXPECT_EQ(bitRate, 0);
    EXPECT_EQ(pFilter->get_BitRate(nullptr), E_POINTER);
    pFilter->Stop();
    pFilter->NonDelegatingRelease();
}

}  // namespace
}  // namespace dmxtest
