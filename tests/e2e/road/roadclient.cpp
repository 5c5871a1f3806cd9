// vorn-road-client: many clients of one stream server on 127.0.0.1 in one
// process, for load tests and the fan-out benchmark. Each client checks what
// it receives from the packet layout alone: every packet's header and
// payload checksums, and sequence numbers that follow one another from the
// first packet on (a client joins at a packet boundary).
//
//   vorn-road-client --port P [--clients N] [--seconds S] [--mode MODE]
//                    [--stall S2] [--until-dropped] [--cycles K]
//                    [--first-key zksf|ts]
//                    [--latency] [--nocrc]
//
// MODE: read (the default: read and check everything), stall (connect and
// read nothing for --stall seconds, then read and check what the server
// had sent; a server that dropped the client ends with the end of the
// data, reported as closed=1; --until-dropped ends the stall sooner, once
// the server has closed its end of every stalled client), garbage (send
// random bytes while reading), abort (read a few kilobytes, then reset the
// connection). --cycles K: K rounds of connect, read a little, close.
// --first-key zksf|ts: one client measures the time from connecting to the
// first key frame it could decode (in our stream: a video sync sample after
// a stream header; in an MPEG transport stream, as a peer server sends it:
// the first packet that marks a random access point) and prints
// "firstkey ms=T".
// --latency: sample packets carry the sender's CLOCK_MONOTONIC time in
// nanoseconds in the first 8 bytes of their data; print p50/p99 of the
// delay to receipt. --nocrc: payload checksums are not checked (a client
// process that stands for a thousand readers would spend its time there).
//
// Output: one line per client, then a summary line:
//   client I bytes=B packets=P headers=H seqerrors=E crcerrors=C closed=0|1 closedms=T
//   summary clients=N ok=K bytes=B minbytes=M packets=P seqerrors=E crcerrors=C closed=X [p50us=.. p99us=..]
// Exit status 0 when every client connected, 1 otherwise, 2 for a bad
// command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/netpacket.h"
#include "filtercommon/packetcrc.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { Read, Stall, Garbage, Abort };

struct Options {
    int port = 0;
    int clients = 1;
    double seconds = 10;
    Mode mode = Mode::Read;
    int cycles = 0;
    double stallSeconds = 0;
    bool untilDropped = false;
    std::string firstKey;
    bool latency = false;
    bool checkPayload = true;
};

uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint32_t Le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t Le64(const uint8_t* p) { return (uint64_t)Le32(p) | (uint64_t)Le32(p + 4) << 32; }

// One client's connection and the packets found in what it received.
struct Client {
    int fd = -1;
    std::vector<uint8_t> pending;
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t headers = 0;
    uint64_t seqErrors = 0;
    uint64_t crcErrors = 0;
    int lastSequence = -1;
    bool closed = false;
    long closedMs = -1;
    bool connected = false;
    // Set at the first whole packet: bytes skipped before it (a server that
    // lets a client join inside a packet) are no error.
    bool synced = false;

    // Takes every whole packet off the front of `pending`. A header that
    // fails its checksum is skipped byte by byte, as a reader resynchronises.
    void Parse(bool latency, bool checkPayload, std::vector<uint32_t>* pDelays) {
        size_t at = 0;
        const size_t n = pending.size();
        const uint8_t* b = pending.data();
        while (n - at >= (size_t)NetPacketHeaderSize) {
            const uint8_t* h = b + at;
            if (std::memcmp(h, NetPacketMagicBytes, 4) != 0 ||
                Crc8(h, PacketHeaderCrcSpan) != h[PacketHeaderCrcOffset]) {
                if (synced) ++crcErrors;
                const void* next = std::memchr(h + 1, NetPacketMagicBytes[0], n - at - 1);
                at = next ? (size_t)((const uint8_t*)next - b) : n;
                continue;
            }
            const uint32_t length = Le32(h + PacketHeaderPayloadLengthOffset);
            if (length > NetPacketMaxPayload) {
                if (synced) ++crcErrors;
                ++at;
                continue;
            }
            const size_t size = (size_t)NetPacketSize(length);
            if (n - at < size) break;
            synced = true;
            if (length > 0 && checkPayload) {
                const uint16_t want = (uint16_t)(h[size - 2] | h[size - 1] << 8);
                if (Crc16(h + NetPacketHeaderSize, length) != want) ++crcErrors;
            }
            const int sequence = h[PacketHeaderSequenceOffset];
            if (lastSequence >= 0 && sequence != ((lastSequence + 1) & 0xFF)) ++seqErrors;
            lastSequence = sequence;
            ++packets;
            const uint8_t type = h[PacketHeaderTypeOffset];
            if (type == (uint8_t)NetPacketType::StreamHeader) ++headers;
            // A sample record: stream, flags, start, duration, then the data.
            if (latency && type == (uint8_t)NetPacketType::SamplePacket && length >= 18 + 8) {
                const uint64_t sent = Le64(h + NetPacketHeaderSize + 18);
                const uint64_t now = MonotonicNs();
                if (sent != 0 && now >= sent)
                    pDelays->push_back((uint32_t)std::min<uint64_t>((now - sent) / 1000, UINT32_MAX));
            }
            at += size;
        }
        pending.erase(pending.begin(), pending.begin() + (ptrdiff_t)at);
    }
};

// A server whose listen backlog is full (a short one, while many clients
// connect at once) refuses: such a connect is tried again for up to 2 s,
// as a real client would retry.
int Connect(int port, bool blocking) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0;; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, (sockaddr*)&addr, sizeof(addr)) == 0) {
            if (!blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        const int error = errno;
        close(fd);
        if (error != ECONNREFUSED || attempt >= 200) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Reset(int fd) {
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

// Whether a process on this host holds the server's end of the connection
// fd to port `serverPort`: the kernel lists a socket that no process holds
// (not accepted yet, or closed while it still has bytes to send, which a
// peer that reads nothing keeps there) with inode 0, and one that is gone
// not at all.
bool ServerHoldsPeer(int fd, int serverPort) {
    sockaddr_in local = {};
    socklen_t cb = sizeof(local);
    if (getsockname(fd, (sockaddr*)&local, &cb) != 0) return false;
    const int clientPort = ntohs(local.sin_port);
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) return false;
    bool held = false;
    char line[512];
    // The header line fails the scan and is skipped like any other.
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &inode) != 5)
            continue;
        if ((int)localPort == serverPort && (int)remotePort == clientPort && inode != 0) held = true;
    }
    std::fclose(f);
    return held;
}

// Reads nothing for o.stallSeconds at most; with o.untilDropped, ends sooner
// once the server has closed its end of every stalled client. When a server
// gives up on a client that reads nothing depends on when the kernel stopped
// taking bytes for it, which the stream's pace and the machine's load
// decide: the drop is watched rather than assumed.
void Stall(const std::vector<Client>& clients, const Options& o) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds((long)(o.stallSeconds * 1000));
    // Let go only counts after the server has been seen to hold the
    // connection: before its accept nobody holds it either.
    std::vector<bool> held(clients.size(), false);
    bool dropped = false;
    while (!dropped && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!o.untilDropped) continue;
        dropped = true;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (clients[i].fd < 0) continue;
            if (ServerHoldsPeer(clients[i].fd, o.port)) {
                held[i] = true;
                dropped = false;
            } else if (!held[i]) {
                dropped = false;
            }
        }
    }
    std::fprintf(stderr, "vorn-road-client: stalled for %lld ms%s\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
                 dropped ? ", until the server let go of every client" : "");
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--until-dropped") {
            o->untilDropped = true;
            continue;
        }
        if (a == "--latency" || a == "--nocrc") {
            (a == "--latency" ? o->latency : o->checkPayload) = a == "--latency";
            continue;
        }
        if (!(v = value())) return false;
        if (a == "--port")
            o->port = std::atoi(v);
        else if (a == "--clients")
            o->clients = std::atoi(v);
        else if (a == "--seconds")
            o->seconds = std::atof(v);
        else if (a == "--cycles")
            o->cycles = std::atoi(v);
        else if (a == "--stall")
            o->stallSeconds = std::atof(v);
        else if (a == "--first-key")
            o->firstKey = v;
        else if (a == "--mode") {
            const std::string m = v;
            if (m == "read")
                o->mode = Mode::Read;
            else if (m == "stall")
                o->mode = Mode::Stall;
            else if (m == "garbage")
                o->mode = Mode::Garbage;
            else if (m == "abort")
                o->mode = Mode::Abort;
            else
                return false;
        } else {
            return false;
        }
    }
    return o->port > 0 && o->port < 65536 && o->clients > 0 && o->clients <= 100000 && o->seconds >= 0;
}

// Time from connect to the first decodable key frame, or -1 after 30 s.
int RunFirstKey(const Options& o) {
    const Clock::time_point start = Clock::now();
    const int fd = Connect(o.port, true);
    if (fd < 0) return 1;
    std::vector<uint8_t> pending;
    uint8_t buffer[65536];
    bool sawHeader = false;
    long ms = -1;
    while (ms < 0 && Clock::now() - start < std::chrono::seconds(30)) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        pending.insert(pending.end(), buffer, buffer + got);
        size_t at = 0;
        if (o.firstKey == "ts") {
            while (pending.size() - at >= 188) {
                const uint8_t* t = pending.data() + at;
                if (t[0] != 0x47) {
                    ++at;
                    continue;
                }
                // An adaptation field whose random access indicator is set.
                if ((t[3] & 0x20) && t[4] > 0 && (t[5] & 0x40)) {
                    ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                    break;
                }
                at += 188;
            }
        } else {
            while (pending.size() - at >= (size_t)NetPacketHeaderSize) {
                const uint8_t* h = pending.data() + at;
                const uint32_t length = Le32(h + PacketHeaderPayloadLengthOffset);
                const size_t size = (size_t)NetPacketSize(length);
                if (length > NetPacketMaxPayload) break;
                if (pending.size() - at < size) break;
                const uint8_t type = h[PacketHeaderTypeOffset];
                if (type == (uint8_t)NetPacketType::StreamHeader) sawHeader = true;
                // Stream 0 is the clip's video; flag 0x04 marks a sync point.
                if (sawHeader && type == (uint8_t)NetPacketType::SamplePacket && length >= 2 &&
                    h[NetPacketHeaderSize] == 0 && (h[NetPacketHeaderSize + 1] & 0x04)) {
                    ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                    break;
                }
                at += size;
            }
        }
        pending.erase(pending.begin(), pending.begin() + (ptrdiff_t)at);
    }
    close(fd);
    std::printf("firstkey ms=%ld\n", ms);
    return ms >= 0 ? 0 : 1;
}

// K rounds of connect, read up to a few kilobytes for a moment, close.
int RunCycles(const Options& o) {
    int ok = 0;
    for (int i = 0; i < o.cycles; ++i) {
        const int fd = Connect(o.port, true);
        if (fd < 0) continue;
        ++ok;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            char buffer[4096];
            (void)!recv(fd, buffer, sizeof(buffer), 0);
        }
        if (i % 2)
            Reset(fd);
        else
            close(fd);
    }
    std::printf("summary cycles=%d ok=%d\n", o.cycles, ok);
    return ok == o.cycles ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: vorn-road-client --port P [--clients N] [--seconds S] "
                     "[--mode read|stall|garbage|abort] [--stall S2] [--until-dropped] [--cycles K] [--first-key "
                     "zksf|ts] [--latency] "
                     "[--nocrc]\n");
        return 2;
    }
    // Many clients need many descriptors.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (o.cycles > 0) return RunCycles(o);
    if (!o.firstKey.empty()) return RunFirstKey(o);

    std::vector<Client> clients((size_t)o.clients);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const Clock::time_point start = Clock::now();
    int connected = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        c.fd = Connect(o.port, false);
        if (c.fd < 0) continue;
        c.connected = true;
        ++connected;
        if (o.mode == Mode::Stall) continue;
        epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    if (o.mode == Mode::Stall) {
        // Nothing is read while stalled; afterwards the clients read like
        // any other, so what the server queued for them is checked too.
        Stall(clients, o);
        for (size_t i = 0; i < clients.size(); ++i) {
            if (clients[i].fd < 0) continue;
            epoll_event ev = {};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
        }
    }
    std::fprintf(stderr, "vorn-road-client: %d of %d clients connected\n", connected, o.clients);

    std::vector<uint32_t> delays;
    std::vector<uint8_t> buffer(256 * 1024);
    std::mt19937 random(12345);
    std::vector<epoll_event> events(1024);
    const Clock::time_point end = start + std::chrono::milliseconds((long)(o.seconds * 1000));
    int open = connected;
    while (open > 0) {
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        const int n = epoll_wait(ep, events.data(), (int)events.size(), (int)std::min<long>(left, 100));
        if (n < 0 && errno != EINTR) break;
        for (int k = 0; k < n; ++k) {
            Client& c = clients[events[(size_t)k].data.u64];
            if (c.closed) continue;
            bool gone = false;
            {
                for (;;) {
                    const ssize_t got = recv(c.fd, buffer.data(), buffer.size(), 0);
                    if (got > 0) {
                        c.bytes += (uint64_t)got;
                        c.pending.insert(c.pending.end(), buffer.data(), buffer.data() + got);
                        c.Parse(o.latency, o.checkPayload, &delays);
                        continue;
                    }
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                    gone = true;
                    break;
                }
                if (!gone && o.mode == Mode::Garbage) {
                    uint8_t junk[512];
                    for (uint8_t& b : junk) b = (uint8_t)random();
                    (void)!send(c.fd, junk, sizeof(junk), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                if (!gone && o.mode == Mode::Abort && c.bytes >= 4096) {
                    Reset(c.fd);
                    c.fd = -1;
                    c.closed = true;
                    c.closedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                    --open;
                    continue;
                }
            }
            if (gone) {
                c.closed = true;
                c.closedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                --open;
            }
        }
    }

    uint64_t bytes = 0, packets = 0, seqErrors = 0, crcErrors = 0, minBytes = UINT64_MAX;
    int closed = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        const Client& c = clients[i];
        std::printf(
            "client %zu bytes=%llu packets=%llu headers=%llu seqerrors=%llu crcerrors=%llu closed=%d closedms=%ld\n", i,
            (unsigned long long)c.bytes, (unsigned long long)c.packets, (unsigned long long)c.headers,
            (unsigned long long)c.seqErrors, (unsigned long long)c.crcErrors, c.closed ? 1 : 0, c.closedMs);
        bytes += c.bytes;
        minBytes = std::min(minBytes, c.bytes);
        packets += c.packets;
        seqErrors += c.seqErrors;
        crcErrors += c.crcErrors;
        closed += c.closed ? 1 : 0;
        if (c.fd >= 0) close(c.fd);
    }
    std::printf(
        "summary clients=%d ok=%d bytes=%llu minbytes=%llu packets=%llu seqerrors=%llu crcerrors=%llu closed=%d",
        o.clients, connected, (unsigned long long)bytes, (unsigned long long)minBytes, (unsigned long long)packets,
        (unsigned long long)seqErrors, (unsigned long long)crcErrors, closed);
    if (o.latency && !delays.empty()) {
        std::sort(delays.begin(), delays.end());
        std::printf(" samples=%zu p50us=%u p99us=%u", delays.size(), delays[delays.size() / 2],
                    delays[std::min(delays.size() - 1, delays.size() * 99 / 100)]);
    }
    std::printf("\n");
    close(ep);
    return connected == o.clients ? 0 : 1;
}
