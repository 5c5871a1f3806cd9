// bench_flood_viewer: viewers that come one after another to a stream server
// on 127.0.0.1 and time how long each takes to be served: from the start of
// its connect to the first byte of the stream. Against the network sink it
// answers the encryption offer and the logon challenge as the live reader
// does (RC4 layer and logon both asked for), waiting --step-ms before each
// answer as a client on a far network would; against a plain server
// (--plain) the first byte is the stream's.
//
//   bench_flood_viewer --port P [--tries N] [--gap-ms G] [--step-ms D]
//                      [--limit-ms L] [--user U --password W] [--plain]
//
// Output: one line per try, then
//   summary tries=N served=S within1s=A within5s=B dropped=X p50ms=.. p90ms=.. maxms=..
// A try not served within --limit-ms (5000) counts as not served; dropped
// counts the tries the server closed. Exit status 0 when every try was
// served, 1 otherwise, 2 for a bad command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/netpacket.h"
#include "interfaces/netsnkhandshake.h"
#include "tests/netsnk/clientpacket.h"

namespace {

using Clock = std::chrono::steady_clock;
using snktest::Bytes16;
using snktest::CryptPayload;
using snktest::FramePacket;
using snktest::Md5;

std::vector<BYTE> Utf16(const std::string& s) {
    std::vector<BYTE> v;
    for (char c : s) {
        v.push_back((BYTE)c);
        v.push_back(0);
    }
    return v;
}

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (int)left : 0;
}

enum class Outcome { Served, Dropped, TimedOut };

// One socket, read and written against one deadline.
class Peer {
public:
    explicit Peer(int fd) : m_fd(fd) {}
    ~Peer() {
        if (m_fd >= 0) close(m_fd);
    }
    // Exactly cb bytes; Dropped when the server closed, TimedOut at the
    // deadline.
    Outcome Read(BYTE* pb, size_t cb, Clock::time_point deadline) {
        size_t got = 0;
        while (got < cb) {
            pollfd p = {m_fd, POLLIN, 0};
            const int n = poll(&p, 1, MsLeft(deadline));
            if (n == 0) return Outcome::TimedOut;
            if (n < 0 && errno != EINTR) return Outcome::Dropped;
            if (n < 0) continue;
            const ssize_t r = recv(m_fd, pb + got, cb - got, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return Outcome::Dropped;
            if (r > 0) got += (size_t)r;
        }
        return Outcome::Served;
    }
    // One packet: its type, sequence and payload (decrypted when marked).
    Outcome ReadPacket(BYTE* pType, std::vector<BYTE>* pPayload, Clock::time_point deadline) {
        BYTE h[NetPacketHeaderSize];
        Outcome o = Read(h, sizeof h, deadline);
        if (o != Outcome::Served) return o;
        if (std::memcmp(h, NetPacketMagicBytes, 4) != 0) return Outcome::Dropped;
        const DWORD cb = NetPacketReadLE32(h + PacketHeaderPayloadLengthOffset);
        if (cb > 65536) return Outcome::Dropped;
        pPayload->assign(cb, 0);
        if (cb > 0) {
            std::vector<BYTE> rest(cb + NetPacketCrcSize);
            o = Read(rest.data(), rest.size(), deadline);
            if (o != Outcome::Served) return o;
            pPayload->assign(rest.begin(), rest.begin() + cb);
        }
        *pType = h[PacketHeaderTypeOffset];
        if (m_encrypted && (*pType & RC4PayloadFlag))
            CryptPayload(h[PacketHeaderSequenceOffset], m_receiveKey, pPayload);
        return Outcome::Served;
    }
    bool Send(BYTE type, std::vector<BYTE> payload) {
        const BYTE sequence = m_sequence++;
        if (m_encrypted) {
            type |= RC4PayloadFlag;
            CryptPayload(sequence, m_sendKey, &payload);
        }
        const std::vector<BYTE> p = FramePacket(type, sequence, payload);
        return send(m_fd, p.data(), p.size(), MSG_NOSIGNAL) == (ssize_t)p.size();
    }

    bool m_encrypted = false;
    Bytes16 m_sendKey{}, m_receiveKey{};

private:
    int m_fd;
    BYTE m_sequence = 0;
};

struct Options {
    int port = 0;
    int tries = 20;
    int gapMs = 1000;
    int stepMs = 0;
    int limitMs = 5000;
    std::string user = "viewer", password = "pass word";
    bool plain = false;
};

int Connect(int port, Clock::time_point deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (poll(&p, 1, MsLeft(deadline)) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void Step(const Options& o) {
    if (o.stepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.stepMs));
}

Outcome Try(const Options& o) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(o.limitMs);
    const int fd = Connect(o.port, deadline);
    if (fd < 0) return MsLeft(deadline) == 0 ? Outcome::TimedOut : Outcome::Dropped;
    Peer peer(fd);
    BYTE type = 0;
    std::vector<BYTE> payload;
    if (o.plain) {
        BYTE b;
        return peer.Read(&b, 1, deadline);
    }
    // The offer: mode and the server's nonce.
    Outcome out = peer.ReadPacket(&type, &payload, deadline);
    if (out != Outcome::Served) return out;
    if (type != (BYTE)NetPacketType::EncryptionOffer || payload.size() != NetSnkOfferPayloadSize)
        return Outcome::Dropped;
    Bytes16 r;
    for (int i = 0; i < 16; i++) r[i] = (BYTE)(std::rand() & 0xFF);
    const BYTE* n = payload.data() + 1;
    const Bytes16 proof = Md5({{n, 16}, {r.data(), 16}, {NetSnkAnswerSalt, 16}});
    std::vector<BYTE> answer = {NetSnkEncryptionModeRC4};
    answer.insert(answer.end(), proof.begin(), proof.end());
    answer.insert(answer.end(), r.begin(), r.end());
    peer.m_receiveKey = Md5({{n, 16}, {NetSnkSendKeySalt, 16}});
    peer.m_sendKey = Md5({{r.data(), 16}, {NetSnkReceiveKeySalt, 16}});
    Step(o);
    if (!peer.Send((BYTE)NetPacketType::EncryptionAnswer, answer)) return Outcome::Dropped;
    peer.m_encrypted = true;
    // The challenge, and the proof of the password.
    out = peer.ReadPacket(&type, &payload, deadline);
    if (out != Outcome::Served) return out;
    if ((type & ~RC4PayloadFlag) != (BYTE)NetPacketType::LogonChallenge || payload.size() != 16)
        return Outcome::Dropped;
    const std::vector<BYTE> name = Utf16(o.user), password = Utf16(o.password);
    const Bytes16 hu = Md5({{name.data(), name.size()}, {NetSnkUserNameSalt, 16}});
    const Bytes16 hp = Md5({{password.data(), password.size()}, {NetSnkPasswordSalt, 16}});
    Bytes16 v;
    for (int i = 0; i < 16; i++) v[i] = (BYTE)(std::rand() & 0xFF);
    const Bytes16 logonProof = Md5({{hu.data(), 16}, {hp.data(), 16}, {v.data(), 16}, {payload.data(), 16}});
    std::vector<BYTE> response(v.begin(), v.end());
    response.insert(response.end(), logonProof.begin(), logonProof.end());
    response.insert(response.end(), name.begin(), name.end());
    Step(o);
    if (!peer.Send((BYTE)NetPacketType::LogonResponse, response)) return Outcome::Dropped;
    // Served: the stream's first byte.
    BYTE b;
    return peer.Read(&b, 1, deadline);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--plain") {
            o.plain = true;
            continue;
        }
        if ((v = next()) == nullptr) {
            std::fprintf(stderr, "bench_flood_viewer: %s needs a value\n", a.c_str());
            return 2;
        }
        if (a == "--port")
            o.port = std::atoi(v);
        else if (a == "--tries")
            o.tries = std::atoi(v);
        else if (a == "--gap-ms")
            o.gapMs = std::atoi(v);
        else if (a == "--step-ms")
            o.stepMs = std::atoi(v);
        else if (a == "--limit-ms")
            o.limitMs = std::atoi(v);
        else if (a == "--user")
            o.user = v;
        else if (a == "--password")
            o.password = v;
        else {
            std::fprintf(stderr, "bench_flood_viewer: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.port <= 0 || o.tries <= 0 || o.tries > 10000 || o.limitMs <= 0) {
        std::fprintf(stderr, "bench_flood_viewer: bad port, tries or limit\n");
        return 2;
    }
    std::srand((unsigned)Clock::now().time_since_epoch().count());
    std::vector<double> servedMs;
    int within1 = 0, within5 = 0, dropped = 0;
    for (int t = 0; t < o.tries; ++t) {
        const auto start = Clock::now();
        const Outcome out = Try(o);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const char* what = out == Outcome::Served ? "served" : out == Outcome::Dropped ? "dropped" : "timeout";
        std::printf("try %d %s ms=%.1f\n", t, what, ms);
        std::fflush(stdout);
        if (out == Outcome::Served) {
            servedMs.push_back(ms);
            if (ms <= 1000) within1++;
            if (ms <= 5000) within5++;
        } else if (out == Outcome::Dropped) {
            dropped++;
        }
        if (t + 1 < o.tries) std::this_thread::sleep_until(start + std::chrono::milliseconds(o.gapMs));
    }
    std::sort(servedMs.begin(), servedMs.end());
    auto at = [&](double q) { return servedMs.empty() ? -1.0 : servedMs[(size_t)(q * (servedMs.size() - 1))]; };
    std::printf("summary tries=%d served=%zu within1s=%d within5s=%d dropped=%d p50ms=%.1f p90ms=%.1f maxms=%.1f\n",
                o.tries, servedMs.size(), within1, within5, dropped, at(0.5), at(0.9), at(1.0));
    return (int)servedMs.size() == o.tries ? 0 : 1;
}
