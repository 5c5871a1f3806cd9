// bench_fanout_client: the clients of the fan-out benchmark, the same
// program against the sink and against the peer server. Unlike a load test
// that opens every connection first, it connects its clients one at a time,
// paced (--pace-ms apart, after --start-ms), with non-blocking connects, and
// reads every connected client from its first byte on while the others are
// still connecting: a server with a short listen backlog then costs its
// clients connect time (reported apart), not time in which nothing is read.
//
//   bench_fanout_client --port P --clients N [--idle K] [--pace-ms D]
//                       [--start-ms T] [--seconds S]
//
// N readers read everything; K idle clients (interleaved with them) connect
// and never read, as a stalled or hostile viewer does. The run lasts S
// seconds from the program's start. The measured window opens once every
// connection attempt has ended (at the latest 3 s after the last began) and
// closes at the end of the run; each
// reader's bytes in it give its rate. Sample packets carry the replaying
// server's CLOCK_MONOTONIC time in nanoseconds in the first 8 bytes of
// their data (bench_fanout_serve stamps them); the delay to receipt is
// measured on every reader.
//
// Prints one line:
//   summary readers=N idle=K connected=C failed=F connect_p50ms=.. connect_maxms=..
//     window_ms=W bytes=B window_bytes=WB min_kBps=.. p10_kBps=.. p50_kBps=..
//     p50us=.. p99us=..
// (bytes: everything the readers received; window_bytes: in the window).
// Exit status 0 when every client connected.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filtercommon/packetcrc.h"
#include "bench/fanout/fanoutwire.h"
#include "interfaces/netpacket.h"

namespace {

using Clock = std::chrono::steady_clock;

using fanout::Le;
using fanout::MonotonicNs;

struct Client {
    int fd = -1;
    bool idle = false;
    bool connecting = false;
    bool connected = false;
    bool closed = false;
    Clock::time_point began;
    uint64_t bytes = 0;
    uint64_t windowBytes = 0;
    // Unparsed bytes: a peer server lets a client join inside a packet, so
    // packets are found by their magic and header checksum.
    std::vector<uint8_t> pending;

    void Parse(std::vector<uint32_t>* pDelays) {
        size_t at = 0;
        const size_t n = pending.size();
        const uint8_t* b = pending.data();
        while (n - at >= (size_t)NetPacketHeaderSize) {
            const uint8_t* h = b + at;
            if (std::memcmp(h, NetPacketMagicBytes, 4) != 0 ||
                Crc8(h, PacketHeaderCrcSpan) != h[PacketHeaderCrcOffset]) {
                const void* next = std::memchr(h + 1, NetPacketMagicBytes[0], n - at - 1);
                at = next ? (size_t)((const uint8_t*)next - b) : n;
                continue;
            }
            const uint32_t length = (uint32_t)Le(h + PacketHeaderPayloadLengthOffset, 4);
            if (length > NetPacketMaxPayload) {
                ++at;
                continue;
            }
            const size_t size = (size_t)NetPacketSize(length);
            if (n - at < size) break;
            if (h[PacketHeaderTypeOffset] == (uint8_t)NetPacketType::SamplePacket && length >= 18 + 8) {
                const uint64_t sent = Le(h + NetPacketHeaderSize + 18, 8);
                const uint64_t now = MonotonicNs();
                if (sent != 0 && now >= sent)
                    pDelays->push_back((uint32_t)std::min<uint64_t>((now - sent) / 1000, UINT32_MAX));
            }
            at += size;
        }
        pending.erase(pending.begin(), pending.begin() + (ptrdiff_t)at);
    }
};

long Ms(Clock::duration d) { return (long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

template <typename T>
T Quantile(std::vector<T> v, double q) {
    if (v.empty()) return T();
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, readers = 1, idle = 0;
    double paceMs = 4, startMs = 0, seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            port = 0;
            break;
        }
        ++i;
        if (a == "--port")
            port = std::atoi(v);
        else if (a == "--clients")
            readers = std::atoi(v);
        else if (a == "--idle")
            idle = std::atoi(v);
        else if (a == "--pace-ms")
            paceMs = std::atof(v);
        else if (a == "--start-ms")
            startMs = std::atof(v);
        else if (a == "--seconds")
            seconds = std::atof(v);
        else
            port = 0;
    }
    if (port <= 0 || port > 65535 || readers < 0 || idle < 0 || readers + idle < 1 || readers + idle > 20000 ||
        paceMs < 0 || startMs < 0 || seconds <= 0 || seconds > 3600) {
        std::fprintf(stderr,
                     "usage: bench_fanout_client --port P --clients N [--idle K] [--pace-ms D] [--start-ms T] "
                     "[--seconds S]\n");
        return 2;
    }
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Idle clients spread evenly among the readers.
    const int total = readers + idle;
    std::vector<Client> clients((size_t)total);
    for (int i = 0; i < idle; ++i) clients[(size_t)((long)i * total / idle)].idle = true;

    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds((long)(seconds * 1000));
    auto due = [&](int i) { return start + std::chrono::microseconds((long)((startMs + paceMs * i) * 1000)); };

    std::vector<uint32_t> delays, connectMs;
    std::vector<uint8_t> buffer(256 * 1024);
    std::vector<epoll_event> events(1024);
    int next = 0, pendingConnects = 0, failed = 0;
    bool windowOpen = false;
    Clock::time_point windowStart = end;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        while (next < total && due(next) <= now) {
            Client& c = clients[(size_t)next];
            c.began = now;
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int rc = c.fd >= 0 ? connect(c.fd, (sockaddr*)&addr, sizeof(addr)) : -1;
            if (rc == 0 || (rc < 0 && errno == EINPROGRESS)) {
                c.connecting = true;
                ++pendingConnects;
                epoll_event ev = {};
                ev.events = EPOLLOUT;
                ev.data.u64 = (uint64_t)next;
                epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            } else {
                ++failed;
                if (c.fd >= 0) close(c.fd);
                c.fd = -1;
            }
            ++next;
        }
        // A connect still pending 3 s after the last one began (a server
        // whose backlog overflowed) no longer holds the window shut: that
        // reader's rate then shows what waiting to connect cost it.
        if (!windowOpen && next == total && (pendingConnects == 0 || now >= due(total - 1) + std::chrono::seconds(3))) {
            windowOpen = true;
            windowStart = now;
        }
        long waitMs = std::max(0L, Ms(end - now));
        if (next < total) waitMs = std::min(waitMs, std::max(0L, Ms(due(next) - now)));
        const int n = epoll_wait(ep, events.data(), (int)events.size(), (int)std::min(waitMs, 100L));
        if (n < 0 && errno != EINTR) break;
        for (int k = 0; k < n; ++k) {
            Client& c = clients[events[(size_t)k].data.u64];
            if (c.connecting) {
                int error = 0;
                socklen_t len = sizeof(error);
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                c.connecting = false;
                --pendingConnects;
                if (error != 0) {
                    ++failed;
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.connected = true;
                connectMs.push_back((uint32_t)Ms(Clock::now() - c.began));
                epoll_event ev = {};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u64 = events[(size_t)k].data.u64;
                // An idle client is left out of the loop: it never reads.
                if (c.idle)
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                else
                    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                continue;
            }
            if (c.closed) continue;
            // Bounded: at most 64 reads per wake-up, so one fast client
            // cannot keep the others waiting.
            for (int reads = 0; reads < 64; ++reads) {
                const ssize_t got = recv(c.fd, buffer.data(), buffer.size(), 0);
                if (got > 0) {
                    c.bytes += (uint64_t)got;
                    if (windowOpen) c.windowBytes += (uint64_t)got;
                    c.pending.insert(c.pending.end(), buffer.data(), buffer.data() + got);
                    c.Parse(&delays);
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                c.closed = true;
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                break;
            }
        }
    }
    const Clock::time_point stop = Clock::now();

    int connected = 0;
    uint64_t bytes = 0, windowBytes = 0;
    std::vector<double> rates;
    const double windowSeconds = windowOpen ? std::chrono::duration<double>(stop - windowStart).count() : 0;
    for (Client& c : clients) {
        connected += c.connected ? 1 : 0;
        if (!c.idle) {
            bytes += c.bytes;
            windowBytes += c.windowBytes;
            // A reader that never connected delivered nothing: it counts.
            rates.push_back(windowSeconds > 0 ? (double)c.windowBytes / windowSeconds / 1000 : 0);
        }
        if (c.fd >= 0) close(c.fd);
    }
    close(ep);
    std::printf(
        "summary readers=%d idle=%d connected=%d failed=%d connect_p50ms=%u connect_maxms=%u window_ms=%ld "
        "bytes=%llu window_bytes=%llu min_kBps=%.1f p10_kBps=%.1f p50_kBps=%.1f p50us=%u p99us=%u\n",
        readers, idle, connected, failed, Quantile(connectMs, 0.5), Quantile(connectMs, 1.0),
        windowOpen ? Ms(stop - windowStart) : 0L, (unsigned long long)bytes, (unsigned long long)windowBytes,
        rates.empty() ? 0.0 : *std::min_element(rates.begin(), rates.end()), Quantile(rates, 0.1), Quantile(rates, 0.5),
        Quantile(delays, 0.5), Quantile(delays, 0.99));
    return connected == total ? 0 : 1;
}
