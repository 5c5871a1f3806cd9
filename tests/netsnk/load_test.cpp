// A thousand clients on one machine: all admitted, all served every sample,
// all closed by Stop. Five hundred that never read beside one that does and
// one that joins meanwhile: the readers get the whole stream, paced as it
// is produced, and the silent ones are dropped by their own time-out. The
// figures (admission time, threads, resident memory) are printed, not
// asserted beyond generous bounds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/netsnk/sockfixture.h"

namespace snktest {
namespace {

constexpr int kClients = 1000;

// The address space of this process in bytes (thread stacks are reserved
// there whole).
size_t VirtualBytes() {
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long size = 0;
    const int fields = std::fscanf(file, "%lu", &size);
    std::fclose(file);
    return fields == 1 ? size * (size_t)sysconf(_SC_PAGESIZE) : 0;
}

TEST_F(SinkOnSockets, AThousandClientsAreServedAndClosed) {
    Connect();
    ASSERT_EQ(Pause(), S_OK);
    const size_t rssBefore = netcontest::ResidentBytes();
    const size_t vmBefore = VirtualBytes();
    const int threadsBefore = netcontest::CountThreads();
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
        int fd = HostConnect(m_port);
        ASSERT_GE(fd, 0) << "client " << i;
        fds.push_back(fd);
        m_clients.push_back(fd);
    }
    ASSERT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == kClients; }, 60000))
        << ConnectionCount(m_sink) << " admitted";
    const double admitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    constexpr int kSamples = 20;
    std::vector<BYTE> expected;
    for (int s = 0; s < kSamples; s++) {
        const std::vector<BYTE> sample = Bytes(1500, (BYTE)s);
        expected.insert(expected.end(), sample.begin(), sample.end());
        ASSERT_EQ(Deliver(sample, s * 400000LL, (s + 1) * 400000LL), S_OK);
    }
    std::vector<BYTE> got(expected.size());
    int intact = 0;
    for (int fd : fds) {
        if (HostReadExactly(fd, got.data(), got.size(), 10000) == got.size() && got == expected) intact++;
    }
    EXPECT_EQ(intact, kClients);
    EXPECT_EQ(ConnectionCount(m_sink), kClients) << "nobody was dropped";
    const size_t rssServing = netcontest::ResidentBytes();
    const size_t vmServing = VirtualBytes();
    const int threadsServing = netcontest::CountThreads();

    const auto stopStart = std::chrono::steady_clock::now();
    ASSERT_EQ(m_source->Stop(), S_OK);
    ASSERT_EQ(m_sink->Stop(), S_OK);
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
    EXPECT_LT(stopSeconds, 60.0);
    EXPECT_EQ(ConnectionCount(m_sink), 0);
    int closed = 0;
    for (int fd : fds) {
        BYTE b;
        if (HostReadSome(fd, &b, 1, 10000) == 0) closed++;
    }
    EXPECT_EQ(closed, kClients);
    std::printf(
        "%d clients: admitted in %.2f s, stopped in %.2f s, %d threads, %.1f MiB resident and %.1f MiB of "
        "address space added\n",
        kClients, admitSeconds, stopSeconds, threadsServing - threadsBefore,
        (double)(rssServing - rssBefore) / (1 << 20), (double)(vmServing - vmBefore) / (1 << 20));
}

// The stream of the misbehaving-clients run: 25 samples a second of 20000
// bytes (4 Mbit/s), a key frame every second, and a header group before the
// key frame whenever a client came or went since the last one, as the
// multiplexer sends its headers again for a new client.
constexpr int kSilentClients = 500;
constexpr int kFrames = 300;
constexpr int kKeyInterval = 25;
constexpr auto kFrameTime = std::chrono::milliseconds(40);
constexpr size_t kcbSample = 20000;
enum SampleKind : BYTE { kDelta = 0, kKey = 1, kHeader = 2 };

// Sequence number (LE32) and kind, then bytes that follow from both.
std::vector<BYTE> StreamSample(uint32_t seq, SampleKind kind) {
    std::vector<BYTE> b(kcbSample);
    std::memcpy(b.data(), &seq, 4);
    b[4] = kind;
    for (size_t i = 5; i < b.size(); i++) b[i] = (BYTE)(seq * 31 + i);
    return b;
}

// One reading client: what arrived, sample by sample.
struct StreamReader {
    int fd = -1;
    std::vector<uint32_t> seqs;
    std::vector<BYTE> kinds;
    int damaged = 0;
    std::chrono::steady_clock::time_point first;

    // Reads until the sample numbered *pLast came, or nothing came for 30 s.
    void Run(const std::atomic<uint32_t>* pLast) {
        std::vector<BYTE> b(kcbSample);
        for (int n = 0; n < 100000; n++) {
            if (HostReadExactly(fd, b.data(), b.size(), 30000) != b.size()) return;
            if (seqs.empty()) first = std::chrono::steady_clock::now();
            uint32_t seq = 0;
            std::memcpy(&seq, b.data(), 4);
            if (b != StreamSample(seq, (SampleKind)b[4])) damaged++;
            seqs.push_back(seq);
            kinds.push_back(b[4]);
            if (seq == pLast->load()) return;
        }
    }
    // Whether the samples are consecutive from the first one that came.
    bool Consecutive() const {
        for (size_t i = 1; i < seqs.size(); i++)
            if (seqs[i] != seqs[i - 1] + 1) return false;
        return true;
    }
};

TEST_F(SinkOnSockets, ClientsThatNeverReadHoldUpNeitherTheOthersNorANewcomer) {
    // The platform runtime raised the descriptor limit when it loaded: the
    // sockets' both ends are in this process.
    Connect();
    ASSERT_EQ(Pause(), S_OK);
    const size_t rssIdle = netcontest::ResidentBytes();
    StreamReader reader;
    reader.fd = Client();
    for (int i = 0; i < kSilentClients; i++) {
        const int fd = HostConnect(m_port);
        ASSERT_GE(fd, 0) << "client " << i;
        m_clients.push_back(fd);
    }
    ASSERT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == kSilentClients + 1; }, 60000))
        << ConnectionCount(m_sink) << " admitted";

    std::atomic<uint32_t> last{UINT32_MAX};
    StreamReader joiner;
    // Joined on every way out: a reader that waits for more ends 30 s after
    // the last sample came.
    struct Threads {
        std::thread reader, joiner;
        void JoinAll() {
            if (reader.joinable()) reader.join();
            if (joiner.joinable()) joiner.join();
        }
        ~Threads() { JoinAll(); }
    } threads;
    threads.reader = std::thread([&] { reader.Run(&last); });
    std::chrono::steady_clock::time_point joined;

    uint32_t seq = 0;
    LONG headerID = LastID();
    LONG headerCount = ConnectionCount(m_sink);
    std::string headerSeqs;
    auto deliver = [&](SampleKind kind) {
        const LONGLONG t = (LONGLONG)seq * 400000;
        return Deliver(StreamSample(seq++, kind), t, kind == kHeader ? t : t + 400000);
    };
    // Far beyond the 12 s the stream lasts; a producer held up by the
    // silent clients needs minutes.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(120);
    int frames = 0;
    size_t rssServing = 0;
    LONG listedServing = 0;
    for (; frames < kFrames && std::chrono::steady_clock::now() < deadline; frames++) {
        std::this_thread::sleep_until(start + frames * kFrameTime);
        if (frames == kFrames / 2) {
            joiner.fd = HostConnect(m_port);
            ASSERT_GE(joiner.fd, 0);
            m_clients.push_back(joiner.fd);
            joined = std::chrono::steady_clock::now();
            threads.joiner = std::thread([&] { joiner.Run(&last); });
        }
        if (frames % kKeyInterval == 0) {
            const LONG id = LastID(), count = ConnectionCount(m_sink);
            if (id != headerID || count != headerCount) {
                headerID = id;
                headerCount = count;
                headerSeqs += std::to_string(seq) + " ";
                ASSERT_EQ(deliver(kHeader), S_OK);
            }
        }
        ASSERT_EQ(deliver(frames % kKeyInterval == 0 ? kKey : kDelta), S_OK);
        if (frames == kFrames - 1) {
            rssServing = netcontest::ResidentBytes();
            listedServing = ConnectionCount(m_sink);
        }
    }
    const double streamSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(frames, kFrames) << "the producer was held up: " << frames << " frames in " << streamSeconds << " s";

    // The stream goes on slowly until the silent clients have timed out and
    // been dropped (their send time-out is 15 s without progress).
    const auto dropDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (ConnectionCount(m_sink) > 2 && std::chrono::steady_clock::now() < dropDeadline) {
        EXPECT_EQ(deliver(kDelta), S_OK);
        std::this_thread::sleep_for(4 * kFrameTime);
    }
    EXPECT_EQ(ConnectionCount(m_sink), 2) << "silent clients still listed";
    const double dropSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The readers stop at this one.
    last = seq;
    EXPECT_EQ(deliver(kDelta), S_OK);
    threads.JoinAll();
    const size_t rssAfter = netcontest::ResidentBytes();

    EXPECT_EQ(reader.damaged, 0);
    EXPECT_EQ(reader.seqs.size(), (size_t)seq) << "the reader missed samples";
    EXPECT_TRUE(!reader.seqs.empty() && reader.seqs[0] == 0 && reader.Consecutive());

    EXPECT_EQ(joiner.damaged, 0);
    ASSERT_FALSE(joiner.seqs.empty()) << "the newcomer got nothing";
    EXPECT_TRUE(joiner.Consecutive());
    EXPECT_EQ(joiner.seqs.back(), seq - 1);
    EXPECT_LT(std::chrono::duration<double>(joiner.first - joined).count(), 10.0)
        << "the newcomer waited for its first sample";
    // Its headers and a key frame within one key-frame interval of its first
    // sample.
    const auto header = std::find(joiner.kinds.begin(), joiner.kinds.end(), kHeader);
    ASSERT_NE(header, joiner.kinds.end()) << "no header group reached the newcomer; its first sample was "
                                          << joiner.seqs[0] << " of " << seq << ", headers went out as " << headerSeqs;
    EXPECT_LE(header - joiner.kinds.begin(), kKeyInterval);
    ASSERT_NE(header + 1, joiner.kinds.end());
    EXPECT_EQ(header[1], kKey);

    std::printf(
        "%d silent clients, one reader, one newcomer: %d frames in %.2f s (%.2f s planned), %d clients listed at "
        "the end, the silent ones dropped after %.1f s; resident %.1f MiB idle, %.1f MiB serving, %.1f MiB after\n",
        kSilentClients, frames, streamSeconds, std::chrono::duration<double>(kFrames * kFrameTime).count(),
        (int)listedServing, dropSeconds, (double)rssIdle / (1 << 20), (double)rssServing / (1 << 20),
        (double)rssAfter / (1 << 20));
    // The rings of the silent clients (2 MiB each when full) are given back
    // once they are gone; a few MiB stay.
    EXPECT_LT(rssAfter, rssIdle + (64u << 20)) << "the memory of the dropped clients stayed resident";
}

}  // namespace
}  // namespace snktest
