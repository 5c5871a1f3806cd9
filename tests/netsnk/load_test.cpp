// A thousand clients on one machine: all admitted, all served every sample,
// all closed by Stop. The figures (admission time, threads, resident memory)
// are printed, not asserted beyond generous bounds.
#include <unistd.h>

#include <cstdio>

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

}  // namespace
}  // namespace snktest
