// The multiplexer's trace lines, in a program whose trace flags send them to
// the debugger output (stderr with VORN_DEBUG_OUTPUT set).
#include <cstdlib>
#include <string>

#include "tests/netmux/muxfixture.h"
#include "interfaces/netpacket.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_ON | TRACE_DEBUGGER;

namespace muxtest {
namespace {

class Trace : public MuxFixture {
protected:
    void SetUp() override {
        setenv("VORN_DEBUG_OUTPUT", "1", 1);
        MuxFixture::SetUp();
    }
    void TearDown() override {
        MuxFixture::TearDown();
        unsetenv("VORN_DEBUG_OUTPUT");
    }
};

TEST_F(Trace, PruningNamesWhatItDropped) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    SourceFilter* pAudio = AddSource(AudioType(16000));
    AddSink(true);
    ASSERT_EQ(m_mux->put_LiveSource(VARIANT_TRUE), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    const bool syncs[] = {true, false, true};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pVideo->Deliver(Timed(1000, i * 1000000LL, i * 1000000LL + 1000000, syncs[i])), S_OK);
    }
    m_sink->m_fastestQueueDuration = 1e12;
    testing::internal::CaptureStderr();
    ASSERT_EQ(pAudio->Deliver(Timed(10, 5000000, 5000010)), S_OK);
    std::string out = testing::internal::GetCapturedStderr();
    // 300 ms and 3000 bytes queued before the drop: 80 kbit/s.
    EXPECT_NE(out.find("\r\nNETMUX::PruneQueue(300ms, 3000 bytes, bitrate=80kbps)"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nNetMux::ShouldPrune (queued duration: 1000000000000.000000, max queue: "
                       "50000000.000000, should prune: YES)"),
              std::string::npos)
        << out;
}

TEST_F(Trace, AnOversizedSampleIsDroppedWithALine) {
    const size_t cbTooLong = NetPacketMaxPayload - 18 + 1;
    SourceFilter* pVideo = AddSource(VideoType(0), 0, (LONG)cbTooLong);
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pVideo->Deliver(Timed(cbTooLong, 0, 10, true)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(20, 10, 20, true)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(1));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("\r\nCNetMux::WriteSample: sample of 16777199 bytes on input 0 exceeds the largest packet, "
                       "dropped"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace muxtest
