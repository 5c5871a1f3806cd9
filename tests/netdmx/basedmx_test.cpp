// The base demultiplexer: its pin table, the lifetime of output pins that
// someone still holds, the state answers, and the sizing of the output
// allocators.
#include "netdmx/basedmxoutputpin.h"
#include "tests/netdmx/dmxtest.h"
#include "netdmx/netdmx.h"

namespace dmxtest {
namespace {

constexpr int64_t kSecond = 10000000;

// Adds nothing to DmxTest; it only gives these tests their own suite name.
class BaseDmx : public DmxTest {};

// A stream whose outputs have the given buffer sizes.
Bytes StreamWithBuffers(const std::vector<int32_t>& sizes) {
    // The header carries the output count, and each descriptor then takes its loop index as stream
    // number and `sizes[i]` as its buffer size, so output i asks for exactly that size.
    StreamWriter w;
    w.Header((uint8_t)sizes.size(), 0);
    for (size_t i = 0; i < sizes.size(); i++) {
        w.Typed(1, DescriptorRecord((uint8_t)i, 0, MEDIATYPE_Audio, kAudioSubtype, 0, sizes[i], GUID_NULL));
    }
    // A single one-byte sample for stream 0 follows the descriptors.
    w.Sample(0, kSync, 0, 0, {1});
    return w.bytes();
}

TEST_F(BaseDmx, ThePinTableAnswersOnlyForPinsThatExist) {
    HRESULT hr = S_OK;
    CNetDmx* pFilter = static_cast<CNetDmx*>(CNetDmx::CreateInstance(nullptr, &hr));
    // The test holds this one reference and gives it back with NonDelegatingRelease at its end.
    pFilter->NonDelegatingAddRef();
    // Before any output is added, the input is the only pin.
    EXPECT_EQ(pFilter->GetPinCount(), 1);
    // Indices on both sides of the table, negative and one past the end, answer null rather than a
    // pin.
    EXPECT_EQ(pFilter->GetPin(-1), nullptr);
    EXPECT_EQ(pFilter->GetPin(1), nullptr);
    ASSERT_NE(pFilter->GetPin(0), nullptr);
    EXPECT_EQ(std::u16string(pFilter->GetPin(0)->Name()), u"Input 01");
    EXPECT_EQ(pFilter->GetPinDirection(0), PINDIR_INPUT);
    EXPECT_EQ(pFilter->GetPinDirection(1), -1);

    LONG version = pFilter->GetPinVersion();
    // Removing when there are no output pins succeeds without moving the version.
    EXPECT_EQ(pFilter->RemoveOutputPins(), S_OK);
    EXPECT_EQ(pFilter->GetPinVersion(), version);

    // Sixteen outputs fit; the seventeenth is refused and, failing, leaves the version as it was.
    for (int i = 0; i < 16; i++) ASSERT_EQ(pFilter->AddOutputPin(), S_OK);
    version = pFilter->GetPinVersion();
    EXPECT_EQ(pFilter->AddOutputPin(), E_FAIL);
    EXPECT_EQ(pFilter->GetPinVersion(), version);
    // One input plus sixteen outputs makes 17 pins. Outputs are named from 01, so pin 16 is
    // "Output 16".
    EXPECT_EQ(pFilter->GetPinCount(), 17);
    EXPECT_EQ(std::u16string(pFilter->GetPin(16)->Name()), u"Output 16");
    EXPECT_EQ(pFilter->GetPinDirection(16), PINDIR_OUTPUT);
    EXPECT_EQ(pFilter->GetPin(17), nullptr);
    EXPECT_EQ(pFilter->RemoveOutputPins(), S_OK);
    // Removing pins that did exist raises the version.
    EXPECT_GT(pFilter->GetPinVersion(), version);
    EXPECT_EQ(pFilter->GetPinCount(), 1);
    pFilter->NonDelegatingRelease();
}

TEST_F(BaseDmx, AnOutputPinHeldPastItsRemovalIsDetachedNotDangling) {
    StreamWriter w;
    TwoStreams(w, kSecond, 1);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    IPin* pHeld = chain.OutputPin(0);
    // The test's own reference keeps this pin object alive after the filter lets go of it.
    pHeld->AddRef();

    // Reconnecting the input drops the outputs and makes new ones.
    chain.graph.Disconnect(chain.source->Pin());
    chain.graph.Disconnect(chain.netdmx->GetPin(0));
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_NE(chain.OutputPin(0), pHeld);

    PIN_INFO info;
    ASSERT_EQ(pHeld->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"Output 01");
    // PIN_INFO hands back a filter reference that the caller must release.
    info.pFilter->Release();
    AM_MEDIA_TYPE mt;
    EXPECT_EQ(pHeld->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
    // It no longer speaks for output 0 of the filter: it offers no type and
    // cannot connect.
    TestSink sink;
    sink.AddRef();
    chain.graph.AddFilter(&sink, u"late sink");
    // The detached pin refuses to connect, and the sink is left with no half-made connection.
    EXPECT_TRUE(FAILED(pHeld->Connect(sink.Pin(), nullptr)));
    IPin* pPeer = nullptr;
    EXPECT_EQ(sink.Pin()->ConnectedTo(&pPeer), VFW_E_NOT_CONNECTED);
    chain.graph.RemoveFilter(&sink);
    pHeld->Release();
}

TEST_F(BaseDmx, AnOutputPinHeldPastTheFilterKeepsTheFilterAlive) {
    StreamWriter w;
    TwoStreams(w, kSecond, 1);
    // Live base objects are counted before the chain exists, so the end can show that everything
    // built since is gone.
    const LONG objectsBefore = CBaseObject::ObjectsActive();
    IPin* pHeld = nullptr;
    {
        ReaderScript script;
        script.bytes = w.bytes();
        DmxChain chain(script);
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        pHeld = chain.OutputPin(1);
        pHeld->AddRef();
    }
    // The chain released the filter; the pin's reference keeps it, with its
    // lock and pin table, until the pin goes.
    EXPECT_GT(CBaseObject::ObjectsActive(), objectsBefore);
    PIN_INFO info;
    ASSERT_EQ(pHeld->QueryPinInfo(&info), S_OK);
    ASSERT_NE(info.pFilter, nullptr);
    FILTER_STATE state;
    // The filter still answers through the reference taken from the pin.
    EXPECT_EQ(info.pFilter->GetState(0, &state), S_OK);
    info.pFilter->Release();
    CMediaType mt;
    Ref<IEnumMediaTypes> types;
    EXPECT_EQ(pHeld->EnumMediaTypes(types.Out()), S_OK);
    // The enumerator is released before the pin, so nothing else is left holding the object count
    // up.
    types.Reset();
    pHeld->Release();
    // Dropping the last pin reference frees the filter with it.
    EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore);
}

TEST_F(BaseDmx, StateChangesTwiceDoNothingMore) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    // Stop on an already stopped filter succeeds, and so do the repeated Pause and Stop below.
    EXPECT_EQ(chain.dmx->Stop(), S_OK);
    EXPECT_EQ(chain.dmx->Pause(), S_OK);
    EXPECT_EQ(chain.dmx->Pause(), S_OK);
    FILTER_STATE state;
    EXPECT_EQ(chain.dmx->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
    EXPECT_EQ(chain.dmx->Stop(), S_OK);
    EXPECT_EQ(chain.dmx->Stop(), S_OK);
    // A null state pointer is refused with E_POINTER instead of being written through.
    EXPECT_EQ(chain.dmx->GetState(0, nullptr), E_POINTER);
}

TEST_F(BaseDmx, ALiveFilterCannotCueWhilePaused) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    ReaderScript script;
    script.live = true;
    script.bytes = w.bytes();
    // The whole stream is marked as already arrived.
    script.arrived = w.bytes().size();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
    FILTER_STATE state;
    ASSERT_EQ(chain.Pause(), S_OK);
    // Paused, a live filter reports VFW_S_CANT_CUE. Running clears that to S_OK.
    EXPECT_EQ(chain.dmx->GetState(0, &state), VFW_S_CANT_CUE);
    ASSERT_EQ(chain.Run(), S_OK);
    EXPECT_EQ(chain.dmx->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    chain.source->EndLive();
}

// The buffers DecideBufferSize grants output `index` of a connected chain.
ALLOCATOR_PROPERTIES Granted(DmxChain& chain, int index, HRESULT expected) {
    ALLOCATOR_PROPERTIES actual = {};
    Ref<IMemAllocator> allocator;
    EXPECT_EQ(CreateMemoryAllocator(allocator.Out()), S_OK);
    // A one-byte, one-buffer request, so the granted values come from the filter's own sizing.
    ALLOCATOR_PROPERTIES props = {1, 1, 1, 0};
    // DecideBufferSize takes the filter's pin number, in which 0 is the input, so output `index`
    // is pin index + 1.
    EXPECT_EQ(chain.netdmx->DecideBufferSize(index + 1, allocator.Get(), &props), expected);
    // On an expected failure the zeroed properties come back, which is what the failing cases
    // list.
    if (FAILED(expected)) return actual;
    EXPECT_EQ(allocator->GetProperties(&actual), S_OK);
    // The pin records the same count the allocator granted.
    EXPECT_EQ(chain.netdmx->GetOutputPin(index)->m_AllocProps.cBuffers, actual.cBuffers);
    return actual;
}

TEST_F(BaseDmx, OutputAllocatorsHoldAboutOneHundredTwentyEightMegabytes) {
    struct AllocCase {
        int32_t bufferSize;
        HRESULT hr;
        LONG cBuffers;
        LONG cbBuffer;
    };
    // Buffer sizes above the largest payload a packet may carry are cut to
    // it: no larger sample can arrive. Each size is the one output of its
    // stream.
    const AllocCase cases[] = {
        {65536, S_OK, 128, 65536},      {1048576, S_OK, 128, 1048576},   {1048577, S_OK, 127, 1048577},
        {4194304, S_OK, 32, 4194304},   {16777216, S_OK, 8, 16777216},   {67108864, S_OK, 8, 16777216},
        {100000000, S_OK, 8, 16777216}, {0x7FFFFFFF, S_OK, 8, 16777216}, {0, E_FAIL, 0, 0},
        {-4096, E_FAIL, 0, 0},
    };
    for (const AllocCase& c : cases) {
        SCOPED_TRACE(c.bufferSize);
        ReaderScript script;
        script.bytes = StreamWithBuffers({c.bufferSize});
        DmxChain chain(script);
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        ASSERT_EQ(chain.OutputCount(), 1);
        const ALLOCATOR_PROPERTIES actual = Granted(chain, 0, c.hr);
        EXPECT_EQ(actual.cBuffers, c.cBuffers);
        EXPECT_EQ(actual.cbBuffer, c.cbBuffer);
    }
}

Bytes VideoInfo(int32_t width, int32_t height) {
    // The 88 bytes are VIDEOINFOHEADER: 48 bytes of rectangles, rates and frame time, then
    // BITMAPINFOHEADER. Offsets 48, 52 and 56 get biSize 40, the width and the height,
    // little-endian.
    Bytes b(88, 0);
    const int32_t fields[] = {40, width, height};
    for (size_t f = 0; f < std::size(fields); f++) {
        for (int k = 0; k < 4; k++) b[48 + 4 * f + k] = (uint8_t)((uint32_t)fields[f] >> (8 * k));
    }
    return b;
}

Bytes WaveFormat(uint16_t channels, uint32_t rate, uint16_t bits) {
    // For the audio case, 2 channels at 48000 Hz and 16 bits give avg = 192000 bytes a second and
    // align = 4.
    const uint32_t avg = rate * channels * bits / 8;
    const uint16_t align = (uint16_t)(channels * bits / 8);
    // WAVEFORMATEX with format tag 1 (PCM) and a zero cbSize, 18 bytes in all.
    return {1,
            0,
            (uint8_t)channels,
            (uint8_t)(channels >> 8),
            (uint8_t)rate,
            (uint8_t)(rate >> 8),
            (uint8_t)(rate >> 16),
            (uint8_t)(rate >> 24),
            (uint8_t)avg,
            (uint8_t)(avg >> 8),
            (uint8_t)(avg >> 16),
            (uint8_t)(avg >> 24),
            (uint8_t)align,
            0,
            (uint8_t)bits,
            0,
            0,
            0};
}

TEST_F(BaseDmx, AStreamCannotMakeAClientSetAsideMoreThanItsKindNeeds) {
    // Buffer sizes and counts come from the stream's header and descriptors:
    // a hostile server announcing the largest of everything once made a
    // client set aside 16 pools of 128 MiB.
    constexpr int32_t kHuge = 16777216;
    struct Output {
        GUID major;
        GUID format;
        Bytes block;
        int32_t bufferSize;
        LONG cBuffers;
        LONG cbBuffer;
    };
    struct PoolCase {
        const char* name;
        std::vector<Output> outputs;
        LONGLONG maxTotal;
    };
    // Sixteen of these share 256 MiB: 16 MiB each leaves one buffer, raised to the minimum of two.
    const Output anyHuge = {MEDIATYPE_Audio, GUID_NULL, {}, kHuge, 2, kHuge};
    // 268435456 / 3 = 89478485 bytes each, or 85 whole 1 MiB buffers.
    const Output megabyte = {MEDIATYPE_Audio, GUID_NULL, {}, 1048576, 85, 1048576};
    const PoolCase cases[] = {
        // 256 MiB shared by 16: two buffers each, the least an output has.
        {"sixteen outputs of the largest size", std::vector<Output>(16, anyHuge), 16LL * 2 * kHuge},
        // Up to two outputs keep their 128 MiB; three share 256 MiB.
        {"three outputs of 1 MiB", {megabyte, megabyte, megabyte}, 3LL * 85 * 1048576},
        // Two frames of 320 x 240 at 32 bits, whatever the stream claims.
        {"small video, huge buffers",
         {{MEDIATYPE_Video, FORMAT_VideoInfo, VideoInfo(320, -240), kHuge, 128, 2 * 320 * 240 * 4}},
         128LL * 614400},
        {"tiny video", {{MEDIATYPE_Video, FORMAT_VideoInfo, VideoInfo(16, 16), kHuge, 128, 65536}}, 128LL * 65536},
        // A second of 48 kHz stereo at 32 bits a sample.
        {"audio, huge buffers",
         {{MEDIATYPE_Audio, FORMAT_WaveFormatEx, WaveFormat(2, 48000, 16), 100000000, 128, 384000}},
         128LL * 384000},
        // Within the bound the stream's own size stands.
        {"video within its bound",
         {{MEDIATYPE_Video, FORMAT_VideoInfo, VideoInfo(1920, 1080), 4194304, 32, 4194304}},
         128LL * 1048576},
    };
    for (const PoolCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamWriter w;
        w.Header((uint8_t)c.outputs.size(), 0);
        for (size_t i = 0; i < c.outputs.size(); i++) {
            const Output& o = c.outputs[i];
            // Every descriptor uses kAudioSubtype; only the major type, format and block differ.
            w.Typed(1, DescriptorRecord((uint8_t)i, 0, o.major, kAudioSubtype, 0, o.bufferSize, o.format, o.block));
        }
        w.Sample(0, kSync, 0, 0, {1});
        ReaderScript script;
        script.bytes = w.bytes();
        DmxChain chain(script);
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        ASSERT_EQ(chain.OutputCount(), (int)c.outputs.size());
        LONGLONG total = 0;
        for (size_t i = 0; i < c.outputs.size(); i++) {
            const ALLOCATOR_PROPERTIES actual = Granted(chain, (int)i, S_OK);
            EXPECT_EQ(actual.cBuffers, c.outputs[i].cBuffers) << "output " << i;
            EXPECT_EQ(actual.cbBuffer, c.outputs[i].cbBuffer) << "output " << i;
            // Granted bytes are summed in 64 bits, to be held against the case's ceiling.
            total += (LONGLONG)actual.cBuffers * actual.cbBuffer;
        }
        EXPECT_LE(total, c.maxTotal);
    }
}

}  // namespace
}  // namespace dmxtest
