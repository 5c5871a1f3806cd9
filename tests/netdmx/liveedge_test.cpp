// Where the pull of a live source starts: the scan back from the live edge
// for the newest stream header, the check forward from it to the edge, and
// the state and base time the receive path then starts with.
#include <optional>

#include "tests/netdmx/dmxtest.h"
#include "netdmx/netdmx.h"

namespace dmxtest {
namespace {

constexpr int64_t kMargin = 1000000;  // 0.1 s

// The demultiplexer with the state that the scan writes in reach.
class LiveEdgeDmx : public CNetDmx {
public:
    explicit LiveEdgeDmx(HRESULT* phr) : CNetDmx(nullptr, phr) {}
    void Preset(BOOL insync, BYTE expected, REFERENCE_TIME baseTime) {
        m_insync = insync;
        m_expectedSequence = expected;
        m_baseTime = baseTime;
    }
    BOOL InSync() const { return m_insync; }
    BYTE Expected() const { return m_expectedSequence; }
    LONG ParseBytes() const { return m_cbUsed; }
};

Bytes PadTo(Bytes b, size_t size) {
    b.resize(size, 0);
    return b;
}

// Sample packets of `count` bytes of data each, none timed unless asked.
void Samples(StreamWriter& w, int count, size_t size, uint8_t flags = kSync, int64_t start = 0) {
    for (int i = 0; i < count; i++) w.Sample(0, flags, start, 0, SampleData(0, i, size));
}

struct ScanCase {
    std::string name;
    Bytes bytes;
    LONGLONG windowStart = 0;
    LONGLONG lengthAvailable = -1;
    HRESULT hr = S_FALSE;
    // ReadAvailable's positions in order (not checked when absent).
    std::optional<std::vector<LONGLONG>> reads;
    LONGLONG headerPos = -1;  // -1: none written
    BOOL insync = FALSE;
    BYTE expected = 77;
    REFERENCE_TIME baseTime = 123456;
};

// A header at offset 0 (sequence 40, base time `base`) followed by sample
// packets with the given start times (-1: no start time) of 200 bytes each,
// padded with bytes that form no packet to 3000 bytes: windows back at 2072,
// 1144, 216 and 0, then forward reads at 1024 and 2048.
ScanCase HeaderAtStart(std::string name, int64_t base, std::vector<int64_t> starts) {
    StreamWriter w(40);
    w.Header(1, base);
    for (int64_t start : starts) {
        w.Sample(0, start < 0 ? kSync : (kSync | kTimes), start < 0 ? 0 : start, 400000, SampleData(0, 0, 200));
    }
    ScanCase c;
    c.name = std::move(name);
    c.bytes = PadTo(w.bytes(), 3000);
    c.hr = S_OK;
    c.reads = std::vector<LONGLONG>{2072, 1144, 216, 0, 1024, 2048};
    c.headerPos = 0;
    c.insync = TRUE;
    c.expected = 40;
    return c;
}

std::vector<ScanCase> ScanCases() {
    std::vector<ScanCase> cases;
    {
        ScanCase c;
        c.name = "no data: no read";
        c.reads = std::vector<LONGLONG>{};
        cases.push_back(c);
    }
    {
        StreamWriter w(3);
        Samples(w, 3, 250);
        ScanCase c;
        c.name = "928 bytes without a header: one window at 0";
        c.bytes = PadTo(w.bytes(), 928);
        c.reads = std::vector<LONGLONG>{0};
        cases.push_back(c);
    }
    {
        StreamWriter w(3);
        Samples(w, 16, 280);
        ScanCase c;
        c.name = "5000 bytes without a header";
        c.bytes = PadTo(w.bytes(), 5000);
        c.reads = std::vector<LONGLONG>{4072, 3144, 2216, 1288, 360, 0};
        cases.push_back(c);
    }
    {
        StreamWriter w(9);
        Samples(w, 2, 150);
        const size_t at = w.bytes().size();
        w.Header(1, 2000000);
        w.Sample(0, kSync | kTimes, 4600000, 400000, SampleData(0, 1, 100));
        w.Sample(0, kSync | kTimes, 5000000, 400000, SampleData(0, 2, 100));
        ScanCase c;
        c.name = "a header within 928 bytes: one window, no forward read";
        c.bytes = w.bytes();
        c.hr = S_OK;
        c.reads = std::vector<LONGLONG>{0};
        c.headerPos = (LONGLONG)at;
        c.insync = TRUE;
        c.expected = 11;
        c.baseTime = 4000000;
        cases.push_back(c);
    }
    {
        // The last packet has no start time: the newest timed one counts.
        ScanCase c =
            HeaderAtStart("last timed sample at 5000000", 1000000, {1000000, 2000000, 3000000, 4000000, 5000000, -1});
        c.baseTime = 4000000;
        cases.push_back(c);
    }
    {
        ScanCase c = HeaderAtStart("last timed sample at 800000", 0, {400000, 800000});
        c.baseTime = 0;
        cases.push_back(c);
    }
    {
        ScanCase c = HeaderAtStart("header at 800000, no timed sample", 800000, {-1, -1});
        c.baseTime = 0;
        cases.push_back(c);
    }
    {
        ScanCase c = HeaderAtStart("header at 2500000, no sample at all", 2500000, {});
        c.baseTime = 1500000;
        cases.push_back(c);
    }
    {
        // The pull still starts at the header, where the receive path
        // synchronises; the earlier state is left alone.
        StreamWriter w(40);
        w.Header(1, 1000000);
        w.Sample(0, kSync | kTimes, 2000000, 400000, SampleData(0, 0, 200));
        w.Skip();
        w.Sample(0, kSync | kTimes, 3000000, 400000, SampleData(0, 1, 200));
        ScanCase c;
        c.name = "a gap after the header";
        c.bytes = PadTo(w.bytes(), 3000);
        c.hr = S_OK;
        c.reads = std::vector<LONGLONG>{2072, 1144, 216, 0};
        c.headerPos = 0;
        cases.push_back(c);
    }
    {
        StreamWriter w(100);
        Samples(w, 6, 200);
        const size_t first = w.bytes().size();
        w.Header(1, 1000000);
        w.Sample(0, kSync | kTimes, 2000000, 400000, SampleData(0, 1, 100));
        w.Header(1, 2000000);
        w.Sample(0, kSync | kTimes, 3000000, 400000, SampleData(0, 2, 100));
        ScanCase c;
        c.name = "two headers in the newest window: the older one";
        c.bytes = w.bytes();
        c.hr = S_OK;
        c.reads = std::vector<LONGLONG>{(LONGLONG)c.bytes.size() - 928};
        c.headerPos = (LONGLONG)first;
        c.insync = TRUE;
        c.expected = 106;
        c.baseTime = 2000000;
        cases.push_back(c);
    }
    {
        StreamWriter w(250);
        w.Header(1, 0);
        for (int i = 0; i < 10; i++) w.Sample(0, kSync | kTimes, 3000000 + i, 0, SampleData(0, i, 40));
        ScanCase c;
        c.name = "sequence numbers wrap from 255 to 0";
        c.bytes = w.bytes();
        c.hr = S_OK;
        c.reads = std::vector<LONGLONG>{0};
        c.headerPos = 0;
        c.insync = TRUE;
        c.expected = 250;
        c.baseTime = 3000009 - kMargin;
        cases.push_back(c);
    }
    {
        // Window 1072 cuts the header at 1060; window 144 holds it whole.
        StreamWriter w(7);
        w.Raw(Bytes(1060, 0));
        w.Header(1, 1500000);
        Samples(w, 3, 150, kSync);
        ScanCase c;
        c.name = "a header cut at a window's start is found in the next window back";
        c.bytes = PadTo(w.bytes(), 2000);
        c.hr = S_OK;
        c.reads = std::vector<LONGLONG>{1072, 144, 1168};
        c.headerPos = 1060;
        c.insync = TRUE;
        c.expected = 7;
        c.baseTime = 500000;
        cases.push_back(c);
    }
    {
        // The reader no longer holds the only header.
        StreamWriter w(1);
        w.Header(1, 1000000);
        Samples(w, 15, 280);
        ScanCase c;
        c.name = "the only header lies before the reader's window";
        c.bytes = PadTo(w.bytes(), 5000);
        c.windowStart = 2500;
        cases.push_back(c);
    }
    {
        // Between the window start and the oldest whole step back.
        StreamWriter w(1);
        w.Raw(Bytes(2600, 0));
        w.Header(1, 1000000);
        w.Sample(0, kSync | kTimes, 6000000, 400000, SampleData(0, 0, 100));
        ScanCase c;
        c.name = "a header just inside the reader's window";
        c.bytes = PadTo(w.bytes(), 5000);
        c.windowStart = 2500;
        c.hr = S_OK;
        c.headerPos = 2600;
        c.insync = TRUE;
        c.expected = 1;
        c.baseTime = 5000000;
        cases.push_back(c);
    }
    {
        // Records too short for their fixed part: neither a header to start
        // at nor a sample time (their bytes beyond the payload are the
        // checksum and the next packet).
        StreamWriter w(20);
        w.Header(1, 1000000);
        w.Sample(0, kSync | kTimes, 3000000, 400000, SampleData(0, 0, 100));
        w.Typed(2, Bytes{0, kSync | kTimes, 0x7F});
        Samples(w, 4, 200);
        w.Typed(0, Bytes{1, 1, 0x40, 0x40, 0x40});
        ScanCase c;
        c.name = "records too short for their layout are passed over";
        c.bytes = w.bytes();
        c.hr = S_OK;
        c.headerPos = 0;
        c.insync = TRUE;
        c.expected = 20;
        c.baseTime = 2000000;
        cases.push_back(c);
    }
    {
        // Length reports more than ReadAvailable serves: the forward check
        // cannot reach the edge and ends as after a gap, not in a loop.
        StreamWriter w(30);
        w.Header(1, 1000000);
        Samples(w, 2, 100, kSync | kTimes, 2000000);
        ScanCase c;
        c.name = "a reader that serves less than it reports";
        c.bytes = w.bytes();
        c.lengthAvailable = 2000;
        c.hr = S_OK;
        c.reads = std::vector<LONGLONG>{1072, 144, 0, (LONGLONG)c.bytes.size()};
        c.headerPos = 0;
        cases.push_back(c);
    }
    return cases;
}

class LiveEdge : public DmxTest {};

TEST_F(LiveEdge, ScanFindsTheNewestHeaderWithAnUnbrokenRunToTheEdge) {
    for (const ScanCase& c : ScanCases()) {
        SCOPED_TRACE(c.name);
        ReaderScript script;
        script.live = true;
        script.bytes = c.bytes;
        script.arrived = c.bytes.size();
        script.windowStart = c.windowStart;
        script.lengthAvailable = c.lengthAvailable;
        TestReaderSource* source = new TestReaderSource(script);
        source->AddRef();
        Ref<IStreamingAsyncReader> reader;
        ASSERT_EQ(source->Pin()->QueryInterface(IID_IStreamingAsyncReader, (void**)reader.Out()), S_OK);
        HRESULT hr = S_OK;
        LiveEdgeDmx* dmx = new LiveEdgeDmx(&hr);
        dmx->AddRef();
        ASSERT_EQ(hr, S_OK);
        dmx->Preset(FALSE, 77, 123456);

        LONGLONG headerPos = -1, time = 0;
        EXPECT_EQ(dmx->FindLiveSyncPoint(reader.Get(), &headerPos, &time), c.hr);
        EXPECT_EQ(headerPos, c.headerPos);
        EXPECT_EQ(dmx->InSync(), c.insync);
        EXPECT_EQ(dmx->Expected(), c.expected);
        EXPECT_EQ(dmx->BaseTime(), c.baseTime);
        EXPECT_EQ(dmx->ParseBytes(), 0);
        const std::vector<LONGLONG> reads = source->TakeReadAvailablePositions();
        if (c.reads) {
            EXPECT_EQ(reads, *c.reads);
        }

        reader.Reset();
        dmx->Release();
        source->Release();
    }
}

TEST_F(LiveEdge, AFailureOfTheScanLeavesTheFilterOutOfSync) {
    // An encrypted stream header with no key source fails its key exchange.
    Bytes prefix(33, 0);
    prefix[0] = 1;
    StreamWriter w(5);
    w.Typed(7, [&] {
        Bytes b = prefix;
        b.resize(33 + 32, 0x5A);
        return b;
    }());
    ReaderScript script;
    script.live = true;
    script.bytes = w.bytes();
    script.arrived = w.bytes().size();
    TestReaderSource* source = new TestReaderSource(script);
    source->AddRef();
    Ref<IStreamingAsyncReader> reader;
    ASSERT_EQ(source->Pin()->QueryInterface(IID_IStreamingAsyncReader, (void**)reader.Out()), S_OK);
    HRESULT hr = S_OK;
    LiveEdgeDmx* dmx = new LiveEdgeDmx(&hr);
    dmx->AddRef();
    dmx->Preset(TRUE, 77, 123456);
    LONGLONG headerPos = -1, time = 0;
    EXPECT_TRUE(FAILED(dmx->FindLiveSyncPoint(reader.Get(), &headerPos, &time)));
    EXPECT_FALSE(dmx->InSync());
    EXPECT_EQ(dmx->Expected(), 77);
    EXPECT_EQ(dmx->BaseTime(), 123456);
    EXPECT_EQ(dmx->ParseBytes(), 0);
    reader.Reset();
    dmx->Release();
    source->Release();
}

// Through the whole filter: a viewer that joins a stream that has run for a
// while starts at its newest header group.
class LiveJoin : public DmxTest {
protected:
    void SetUpChain(const Bytes& all, size_t arrived) {
        ReaderScript script;
        script.live = true;
        script.bytes = all;
        script.arrived = arrived;
        script.total = (LONGLONG)1 << 36;
        chain = std::make_unique<DmxChain>(script);
        ASSERT_EQ(chain->ConnectInput(), S_OK);
        ASSERT_EQ(chain->ConnectAllOutputs(), S_OK);
    }

    std::unique_ptr<DmxChain> chain;
};

std::vector<ExpectedSample> Shifted(std::vector<ExpectedSample> samples, int64_t by) {
    for (ExpectedSample& s : samples) {
        s.start += by;
        s.stop += by;
    }
    return samples;
}

std::vector<ExpectedSample> Joined(std::vector<ExpectedSample> a, const std::vector<ExpectedSample>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr int64_t kSecond = 10000000;
constexpr int64_t kFrame = 400000;

TEST_F(LiveJoin, AJoiningViewerStartsAtTheNewestHeaderJustBeforeTheEdge) {
    // Three header groups have arrived; the fourth arrives while running.
    StreamWriter w;
    for (int g = 0; g < 3; g++) TwoStreams(w, 10 * kSecond, 4, 4 * g);
    const size_t arrived = w.bytes().size();
    TwoStreams(w, 10 * kSecond, 4, 12);
    SetUpChain(w.bytes(), arrived);
    // The header phase took the first header's base time.
    EXPECT_EQ(chain->netdmx->BaseTime(), 10 * kSecond);

    ASSERT_EQ(chain->Run(), S_OK);
    chain->source->Arrive(w.bytes().size() - arrived);
    chain->source->EndLive();
    ASSERT_TRUE(chain->Sink(0)->WaitForEndOfStream(kWaitMs));
    ASSERT_TRUE(chain->Sink(1)->WaitForEndOfStream(kWaitMs));
    // The newest timed sample before the start (sample 11) plays at 0.1 s.
    const int64_t newBase = 10 * kSecond + 11 * kFrame - kMargin;
    EXPECT_EQ(chain->netdmx->BaseTime(), newBase);
    const int64_t shift = 10 * kSecond - newBase;
    for (int stream : {0, 1}) {
        SCOPED_TRACE(stream);
        ExpectSamples(chain->Sink(stream)->Samples(),
                      Shifted(Joined(TwoStreamsExpected(stream, 4, 8), TwoStreamsExpected(stream, 4, 12)), shift),
                      "stream");
    }
    const std::vector<ReceivedSample> video = chain->Sink(0)->Samples();
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video[0].discontinuity);
}

TEST_F(LiveJoin, AGapAfterTheNewestHeaderStartsThereWithTheEarlierBaseTime) {
    StreamWriter w;
    TwoStreams(w, 10 * kSecond, 2);
    TwoStreams(w, 10 * kSecond, 2, 2);
    // A packet of the last group was lost: the receive path synchronises
    // at the header and drops what follows the gap up to the next header.
    w.Skip();
    w.Sample(0, kTimes, 10 * kSecond + 4 * kFrame, kFrame, SampleData(0, 4, 300));
    const size_t arrived = w.bytes().size();
    TwoStreams(w, 10 * kSecond, 2, 5);
    SetUpChain(w.bytes(), arrived);

    ASSERT_EQ(chain->Run(), S_OK);
    chain->source->Arrive(w.bytes().size() - arrived);
    chain->source->EndLive();
    ASSERT_TRUE(chain->Sink(1)->WaitForEndOfStream(kWaitMs));
    EXPECT_EQ(chain->netdmx->BaseTime(), 10 * kSecond);
    ExpectSamples(chain->Sink(1)->Samples(), Joined(TwoStreamsExpected(1, 2, 2), TwoStreamsExpected(1, 2, 5)), "audio");
}

TEST_F(LiveJoin, WithoutAHeaderInTheReadersWindowTheNextHeaderSetsTheBaseTime) {
    StreamWriter w;
    TwoStreams(w, 10 * kSecond, 12);
    const size_t arrived = w.bytes().size();
    // The next group comes as a running multiplexer writes it: its header's
    // base time is its first sample's start, 12 frames after the first.
    TwoStreams(w, 10 * kSecond, 2, 12, true);
    SetUpChain(w.bytes(), arrived);
    // The reader has dropped the bytes that held the only header so far.
    chain->source->SetWindowStart(1000);

    ASSERT_EQ(chain->Run(), S_OK);
    chain->source->Arrive(w.bytes().size() - arrived);
    chain->source->EndLive();
    ASSERT_TRUE(chain->Sink(0)->WaitForEndOfStream(kWaitMs));
    ASSERT_TRUE(chain->Sink(1)->WaitForEndOfStream(kWaitMs));
    // Nothing from before the start; the next group plays as a live start
    // at its header would: its first sample 0.1 s after the start, not
    // after the time that passed since the connection's first header.
    EXPECT_EQ(chain->netdmx->BaseTime(), 10 * kSecond + 12 * kFrame - kMargin);
    const int64_t shift = kMargin - 12 * kFrame;
    ExpectSamples(chain->Sink(1)->Samples(), Shifted(TwoStreamsExpected(1, 2, 12), shift), "audio");
    ExpectSamples(chain->Sink(0)->Samples(), Shifted(TwoStreamsExpected(0, 2, 12), shift), "video");
}

TEST_F(LiveJoin, RunAfterAStopStartsAtTheNewestHeaderAgain) {
    StreamWriter w;
    TwoStreams(w, 0, 2);
    const size_t first = w.bytes().size();
    TwoStreams(w, 0, 3, 2);
    TwoStreams(w, 0, 3, 5);
    SetUpChain(w.bytes(), first);

    ASSERT_EQ(chain->Run(), S_OK);
    ASSERT_TRUE(chain->Sink(1)->WaitForSamples(2, kWaitMs));
    ASSERT_EQ(chain->Stop(), S_OK);
    chain->Sink(0)->Clear();
    chain->Sink(1)->Clear();
    // Two more groups arrive while stopped; the viewer comes back.
    chain->source->Arrive(w.bytes().size() - first);
    ASSERT_EQ(chain->Run(), S_OK);
    chain->source->EndLive();
    ASSERT_TRUE(chain->Sink(1)->WaitForEndOfStream(kWaitMs));
    const int64_t newBase = 7 * kFrame - kMargin;
    EXPECT_EQ(chain->netdmx->BaseTime(), newBase);
    ExpectSamples(chain->Sink(1)->Samples(), Shifted(TwoStreamsExpected(1, 3, 5), -newBase), "audio");
}

}  // namespace
}  // namespace dmxtest
