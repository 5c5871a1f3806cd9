// The multiplexer's pins: how inputs appear as they connect, the types each
// side accepts and proposes, and how connected inputs are numbered as
// streams.
#include <string>

#include "tests/netmux/muxfixture.h"

namespace muxtest {
namespace {

// A null pin or an unnamed pin gives an empty string, so a missing pin fails the name check
// instead of crashing.
std::u16string PinName(CBasePin* pPin) { return pPin && pPin->Name() ? std::u16string(pPin->Name()) : u""; }

// A failing QueryDirection leaves the result as an input. The pin must not be null.
PIN_DIRECTION Direction(CBasePin* pPin) {
    PIN_DIRECTION dir = PINDIR_INPUT;
    pPin->QueryDirection(&dir);
    return dir;
}

using Pins = MuxFixture;

// Inputs come first and the output last. Any index past the end, or a negative one, gives null.
TEST_F(Pins, AFreshFilterHasOneInputAndTheOutput) {
    ASSERT_EQ(m_mux->GetPinCount(), 2);
    EXPECT_EQ(PinName(m_mux->GetPin(0)), u"Input 01");
    EXPECT_EQ(Direction(m_mux->GetPin(0)), PINDIR_INPUT);
    EXPECT_EQ(PinName(m_mux->GetPin(1)), u"Output 01");
    EXPECT_EQ(Direction(m_mux->GetPin(1)), PINDIR_OUTPUT);
    EXPECT_EQ(m_mux->GetPin(2), nullptr);
    EXPECT_EQ(m_mux->GetPin(-1), nullptr);
}

// Connecting the last free input adds a new one ahead of the output, so the output's index moves
// up. After 16 connections there are 17 pins rather than 18, so the sixteenth connection adds no
// input.
TEST_F(Pins, ConnectingTheLastFreeInputAddsOneUpToSixteen) {
    AddSource(VideoType(0));
    ASSERT_EQ(m_mux->GetPinCount(), 3);
    EXPECT_EQ(PinName(m_mux->GetPin(1)), u"Input 02");
    EXPECT_EQ(PinName(m_mux->GetPin(2)), u"Output 01");
    EXPECT_EQ(Direction(m_mux->GetPin(2)), PINDIR_OUTPUT);

    for (int i = 1; i < 16; ++i) AddSource(AudioType(16000));
    EXPECT_EQ(m_mux->GetPinCount(), 17);
    EXPECT_EQ(PinName(m_mux->GetPin(15)), u"Input 16");
    EXPECT_EQ(PinName(m_mux->GetPin(16)), u"Output 01");
}

// After the reconnect, Input 02 is still free, so no pin is added.
TEST_F(Pins, ReconnectingAnInputAddsNoneWhileAnotherIsFree) {
    SourceFilter* pFirst = AddSource(VideoType(0));
    ASSERT_EQ(m_mux->GetPinCount(), 3);
    DisconnectPins(pFirst->Pin(), MuxPin(0));
    ASSERT_EQ(ConnectPins(pFirst->Pin(), MuxPin(0)), S_OK);
    EXPECT_EQ(m_mux->GetPinCount(), 3);
}

// Only audio with kQX or the refused subtype gets S_FALSE. The same kQX subtype under the video
// major type is accepted.
TEST_F(Pins, InputsTakeEveryTypeButTwoAudioSubtypes) {
    const GUID kQX = {0x00005851, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    struct {
        CMediaType mt;
        HRESULT expected;
    } cases[] = {
        {TypeWithoutFormat(MEDIATYPE_Audio, kQX), S_FALSE},
        {TypeWithoutFormat(MEDIATYPE_Audio, MEDIASUBTYPE_NetMuxRefused), S_FALSE},
        {TypeWithoutFormat(MEDIATYPE_Video, kQX), S_OK},
        {AudioType(16000), S_OK},
        {TypeWithoutFormat(MEDIATYPE_Stream, MEDIASUBTYPE_NetMuxStream), S_OK},
    };
    for (const auto& c : cases) EXPECT_EQ(MuxPin(0)->QueryAccept(&c.mt), c.expected);
}

// The major type and the subtype must both match. The output proposes one type with no format
// block, and an input proposes none, so its enumerator returns S_FALSE with nothing fetched.
TEST_F(Pins, TheOutputTakesAndProposesOnlyTheStreamType) {
    const CMediaType stream = TypeWithoutFormat(MEDIATYPE_Stream, MEDIASUBTYPE_NetMuxStream);
    const CMediaType otherStream = TypeWithoutFormat(MEDIATYPE_Stream, MEDIASUBTYPE_Avi);
    const CMediaType video = TypeWithoutFormat(MEDIATYPE_Video, MEDIASUBTYPE_NetMuxStream);
    EXPECT_EQ(MuxOutput()->QueryAccept(&stream), S_OK);
    EXPECT_EQ(MuxOutput()->QueryAccept(&otherStream), S_FALSE);
    EXPECT_EQ(MuxOutput()->QueryAccept(&video), S_FALSE);

    CMediaType mt;
    ASSERT_EQ(m_mux->GetOutputPin()->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_NetMuxStream);
    EXPECT_EQ(mt.cbFormat, 0u);
    EXPECT_EQ(m_mux->GetOutputPin()->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
    IEnumMediaTypes* pEnum = nullptr;
    ASSERT_EQ(MuxPin(0)->EnumMediaTypes(&pEnum), S_OK);
    AM_MEDIA_TYPE* pType = nullptr;
    ULONG cFetched = 0;
    EXPECT_EQ(pEnum->Next(1, &pType, &cFetched), S_FALSE);
    EXPECT_EQ(cFetched, 0u);
    pEnum->Release();
}

// Inputs 0 and 1 stay connected, input 2 is disconnected and a source goes to input 3. The header
// then reports 3 streams, and descriptors 0, 1 and 2 map to pins 0, 1 and 3.
TEST_F(Pins, ConnectedInputsAreNumberedInPinOrderSkippingTheOthers) {
    AddSource(VideoType(0), 0);
    AddSource(AudioType(16000), 1);
    SourceFilter* pThird = AddSource(VideoType(0, MEDIASUBTYPE_MJPG), 2);
    ASSERT_EQ(m_mux->GetPinCount(), 5);
    DisconnectPins(pThird->Pin(), MuxPin(2));
    // Dropping the disconnected source keeps the delivery loop to connected inputs only.
    m_sources.pop_back();
    SourceFilter* pFourth = AddSource(AudioType(8000, MEDIASUBTYPE_MP3), 3);
    (void)pFourth;
    AddSink();
    ASSERT_EQ(Pause(), S_OK);

    for (size_t i = 0; i < m_sources.size(); ++i) {
        ASSERT_EQ(m_sources[i].ref->get()->Deliver(Timed(10, 0, 10, true)), S_OK);
    }
    // The first sample packet comes after the header and the three descriptors, hence at least
    // four packets.
    ASSERT_TRUE(WaitForSamplePackets(1));
    std::vector<streamreader::Packet> packets = Packets();
    ASSERT_GE(packets.size(), 4u);
    streamreader::StreamHeader header;
    ASSERT_TRUE(streamreader::ReadStreamHeader(packets[0], &header));
    EXPECT_EQ(header.streamCount, 3);
    const GUID subtypes[] = {MEDIASUBTYPE_H264, MEDIASUBTYPE_PCM, MEDIASUBTYPE_MP3};
    for (int i = 0; i < 3; ++i) {
        streamreader::StreamDescriptor d;
        ASSERT_TRUE(streamreader::ReadStreamDescriptor(packets[1 + i], &d)) << i;
        EXPECT_EQ(d.streamIndex, i);
        EXPECT_EQ(d.subtype, subtypes[i]);
    }
}

// The seeking pass-through: without an upstream that seeks, the position is
// the start of the last sample of input 0 (unconverted), and nothing before
// one or after a Stop.
TEST_F(Pins, ThePositionFollowsTheSamplesOfInputZero) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    AddSink();
    IMediaSeeking* pSeeking = nullptr;
    ASSERT_EQ(m_mux->GetInner()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking)), S_OK);
    LONGLONG position = -1;
    // Before Pause, no position is reported.
    EXPECT_EQ(pSeeking->GetCurrentPosition(&position), E_NOTIMPL);

    ASSERT_EQ(Pause(), S_OK);
    // The position is the sample's start, 12345, not its stop, 12400.
    ASSERT_EQ(pVideo->Deliver(Timed(10, 12345, 12400, true)), S_OK);
    ASSERT_EQ(pSeeking->GetCurrentPosition(&position), S_OK);
    EXPECT_EQ(position, 12345);
    // An untimed sample registers nothing.
    ASSERT_EQ(pVideo->Deliver(Untimed(10)), S_OK);
    ASSERT_EQ(pSeeking->GetCurrentPosition(&position), S_OK);
    EXPECT_EQ(position, 12345);

    // After Stop, the position is unavailable again.
    Stop();
    EXPECT_EQ(pSeeking->GetCurrentPosition(&position), E_NOTIMPL);
    pSeeking->Release();
}

}  // namespace
}  // namespace muxtest
