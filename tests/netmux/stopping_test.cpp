// Stopping while upstream threads deliver and the worker writes: nothing is
// used after Stop has released it (the sanitizer run watches), no thread is
// left waiting, and the next run starts a clean stream.
#include <thread>

#include "tests/netmux/muxfixture.h"

namespace muxtest {
namespace {

using Stopping = MuxFixture;

TEST_F(Stopping, StopWhileSamplesFlowLeavesACleanFilter) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    SourceFilter* pAudio = AddSource(AudioType(16000));
    AddSink();
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(Pause(), S_OK);
        std::thread producer([&] {
            // Video samples span several output samples, so that a Stop can
            // come while a packet is half written.
            for (int i = 0; i < 2000; ++i) {
                const REFERENCE_TIME t = i * 20000LL;
                if (FAILED(pVideo->Deliver(Timed(20000, t, t + 20000, i % 10 == 0, (BYTE)i)))) break;
                if (FAILED(pAudio->Deliver(Timed(300, t, t + 20000, true, (BYTE)i)))) break;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(run % 5));
        Stop();
        producer.join();
    }
    m_sink->Clear();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(100, 0, 10, true)), S_OK);
    ASSERT_EQ(pAudio->Deliver(Timed(10, 0, 10)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(1));
    std::vector<streamreader::Packet> packets = Packets();
    ASSERT_GE(packets.size(), 4u);
    EXPECT_EQ(packets[0].type, kStreamHeader);
    EXPECT_EQ(packets[0].offset, 0u);
}

}  // namespace
}  // namespace muxtest
