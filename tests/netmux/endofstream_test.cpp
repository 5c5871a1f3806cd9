// The end of the stream: a stored source drains what is queued, a live one
// discards it; either way the sink gets its end of stream once every
// connected input has ended.
#include "tests/netmux/muxfixture.h"

namespace muxtest {
namespace {

class EndOfStream : public MuxFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(EndOfStream, DrainsAStoredStreamAndDiscardsALiveOne) {
    const bool live = GetParam();
    SourceFilter* pVideo = AddSource(VideoType(0));
    SourceFilter* pAudio = AddSource(AudioType(16000));
    AddSink();
    ASSERT_EQ(m_mux->put_LiveSource(live ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(10, 0, 100, true)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(10, 100, 200)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(10, 200, 300)), S_OK);
    ASSERT_EQ(pAudio->Deliver(Timed(10, 50, 150)), S_OK);
    // Video 0 and audio 50 go out; the audio queue is then empty and holds
    // back video 100 and 200.
    ASSERT_TRUE(WaitForSamplePackets(2));

    // One input ending changes nothing.
    ASSERT_EQ(pAudio->DeliverEndOfStream(), S_OK);
    EXPECT_EQ(m_sink->EndOfStreamCount(), 0);
    // A sample after the end is accepted and dropped; a second end is
    // ignored.
    EXPECT_EQ(pAudio->Deliver(Timed(10, 60, 70)), S_OK);
    EXPECT_EQ(pAudio->DeliverEndOfStream(), S_OK);
    EXPECT_EQ(m_sink->EndOfStreamCount(), 0);

    ASSERT_EQ(pVideo->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(m_sink->WaitForEndOfStream());
    std::vector<streamreader::Sample> samples = SamplePackets();
    std::vector<REFERENCE_TIME> starts;
    for (const auto& s : samples) starts.push_back(s.start);
    if (live) {
        EXPECT_EQ(starts, (std::vector<REFERENCE_TIME>{0, 50}));
    } else {
        EXPECT_EQ(starts, (std::vector<REFERENCE_TIME>{0, 50, 100, 200}));
    }
    std::vector<streamreader::Packet> packets = Packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().type, kEndOfStream);
    EXPECT_EQ(CountType(packets, kEndOfStream), 1u);
    EXPECT_EQ(m_sink->EndOfStreamCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sources, EndOfStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Live") : std::string("Stored");
                         });

TEST_F(MuxFixture, AnEndBeforeAnySampleWritesNoEndPacket) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(m_sink->WaitForEndOfStream());
    EXPECT_EQ(m_sink->ByteCount(), 0);
}

TEST_F(MuxFixture, AnEndWhileStoppedIsRefused) {
    AddSource(VideoType(0));
    EXPECT_EQ(MuxPin(0)->EndOfStream(), VFW_E_WRONG_STATE);
}

}  // namespace
}  // namespace muxtest
