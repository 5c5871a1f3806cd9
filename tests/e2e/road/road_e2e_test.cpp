// The live road as a user runs it, in separate processes on 127.0.0.1: one
// vorn-graph serves a clip through the Media File Source (at live pace), the
// multiplexer and the network sink; readers are vorn-graph rendering the
// zksf:// address (live network reader, demultiplexer, dump) or
// vorn-road-client, which checks the packet stream from its layout alone.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/childpeer.h"
#include "tests/netcon/hostsocket.h"
#include "tests/support/childprocess.h"
#include "tests/support/testsupport.h"
#include "tests/support/graphdump.h"

namespace {

using vorn::test::ChildPeer;
using vorn::test::ChildResult;
using vorn::test::RunChild;
using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using vorn::test::DumpLine;
using vorn::test::DumpLines;

std::vector<DumpLine> OfPin(const std::vector<DumpLine>& lines, const std::string& pin) {
    std::vector<DumpLine> out;
    for (const DumpLine& d : lines) {
        if (d.pin == pin) out.push_back(d);
    }
    return out;
}

// A "key=value" field of a vorn-road-client line.
long long Field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + key.size() + 2));
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// Counts of a process from /proc: open descriptors, threads, resident KiB.
struct ProcessCounts {
    int descriptors = 0;
    int threads = 0;
    long rssKiB = 0;
};

ProcessCounts CountsOf(pid_t pid) {
    ProcessCounts c;
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++c.descriptors;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) c.threads = std::stoi(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) c.rssKiB = std::stol(line.substr(6));
    }
    return c;
}

class Road : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const ChildResult r = RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), "--all"});
        ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    }

    // A clip of `seconds` from ffmpeg: a 320x240 test pattern at 25 frames
    // per second with one key frame a second, and a 440 Hz tone.
    std::string MakeClip(int seconds) {
        const std::string mp4 = m_dir / ("clip" + std::to_string(seconds) + ".mp4");
        const ChildResult made = RunChild({VORN_FFMPEG, "-loglevel",
                                           "error",     "-y",
                                           "-f",        "lavfi",
                                           "-i",        "testsrc=size=320x240:rate=25",
                                           "-f",        "lavfi",
                                           "-i",        "sine=frequency=440:sample_rate=48000",
                                           "-t",        std::to_string(seconds),
                                           "-c:v",      "libx264",
                                           "-preset",   "veryfast",
                                           "-g",        "25",
                                           "-pix_fmt",  "yuv420p",
                                           "-c:a",      "aac",
                                           mp4},
                                          120);
        EXPECT_EQ(made.exitCode, 0) << made.errors;
        return mp4;
    }

    std::vector<std::string> Graph(std::vector<std::string> args) {
        args.insert(args.begin(), {VORN_GRAPH, "--prefix", vorn::test::TestPrefix()});
        return args;
    }

    // Starts the sending graph on `port` and waits until it listens.
    // sinkSettings: Name=value settings of the sink.
    void Serve(ChildPeer* pSender, const std::string& clip, int port,
               const std::vector<std::string>& sinkSettings = {}) {
        std::vector<std::string> args = {"Media File Source",
                                         "location=" + clip,
                                         "Live=1",
                                         "!",
                                         "VORN Network Multiplexer (2.0)",
                                         "!",
                                         "VORN Network Sink (2.0)",
                                         "location=zksf://127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), sinkSettings.begin(), sinkSettings.end());
        ASSERT_TRUE(pSender->StartToFile(Graph(args), m_dir / "sender.out"));
        ASSERT_TRUE(netcontest::WaitForLoopbackListener((uint16_t)port, 20000)) << "the sink never listened";
    }

    std::string ZksfUrl(int port) { return "zksf://127.0.0.1:" + std::to_string(port); }

    vorn::test::TempDir m_dir;
};

// Checks one reader's dump against the source's: each output pin carries a
// run of consecutive source samples with their bytes and flags, all shifted
// by one base time; the video run starts at a key frame.
void ExpectRunsOfTheSource(const std::vector<DumpLine>& source, const std::vector<DumpLine>& reader,
                           size_t minimumVideo) {
    long long shift = 0;
    bool haveShift = false;
    for (const auto& [sourcePin, readerPin] : {std::pair<std::string, std::string>{"Video", "Output 01"},
                                               std::pair<std::string, std::string>{"Audio", "Output 02"}}) {
        SCOPED_TRACE(readerPin);
        const std::vector<DumpLine> want = OfPin(source, sourcePin);
        std::vector<DumpLine> got = OfPin(reader, readerPin);
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got.back().eos) << "the reader's pull ended without end of stream";
        if (got.back().eos) got.pop_back();
        if (sourcePin == "Video") {
            ASSERT_GE(got.size(), minimumVideo);
            EXPECT_EQ(got.front().fields.at("sync"), "1") << "video starts at a key frame";
        }
        ASSERT_FALSE(got.empty());
        size_t j = 0;
        while (j < want.size() && (want[j].eos || want[j].fields.at("crc") != got[0].fields.at("crc") ||
                                   want[j].fields.at("len") != got[0].fields.at("len")))
            ++j;
        ASSERT_LT(j, want.size()) << "the first sample is not one of the source's";
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("sample " + std::to_string(i));
            ASSERT_LT(j + i, want.size());
            ASSERT_FALSE(want[j + i].eos);
            for (const char* f : {"len", "crc", "sync"}) ASSERT_EQ(got[i].fields.at(f), want[j + i].fields.at(f)) << f;
            const long long s = std::stoll(got[i].fields.at("start")) - std::stoll(want[j + i].fields.at("start"));
            if (!haveShift) {
                shift = s;
                haveShift = true;
            }
            ASSERT_EQ(s, shift) << "every sample keeps its time less one base time";
        }
    }
}

TEST_F(Road, ReadersGetEverySampleInOrderAndEndWhenTheSenderStops) {
    const std::string clip = MakeClip(14);
    if (HasFatalFailure()) return;
    const ChildResult source = RunChild(Graph({"Media File Source", "location=" + clip, "!", "dump"}), 120);
    ASSERT_EQ(source.exitCode, 0) << source.errors;

    const int port = netcontest::FreeLoopbackPort();
    ChildPeer sender;
    Serve(&sender, clip, port);
    if (HasFatalFailure()) return;

    ChildPeer first, second;
    ASSERT_TRUE(first.StartToFile(Graph({"render", ZksfUrl(port), "--dump"}), m_dir / "first.out"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(second.StartToFile(Graph({"render", ZksfUrl(port), "--dump"}), m_dir / "second.out"));
    std::this_thread::sleep_for(std::chrono::seconds(5));

    sender.Signal(SIGTERM);
    ASSERT_EQ(sender.Wait(15000), 0) << ReadText(m_dir / "sender.out");
    const Clock::time_point stopped = Clock::now();
    EXPECT_EQ(first.Wait(15000), 0);
    EXPECT_EQ(second.Wait(15000), 0);
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5)) << "the readers' pulls did not end promptly";

    const std::vector<DumpLine> want = DumpLines(source.output);
    {
        SCOPED_TRACE("first reader");
        // About 7 s of stream less the wait for the first header group.
        ExpectRunsOfTheSource(want, DumpLines(ReadText(m_dir / "first.out")), 100);
    }
    {
        SCOPED_TRACE("second reader");
        ExpectRunsOfTheSource(want, DumpLines(ReadText(m_dir / "second.out")), 50);
    }
}

// The same road with the stream AES-encrypted by the multiplexer: the
// reader, given the key text, gets every sample with its bytes.
TEST_F(Road, AnEncryptedStreamPlaysLiveWithItsKey) {
    const std::string clip = MakeClip(12);
    if (HasFatalFailure()) return;
    const ChildResult source = RunChild(Graph({"Media File Source", "location=" + clip, "!", "dump"}), 120);
    ASSERT_EQ(source.exitCode, 0) << source.errors;
    {
        std::ofstream key(m_dir / "key.txt");
        key << "road key text\n";
    }
    const int port = netcontest::FreeLoopbackPort();
    ChildPeer sender;
    ASSERT_TRUE(
        sender.StartToFile(Graph({"Media File Source", "location=" + clip, "Live=1", "!",
                                  "VORN Network Multiplexer (2.0)", "UseEncryption=2", "EncryptionKey=road key text",
                                  "!", "VORN Network Sink (2.0)", "location=" + ZksfUrl(port)}),
                           m_dir / "sender.out"));
    ASSERT_TRUE(netcontest::WaitForLoopbackListener((uint16_t)port, 20000)) << "the sink never listened";

    ChildPeer reader;
    ASSERT_TRUE(reader.StartToFile(Graph({"--key-file", m_dir / "key.txt", "render", ZksfUrl(port), "--dump"}),
                                   m_dir / "reader.out"));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    sender.Signal(SIGTERM);
    ASSERT_EQ(sender.Wait(15000), 0) << ReadText(m_dir / "sender.out");
    EXPECT_EQ(reader.Wait(15000), 0);
    ExpectRunsOfTheSource(DumpLines(source.output), DumpLines(ReadText(m_dir / "reader.out")), 75);
}

// A sink that asks for a logon and encrypts: a reader with the right user
// and password gets every sample with its bytes through the RC4 layer; one
// with a wrong password ends at once with an error, not a hang.
TEST_F(Road, ALoggedOnReaderGetsTheEncryptedStreamAndAWrongPasswordIsRefused) {
    const std::string clip = MakeClip(10);
    if (HasFatalFailure()) return;
    const ChildResult source = RunChild(Graph({"Media File Source", "location=" + clip, "!", "dump"}), 120);
    ASSERT_EQ(source.exitCode, 0) << source.errors;

    const int port = netcontest::FreeLoopbackPort();
    ChildPeer sender;
    Serve(&sender, clip, port, {"RequireLogin=1", "UseEncryption=1", "AddUser=Viewer:pass word:1"});
    if (HasFatalFailure()) return;

    const Clock::time_point wrongStart = Clock::now();
    const ChildResult wrong =
        RunChild(Graph({"render", ZksfUrl(port), "User=Viewer", "Password=pass word", "--dump"}), 30);
    EXPECT_NE(wrong.exitCode, 0) << wrong.output;
    EXPECT_LT(Clock::now() - wrongStart, std::chrono::seconds(20)) << "a refused logon must not hang";
    EXPECT_EQ(wrong.errors.find("pass word"), std::string::npos) << "the password is never printed";
    EXPECT_EQ(DumpLines(wrong.output).size(), 0u);

    ChildPeer reader;
    ASSERT_TRUE(
        reader.StartToFile(Graph({"Live Network Reader", "location=" + ZksfUrl(port), "User=Viewer",
                                  "Password=pass word:1", "!", "VORN Network Demultiplexer (2.0)", "!", "dump"}),
                           m_dir / "reader.out"));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    sender.Signal(SIGTERM);
    ASSERT_EQ(sender.Wait(15000), 0) << ReadText(m_dir / "sender.out");
    EXPECT_EQ(reader.Wait(15000), 0) << ReadText(m_dir / "reader.out");
    ExpectRunsOfTheSource(DumpLines(source.output), DumpLines(ReadText(m_dir / "reader.out")), 50);
}

// A reader that joins a stream which has been served for 30 s starts at the
// live edge: its first video sample (a key frame; one a second in this clip)
// comes within a GOP and a little of its start, with times near 0 rather
// than 30 s of backlog.
TEST_F(Road, AReaderJoiningLateStartsAtTheLiveEdge) {
    const std::string clip = MakeClip(45);
    if (HasFatalFailure()) return;
    const int port = netcontest::FreeLoopbackPort();
    ChildPeer sender;
    Serve(&sender, clip, port);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(std::chrono::seconds(30));

    ChildPeer reader;
    const std::string out = m_dir / "late.out";
    const Clock::time_point joined = Clock::now();
    ASSERT_TRUE(reader.StartToFile(Graph({"render", ZksfUrl(port), "--dump"}), out));
    std::vector<DumpLine> video;
    while (video.empty() && Clock::now() - joined < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        video = OfPin(DumpLines(ReadText(out)), "Output 01");
    }
    const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - joined).count();
    std::printf("first video sample %.0f ms after the reader started\n", firstMs);
    ASSERT_FALSE(video.empty()) << "no video within 10 s of joining";
    // One GOP (1 s) and 0.1 s, plus the reader's own start-up (a process,
    // its registry and the graph) on a loaded machine.
    EXPECT_LT(firstMs, 1100 + 1500);
    EXPECT_EQ(video.front().fields.at("sync"), "1");
    const long long start = std::stoll(video.front().fields.at("start"));
    EXPECT_GE(start, -2000000);
    EXPECT_LT(start, 20000000) << "the reader started in the backlog, not at the live edge";

    reader.Signal(SIGTERM);
    EXPECT_EQ(reader.Wait(15000), 0);
    sender.Signal(SIGTERM);
    EXPECT_EQ(sender.Wait(15000), 0);
}

// One stream to a hundred clients for a minute, with bad clients beside
// them: one that stops reading, some that send garbage, some that reset the
// connection mid-stream. The good clients get every packet in order; the
// stalled ones are dropped: the sink's 15 s send time-out runs from the
// last byte the kernel took for them, which a slow stream or a loaded
// machine puts well after they connected, so they read again once the sink
// has closed their connections (50 s at most), and then what the sink had
// queued for them ends with the end of the data; the sender's
// memory stays bounded; connect-and-go cycles afterwards leave no
// descriptor or thread.
TEST_F(Road, AHundredClientsForAMinuteBesideBadClients) {
    const std::string clip = MakeClip(90);
    if (HasFatalFailure()) return;
    const int port = netcontest::FreeLoopbackPort();
    ChildPeer sender;
    Serve(&sender, clip, port);
    if (HasFatalFailure()) return;
    const long rssBefore = CountsOf(sender.Pid()).rssKiB;

    const std::string portText = std::to_string(port);
    ChildPeer good, stalled, garbage, aborting;
    ASSERT_TRUE(good.StartToFile({VORN_ROAD_CLIENT, "--port", portText, "--clients", "100", "--seconds", "60"},
                                 m_dir / "good.out"));
    ASSERT_TRUE(stalled.StartToFile({VORN_ROAD_CLIENT, "--port", portText, "--clients", "2", "--seconds", "58",
                                     "--mode", "stall", "--stall", "50", "--until-dropped"},
                                    m_dir / "stalled.out"));
    ASSERT_TRUE(garbage.StartToFile(
        {VORN_ROAD_CLIENT, "--port", portText, "--clients", "5", "--seconds", "20", "--mode", "garbage"},
        m_dir / "garbage.out"));
    ASSERT_TRUE(aborting.StartToFile(
        {VORN_ROAD_CLIENT, "--port", portText, "--clients", "5", "--seconds", "20", "--mode", "abort"},
        m_dir / "abort.out"));

    long peakRss = 0;
    for (int i = 0; i < 62; ++i) {
        peakRss = std::max(peakRss, CountsOf(sender.Pid()).rssKiB);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(good.Wait(30000), 0);
    EXPECT_EQ(stalled.Wait(30000), 0);
    EXPECT_EQ(garbage.Wait(30000), 0);
    EXPECT_EQ(aborting.Wait(30000), 0);

    const std::string goodOut = ReadText(m_dir / "good.out");
    const std::vector<std::string> clients = LinesStartingWith(goodOut, "client ");
    ASSERT_EQ(clients.size(), 100u) << goodOut;
    long long least = -1;
    for (const std::string& line : clients) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Field(line, "seqerrors"), 0);
        EXPECT_EQ(Field(line, "crcerrors"), 0);
        EXPECT_EQ(Field(line, "closed"), 0);
        EXPECT_GT(Field(line, "headers"), 0);
        least = least < 0 ? Field(line, "bytes") : std::min(least, Field(line, "bytes"));
    }
    // At least 40 s of a stream of about 100 kB/s reached every client.
    EXPECT_GT(least, 40 * 20000);

    for (const std::string& line : LinesStartingWith(ReadText(m_dir / "stalled.out"), "client ")) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Field(line, "closed"), 1) << "a client that stops reading is dropped";
    }
    EXPECT_LT(peakRss - rssBefore, 256 * 1024) << "the sender's memory grew without bound";

    // With every client gone, the counts settle; 1000 connect-and-go cycles
    // must leave them where they were.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ProcessCounts before = CountsOf(sender.Pid());
    const ChildResult cycles = RunChild({VORN_ROAD_CLIENT, "--port", portText, "--cycles", "1000"}, 120);
    EXPECT_EQ(cycles.exitCode, 0) << cycles.output;
    // Closed clients leave the list when their next send fails; give the
    // stream a moment to reach them all.
    ProcessCounts after;
    for (int i = 0; i < 150; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after = CountsOf(sender.Pid());
        if (after.descriptors <= before.descriptors && after.threads <= before.threads) break;
    }
    EXPECT_LE(after.descriptors, before.descriptors);
    EXPECT_LE(after.threads, before.threads);

    sender.Signal(SIGTERM);
    EXPECT_EQ(sender.Wait(15000), 0);
}

}  // namespace
