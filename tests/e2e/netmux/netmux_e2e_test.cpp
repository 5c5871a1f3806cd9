// The multiplexer as a sending application meets it: the components of the
// build registered into this program's fresh prefix with vorn-regsvr, an MP4
// file written by ffmpeg, and a graph run by vorn-graph in a child process
// that multiplexes the file's H.264 video and AAC audio into a stream file.
// The stream file is read back with the test's own reader (written from the
// packet layout, sharing nothing with the writer) and checked frame by frame
// against what ffprobe lists for the MP4.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/netmux/streamreader.h"
#include "tests/support/testsupport.h"
#include "uuids.h"
#include "interfaces/vornids.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vorn::test::ChildResult;
using vorn::test::RunChild;

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ChildResult Graph(std::vector<std::string> args, unsigned seconds = 60) {
    args.insert(args.begin(), {VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "--seconds", std::to_string(seconds)});
    return RunChild(args, 120);
}

std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, sep);) fields.push_back(f);
    return fields;
}

// av_rescale_q into 100-ns units: to nearest, halfway away from zero.
int64_t ToUnits(int64_t ts, int64_t num, int64_t den) {
    __int128 n = (__int128)ts * num * 10000000;
    __int128 q = n >= 0 ? (n + den / 2) / den : -((-n + den / 2) / den);
    return (int64_t)q;
}

// One frame of the MP4 as ffprobe lists it, in file order.
struct Frame {
    int stream;
    int64_t pts;
    int64_t duration;
    size_t size;
    bool key;
};

struct Probe {
    int videoIndex = -1, audioIndex = -1;
    int64_t num[2] = {0, 0}, den[2] = {1, 1};
    int64_t start[2] = {0, 0};
    std::vector<Frame> frames[2];  // [0] video, [1] audio
    int64_t origin = 0;
    int64_t Units(int kind, int64_t ts) const { return ToUnits(ts, num[kind], den[kind]); }
};

Probe ProbeFile(const std::string& mp4) {
    Probe probe;
    ChildResult streams = RunChild({VORN_FFPROBE, "-v", "error", "-show_entries",
                                    "stream=index,codec_type,time_base,start_pts", "-of", "csv=p=0", mp4});
    EXPECT_EQ(streams.exitCode, 0) << streams.errors;
    std::istringstream lines(streams.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f = Split(line, ',');
        if (f.size() < 4) continue;
        const int kind = f[1] == "video" ? 0 : f[1] == "audio" ? 1 : -1;
        if (kind < 0) continue;
        (kind == 0 ? probe.videoIndex : probe.audioIndex) = std::stoi(f[0]);
        std::vector<std::string> tb = Split(f[2], '/');
        probe.num[kind] = std::stoll(tb.at(0));
        probe.den[kind] = std::stoll(tb.at(1));
        probe.start[kind] = std::stoll(f[3]);
    }
    // The source counts time from the earliest stream start.
    probe.origin = std::min(probe.Units(0, probe.start[0]), probe.Units(1, probe.start[1]));

    ChildResult packets = RunChild({VORN_FFPROBE, "-v", "error", "-show_entries",
                                    "packet=stream_index,pts,duration,size,flags", "-of", "csv=p=0", mp4});
    EXPECT_EQ(packets.exitCode, 0) << packets.errors;
    std::istringstream plines(packets.output);
    for (std::string line; std::getline(plines, line);) {
        std::vector<std::string> f = Split(line, ',');
        if (f.size() < 5) continue;
        Frame frame;
        frame.stream = std::stoi(f[0]);
        frame.pts = std::stoll(f[1]);
        frame.duration = std::stoll(f[2]);
        frame.size = std::stoul(f[3]);
        frame.key = f[4].find('K') != std::string::npos;
        const int kind = frame.stream == probe.videoIndex ? 0 : frame.stream == probe.audioIndex ? 1 : -1;
        if (kind >= 0) probe.frames[kind].push_back(frame);
    }
    return probe;
}

class NetMuxE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const ChildResult r = RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), VORN_DSHOW_RUNTIME,
                                        VORN_GRAPH_COMPONENT, VORN_MEDIA_SOURCE, VORN_NETMUX_COMPONENT});
        ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    }

    void MakeMp4(const std::string& mp4, int seconds) {
        const ChildResult made = RunChild({VORN_FFMPEG, "-loglevel",
                                           "error",     "-y",
                                           "-f",        "lavfi",
                                           "-i",        "testsrc=size=320x240:rate=25",
                                           "-f",        "lavfi",
                                           "-i",        "sine=frequency=440:sample_rate=48000",
                                           "-t",        std::to_string(seconds),
                                           "-c:v",      "libx264",
                                           "-g",        "25",
                                           "-pix_fmt",  "yuv420p",
                                           "-c:a",      "aac",
                                           mp4},
                                          120);
        ASSERT_EQ(made.exitCode, 0) << made.errors;
    }

    vorn::test::TempDir m_dir;
};

TEST_F(NetMuxE2E, EveryFrameOfTheMp4BecomesAValidSamplePacketWithItsTime) {
    const std::string mp4 = m_dir / "in.mp4";
    const std::string zks = m_dir / "out.zks";
    MakeMp4(mp4, 6);
    if (HasFatalFailure()) return;
    const ChildResult muxed = Graph({"Media File Source", "location=" + mp4, "!", "VORN Network Multiplexer (2.0)", "!",
                                     "File writer", "location=" + zks});
    ASSERT_EQ(muxed.exitCode, 0) << muxed.output << muxed.errors;

    const Probe probe = ProbeFile(mp4);
    ASSERT_GT(probe.frames[0].size(), 100u);
    ASSERT_GT(probe.frames[1].size(), 100u);

    std::vector<streamreader::Packet> packets;
    std::string error;
    ASSERT_TRUE(streamreader::Parse(ReadFile(zks), &packets, &error)) << error;
    ASSERT_GT(packets.size(), 3u);
    for (size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(packets[i].sequence, (uint8_t)i) << "packet " << i;

    // The header group first: one descriptor per stream with its type.
    streamreader::StreamHeader header;
    ASSERT_EQ(packets[0].type, 0);
    ASSERT_TRUE(streamreader::ReadStreamHeader(packets[0], &header));
    EXPECT_EQ(header.streamCount, 2);
    EXPECT_EQ(header.reserved1, 1);
    int streamOf[2] = {-1, -1};  // stream index of video, audio
    for (int i = 0; i < 2; ++i) {
        streamreader::StreamDescriptor d;
        ASSERT_EQ(packets[1 + i].type, 1);
        ASSERT_TRUE(streamreader::ReadStreamDescriptor(packets[1 + i], &d));
        EXPECT_EQ(d.streamIndex, i);
        if (d.majortype == MEDIATYPE_Video) {
            streamOf[0] = d.streamIndex;
            EXPECT_EQ(d.subtype, MEDIASUBTYPE_H264);
            EXPECT_EQ(d.formattype, FORMAT_VideoInfo);
            // The parameter sets travel in the descriptor after the
            // 88-byte VIDEOINFOHEADER, with biSize raised by their length.
            ASSERT_GT(d.format.size(), 88u + 8);
            const uint32_t biSize = d.format[48] | (d.format[49] << 8) | (d.format[50] << 16) | (d.format[51] << 24);
            EXPECT_EQ(biSize, 40 + d.format.size() - 88);
            EXPECT_EQ(Bytes(d.format.begin() + 88, d.format.begin() + 92), (Bytes{0, 0, 1, 0x67}));
        } else {
            streamOf[1] = d.streamIndex;
            EXPECT_EQ(d.majortype, MEDIATYPE_Audio);
            EXPECT_EQ(d.subtype, MEDIASUBTYPE_RAW_AAC1);
            EXPECT_EQ(d.formattype, FORMAT_WaveFormatEx);
        }
    }
    ASSERT_NE(streamOf[0], -1);
    ASSERT_NE(streamOf[1], -1);
    EXPECT_EQ(packets.back().type, 3);

    // Every frame, in each stream's own order, with the source's times.
    std::vector<streamreader::Sample> got[2];
    int headerGroups = 0;
    for (const streamreader::Packet& p : packets) {
        streamreader::Sample s;
        if (p.type == 0) headerGroups++;
        if (p.type != 2) continue;
        ASSERT_TRUE(streamreader::ReadSample(p, &s));
        got[s.streamIndex == streamOf[0] ? 0 : 1].push_back(s);
    }
    // Six seconds of stream: the group repeats at a sync point after five.
    EXPECT_GE(headerGroups, 2);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "video" : "audio");
        const std::vector<Frame>& want = probe.frames[kind];
        ASSERT_EQ(got[kind].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const streamreader::Sample& s = got[kind][i];
            const int64_t start = probe.Units(kind, want[i].pts) - probe.origin;
            const int64_t stop = probe.Units(kind, want[i].pts + want[i].duration) - probe.origin;
            EXPECT_EQ(s.start, start);
            EXPECT_EQ(s.duration, stop - start);
            EXPECT_EQ(s.flags & 0x18, 0x18);
            if (kind == 1) {
                EXPECT_EQ(s.data.size(), want[i].size);
                EXPECT_EQ(s.flags & 0x04, 0x04);
            } else {
                // Annex B: start codes in place of the length prefixes, and
                // the parameter sets in front of key frames.
                EXPECT_GE(s.data.size(), want[i].size);
                EXPECT_EQ((s.flags & 0x04) != 0, want[i].key);
            }
        }
    }
}

// Pacing on the real system clock: a limit far below the file's rate keeps
// the worker waiting; the graph's stop after two seconds must end the wait
// at once rather than after the pacing interval, and must not let what is
// still queued out unpaced on its way.
TEST_F(NetMuxE2E, StopEndsAPacingWaitOnTheSystemClock) {
    const std::string mp4 = m_dir / "in.mp4";
    MakeMp4(mp4, 4);
    if (HasFatalFailure()) return;
    const ChildResult whole = Graph({"Media File Source", "location=" + mp4, "!", "VORN Network Multiplexer (2.0)", "!",
                                     "File writer", "location=" + (m_dir / "whole.zks")});
    ASSERT_EQ(whole.exitCode, 0) << whole.output << whole.errors;

    const auto before = std::chrono::steady_clock::now();
    const ChildResult paced = Graph({"Media File Source", "location=" + mp4, "!", "VORN Network Multiplexer (2.0)",
                                     "BitRateLimit=8000", "!", "File writer", "location=" + (m_dir / "paced.zks")},
                                    2);
    const auto elapsed = std::chrono::steady_clock::now() - before;
    ASSERT_EQ(paced.exitCode, 0) << paced.output << paced.errors;
    EXPECT_LT(elapsed, std::chrono::seconds(30));

    // At 1000 bytes a second for about two seconds the file holds a small
    // part of the stream, in whole valid packets.
    const Bytes file = ReadFile(m_dir / "paced.zks");
    std::vector<streamreader::Packet> packets;
    std::string error;
    EXPECT_TRUE(streamreader::Parse(file, &packets, &error)) << error;
    EXPECT_FALSE(packets.empty());
    EXPECT_LT(file.size(), ReadFile(m_dir / "whole.zks").size() / 2);
}

}  // namespace
