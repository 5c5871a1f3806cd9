// The header phase that runs while the demultiplexer's input connects: hand-
// made streams, written byte by byte from the packet layout, decide the
// outputs, their media types and the base time.
#include <chrono>
#include <thread>

#include "netdmx/basedmxoutputpin.h"
#include "tests/netdmx/dmxtest.h"
#include "netdmx/netdmx.h"

namespace dmxtest {
namespace {

constexpr int64_t kSecond = 10000000;

Bytes Garbage(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 37 + 11);
    // A magic with a header checksum that does not fit.
    const Bytes fake = {'Z', 'K', 'S', 'F', 0, 0, 18, 0, 0, 0, 0};
    b.insert(b.begin() + (long)(n / 2), fake.begin(), fake.end());
    return b;
}

Bytes Descriptor(uint8_t index, const GUID& major, int32_t bufferSize) {
    return DescriptorRecord(index, 0, major, kAudioSubtype, 0, bufferSize, GUID_NULL);
}

struct HeaderCase {
    const char* name;
    Bytes stream;
    HRESULT connect;
    int outputs;
    int64_t baseTime;
};

std::vector<HeaderCase> HeaderCases() {
    std::vector<HeaderCase> cases;
    {
        StreamWriter w;
        w.Raw(Garbage(100));
        TwoStreams(w, 5 * kSecond, 2);
        cases.push_back({"garbage before the first header", w.bytes(), S_OK, 2, 5 * kSecond});
    }
    {
        StreamWriter w;
        w.EndOfStream();
        TwoStreams(w, kSecond, 2);
        cases.push_back({"end-of-stream packet before any header", w.bytes(), S_OK, 0, 0});
    }
    {
        StreamWriter w;
        w.Header(20, 3 * kSecond);
        for (uint8_t i = 0; i < 20; i++) w.Typed(1, Descriptor(i, MEDIATYPE_Audio, 4096));
        w.Sample(19, kSync | kTimes, 3 * kSecond, 1, {1});
        cases.push_back({"stream count above 16", w.bytes(), S_OK, 16, 3 * kSecond});
    }
    {
        StreamWriter w;
        w.Header(2, kSecond).Header(2, 2 * kSecond);
        cases.push_back({"two headers in a row", w.bytes(), S_OK, 2, kSecond});
    }
    {
        StreamWriter w;
        w.Sample(0, kSync | kTimes, 0, 1, {1}).Sample(0, kSync | kTimes, 1, 1, {2});
        TwoStreams(w, 7 * kSecond, 1);
        cases.push_back({"samples before the first header", w.bytes(), S_OK, 2, 7 * kSecond});
    }
    {
        // The gap after the first descriptor starts the set-up over at the
        // next header, which brings three streams and its own base time.
        StreamWriter w;
        w.Header(2, kSecond).Typed(1, Descriptor(0, MEDIATYPE_Audio, 4096)).Skip();
        w.Typed(1, Descriptor(1, MEDIATYPE_Audio, 4096));
        w.Header(3, 9 * kSecond);
        for (uint8_t i = 0; i < 3; i++) w.Typed(1, Descriptor(i, MEDIATYPE_Audio, 4096));
        w.Sample(0, kSync | kTimes, 9 * kSecond, 1, {1});
        cases.push_back({"sequence gap after the first header", w.bytes(), S_OK, 3, 9 * kSecond});
    }
    {
        // A damaged descriptor is dropped by the finder; the header after it
        // then shows the gap and the outputs are made again from it.
        StreamWriter w;
        w.Header(1, kSecond);
        const size_t damagedAt = w.bytes().size() + 11 + 20;
        w.Typed(1, Descriptor(0, MEDIATYPE_Audio, 4096));
        Bytes bytes = w.bytes();
        bytes[damagedAt] ^= 0x40;
        StreamWriter rest(w.nextSequence());
        rest.Header(2, 4 * kSecond);
        rest.Typed(1, Descriptor(0, MEDIATYPE_Audio, 4096)).Typed(1, Descriptor(1, MEDIATYPE_Audio, 4096));
        rest.Sample(0, kSync | kTimes, 4 * kSecond, 1, {1});
        Append(bytes, rest.bytes());
        cases.push_back({"damaged packet", bytes, S_OK, 2, 4 * kSecond});
    }
    {
        // Records shorter than their layout are dropped; the phase goes on.
        StreamWriter w;
        Bytes shortHeader = StreamHeaderRecord(4, kSecond);
        shortHeader.pop_back();
        w.Typed(0, shortHeader);
        w.Header(1, 6 * kSecond);
        Bytes shortDescriptor = Descriptor(0, MEDIATYPE_Audio, 4096);
        shortDescriptor.resize(57);
        w.Typed(1, shortDescriptor);
        w.Sample(0, kSync | kTimes, 0, 1, {1});
        cases.push_back({"records shorter than their layout", w.bytes(), S_OK, 1, 6 * kSecond});
    }
    {
        StreamWriter w;
        w.Raw(Garbage(3000));
        cases.push_back(
            {"no header before the end of the data", w.bytes(), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), 0, 0});
    }
    return cases;
}

class HeaderPhase : public DmxTest {};

TEST_F(HeaderPhase, HandMadeStreamsGiveTheOutputsAndBaseTimeOfTheirFirstHeader) {
    for (const HeaderCase& c : HeaderCases()) {
        SCOPED_TRACE(c.name);
        ReaderScript script;
        script.bytes = c.stream;
        DmxChain chain(script);
        EXPECT_EQ(chain.ConnectInput(), c.connect);
        EXPECT_EQ(chain.OutputCount(), c.outputs);
        if (SUCCEEDED(c.connect) && c.outputs > 0) {
            EXPECT_EQ(chain.netdmx->BaseTime(), c.baseTime);
        }
    }
}

TEST_F(HeaderPhase, OutputsTakeTheirDescriptorsMediaTypeWithTheFormatBlock) {
    StreamWriter w;
    TwoStreams(w, kSecond, 1);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);

    const CMediaType video = chain.Sink(0)->ConnectionType();
    EXPECT_EQ(*video.Type(), MEDIATYPE_Video);
    EXPECT_EQ(*video.Subtype(), kVideoSubtype);
    EXPECT_EQ(*video.FormatType(), FORMAT_VideoInfo);
    EXPECT_FALSE(video.bFixedSizeSamples);
    EXPECT_TRUE(video.bTemporalCompression);
    ASSERT_EQ(video.FormatLength(), 88u);
    EXPECT_EQ(Bytes(video.Format(), video.Format() + 88), VideoFormat());

    const CMediaType audio = chain.Sink(1)->ConnectionType();
    EXPECT_EQ(*audio.Type(), MEDIATYPE_Audio);
    EXPECT_EQ(*audio.Subtype(), kAudioSubtype);
    EXPECT_TRUE(audio.bFixedSizeSamples);
    EXPECT_FALSE(audio.bTemporalCompression);
    EXPECT_EQ(audio.lSampleSize, 4u);
    EXPECT_EQ(audio.FormatLength(), 0u);

    PIN_INFO info;
    ASSERT_EQ(chain.OutputPin(1)->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"Output 02");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    info.pFilter->Release();
}

TEST_F(HeaderPhase, ALaterDescriptorReplacesTheTypeAndOneBeyondTheOutputsIsIgnored) {
    StreamWriter w;
    w.Header(1, 0).Typed(1, Descriptor(0, MEDIATYPE_Video, 4096)).Typed(1, Descriptor(0, MEDIATYPE_Audio, 8192));
    w.Typed(1, Descriptor(1, MEDIATYPE_Video, 4096)).Sample(0, kSync, 0, 0, {1});
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.OutputCount(), 1);
    ASSERT_EQ(chain.ConnectOutput(0), S_OK);
    EXPECT_EQ(*chain.Sink(0)->ConnectionType().Type(), MEDIATYPE_Audio);
}

TEST_F(HeaderPhase, AnOutputWithoutDescriptorCannotConnect) {
    StreamWriter w;
    w.Header(2, 0).Header(2, 0);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.OutputCount(), 2);
    // The allocator is refused with E_FAIL; the platform's pin connection
    // reports the refusal of every candidate type in its own words.
    EXPECT_TRUE(FAILED(chain.ConnectOutput(0)));
    EXPECT_TRUE(FAILED(chain.ConnectOutput(1)));
    Ref<IMemAllocator> allocator;
    ASSERT_EQ(CreateMemoryAllocator(allocator.Out()), S_OK);
    ALLOCATOR_PROPERTIES props = {1, 4096, 1, 0};
    EXPECT_EQ(chain.netdmx->DecideBufferSize(1, allocator.Get(), &props), E_FAIL);
}

TEST_F(HeaderPhase, AFailedPhaseLeavesNoOutputsAndAnUnconnectedInput) {
    StreamWriter w;
    w.Header(3, 0).Typed(1, Descriptor(0, MEDIATYPE_Audio, 4096));
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    EXPECT_EQ(chain.ConnectInput(), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    EXPECT_EQ(chain.OutputCount(), 0);
    IPin* pPeer = nullptr;
    EXPECT_EQ(chain.netdmx->GetPin(0)->ConnectedTo(&pPeer), VFW_E_NOT_CONNECTED);
}

TEST_F(HeaderPhase, ReconnectingTheInputRebuildsTheOutputs) {
    StreamWriter w;
    TwoStreams(w, kSecond, 1);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
    const LONG version = chain.netdmx->GetPinVersion();

    ASSERT_EQ(chain.graph.Disconnect(chain.source->Pin()), S_OK);
    ASSERT_EQ(chain.graph.Disconnect(chain.netdmx->GetPin(0)), S_OK);
    EXPECT_EQ(chain.OutputCount(), 0);
    // The graph disconnected the sinks along with the outputs.
    IPin* pPeer = nullptr;
    EXPECT_EQ(chain.Sink(0)->Pin()->ConnectedTo(&pPeer), VFW_E_NOT_CONNECTED);
    EXPECT_GT(chain.netdmx->GetPinVersion(), version);

    ASSERT_EQ(chain.ConnectInput(), S_OK);
    EXPECT_EQ(chain.OutputCount(), 2);
}

TEST_F(HeaderPhase, ALiveReaderThatNeverDeliversTimesOutAfterFifteenSeconds) {
    ReaderScript script;
    script.live = true;
    script.bytes = Bytes(64, 0);
    DmxChain chain(script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(chain.ConnectInput(), VFW_E_TIMEOUT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(14900));
    EXPECT_LT(elapsed, std::chrono::seconds(60));
    EXPECT_EQ(chain.OutputCount(), 0);
}

TEST_F(HeaderPhase, ALiveReaderWithoutNewBytesIsWaitedOnNotPolled) {
    // Eleven bytes of the stream, then nothing for a while: the phase must
    // sleep until the rest arrives instead of asking the reader again and
    // again (a busy core for as long as the server is silent).
    StreamWriter w;
    TwoStreams(w, 0, 1);
    ReaderScript script;
    script.live = true;
    script.bytes = w.bytes();
    script.arrived = 11;
    DmxChain chain(script);
    std::thread late([&] {
        Sleep(1500);
        chain.source->Arrive(w.bytes().size());
    });
    EXPECT_EQ(chain.ConnectInput(), S_OK);
    late.join();
    EXPECT_EQ(chain.OutputCount(), 2);
    // Waiting, the phase asks a few times (once per wait and once per
    // arrival); polling, it asked hundreds of thousands of times in the
    // 1.5 s, even on a machine with every core busy.
    EXPECT_LT(chain.source->TakeReadAvailablePositions().size(), 200u);
}

TEST_F(HeaderPhase, TheSourceDecidesWhenThePullStarts) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "live reader" : "stored file");
        ReaderScript script;
        script.bytes = w.bytes();
        script.live = live;
        script.arrived = w.bytes().size();
        DmxChain chain(script);
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        EXPECT_EQ(chain.netdmx->PullsOnPause(), live ? FALSE : TRUE);
    }
}

}  // namespace
}  // namespace dmxtest
