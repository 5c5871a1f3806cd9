// When the stream header group repeats: before a sync point 5 seconds or
// more after (or earlier than) the last group, and before the first sync
// point after the sink reports a newly accepted client.
#include "tests/netmux/muxfixture.h"

namespace muxtest {
namespace {

struct Step {
    bool sync;
    REFERENCE_TIME start;
    LONG connectionID;  // what the sink reports from this step on
    bool group;         // a header group comes before this sample
};

struct RepeatCase {
    const char* name;
    bool netSnk;
    std::vector<Step> steps;
};

class HeaderRepetition : public MuxFixture, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(HeaderRepetition, GroupsComeExactlyWhereDue) {
    const RepeatCase& c = GetParam();
    SourceFilter* pVideo = AddSource(VideoType(0));
    AddSink(c.netSnk);
    if (!c.steps.empty()) m_sink->m_lastConnectionID = c.steps[0].connectionID;
    ASSERT_EQ(Pause(), S_OK);

    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        m_sink->m_lastConnectionID = s.connectionID;
        ASSERT_EQ(pVideo->Deliver(Timed(10, s.start, s.start + 1, s.sync, (BYTE)i)), S_OK);
        // One at a time, so that the sink's identifier changes between
        // samples exactly as the steps say.
        ASSERT_TRUE(WaitForSamplePackets(i + 1)) << "step " << i;
    }

    std::vector<streamreader::Packet> packets = Packets();
    size_t p = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        bool group = p < packets.size() && packets[p].type == kStreamHeader;
        EXPECT_EQ(group, s.group) << "before step " << i;
        if (group) {
            streamreader::StreamHeader header;
            ASSERT_TRUE(streamreader::ReadStreamHeader(packets[p], &header));
            EXPECT_EQ(header.baseTime, s.start) << "step " << i;
            p += 2;  // the header and the one descriptor
        }
        ASSERT_LT(p, packets.size());
        streamreader::Sample sample;
        ASSERT_TRUE(streamreader::ReadSample(packets[p], &sample)) << "step " << i;
        EXPECT_EQ(sample.start, s.start);
        ++p;
    }
    EXPECT_EQ(p, packets.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderRepetition,
                         ::testing::Values(RepeatCase{"FiveSecondsOfStreamTime",
                                                      false,
                                                      {{true, 0, 0, true},
                                                       {true, 49999999, 0, false},
                                                       {true, 50000000, 0, true},
                                                       {false, 200000000, 0, false},
                                                       {true, 50000001, 0, false},
                                                       {true, 49999999, 0, true}}},
                                           RepeatCase{"NewClientAtTheNextSyncPoint",
                                                      true,
                                                      {{true, 0, 0, true},
                                                       {true, 10, 0, false},
                                                       {false, 20, 5, false},
                                                       {true, 30, 5, true},
                                                       {true, 40, 5, false},
                                                       {true, 50, 6, true}}},
                                           RepeatCase{"AClientBeforeTheStartCountsOnce",
                                                      true,
                                                      {{true, 0, 7, true}, {true, 10, 7, true}, {true, 20, 7, false}}},
                                           RepeatCase{
                                               "NoSinkInterfaceNoClientGroups",
                                               false,
                                               {{true, 0, 0, true}, {true, 10, 5, false}, {true, 20, 9, false}}}),
                         [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace muxtest
