// The sink under a connection flood and at the descriptor limit, on real
// sockets: viewers who know the password are admitted while silent sockets
// pour in from their own address; a viewer that has answered the offer keeps
// its slot while hundreds of silent sockets come after it; and the accept
// loop idles while no descriptor is free, then admits the waiting viewers
// once some are. Every bound is one only a broken mechanism misses, on a
// machine with every core busy; the figures are printed.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

#include "netsnk/admission.h"
#include "tests/netsnk/handshakeclient.h"

namespace snktest {
namespace {

using netcontest::DescriptorFill;
using netcontest::HostConnectOpen;
using netcontest::HostOpenSocket;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

double SecondsSince(steady_clock::time_point t) {
    return std::chrono::duration<double>(steady_clock::now() - t).count();
}

// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_stime.tv_sec +
           ((double)usage.ru_utime.tv_usec + (double)usage.ru_stime.tv_usec) / 1e6;
}

// Silent sockets opened at a steady rate on a thread of their own, at most
// kMaxOpen held at once (the oldest closed first), until Stop or the count
// or time runs out.
class Flood {
public:
    static constexpr int kMaxOpen = 1500;

    Flood(uint16_t port, int perSecond, int maxCount, int maxMs) {
        m_thread = std::thread([=, this] { Run(port, perSecond, maxCount, maxMs); });
    }
    ~Flood() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    int Opened() const { return m_opened.load(); }

private:
    void Run(uint16_t port, int perSecond, int maxCount, int maxMs) {
        std::deque<int> open;
        const auto start = steady_clock::now();
        for (int i = 0; i < maxCount && !m_stop && SecondsSince(start) * 1000 < maxMs; i++) {
            std::this_thread::sleep_until(start + std::chrono::microseconds((long long)i * 1000000 / perSecond));
            const int fd = HostConnect(port);
            if (fd < 0) continue;
            m_opened++;
            open.push_back(fd);
            if (open.size() > kMaxOpen) {
                HostClose(open.front());
                open.pop_front();
            }
        }
        for (int fd : open) HostClose(fd);
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_opened{0};
};

class SinkUnderFlood : public SinkHandshake {
protected:
    // One viewer's whole handshake; the seconds from its connect until the
    // sink listed it, or the step that failed (-1 no offer, -2 the answer
    // not sent, -3 no challenge, -4 the response not sent, -5 not listed)
    // within limitMs each.
    double AdmitViewer(int limitMs) {
        const LONG before = ConnectionCount(m_sink);
        const auto start = steady_clock::now();
        TestClient viewer(Raw());
        Packet offer;
        if (!viewer.Read(&offer, limitMs) || offer.type != 6) return -1;
        if (!viewer.Send(0x81, viewer.Answer(offer.payload))) return -2;
        viewer.m_encrypted = true;
        Packet challenge;
        if (!viewer.Read(&challenge, limitMs)) return -3;
        if (!viewer.Send(0x80, viewer.ResponseTo(challenge, u"viewer", u"pass word"))) return -4;
        if (!Eventually([&] { return ConnectionCount(m_sink) > before; }, limitMs)) return -5;
        return SecondsSince(start);
    }
};

TEST_F(SinkUnderFlood, ViewersAreAdmittedWhileSilentSocketsPourInFromTheirOwnAddress) {
    // Default settings: logon and encryption, the sink's own slot count.
    Start(true, true);
    // A rate the sink keeps up with even on a machine whose every core is
    // busy; bench/fanout/flood.sh measures the rates it keeps up with.
    constexpr int kViewers = 8;
    constexpr int kRate = 400;
    Flood flood(m_port, kRate, 40 * kRate, 40000);
    // The flood has filled every slot before the first viewer comes.
    ASSERT_TRUE(Eventually([&] { return LastID() >= 2 * (LONG)CAdmission::kMaxHandshakes; }, 30000))
        << LastID() << " accepted";
    std::vector<double> seconds;
    for (int i = 0; i < kViewers; i++) {
        const double s = AdmitViewer(20000);
        EXPECT_GE(s, 0.0) << "viewer " << i << " not admitted within 20 s (" << s << ": the step that failed)";
        seconds.push_back(s);
        std::this_thread::sleep_for(milliseconds(100));
    }
    const int opened = flood.Opened();
    flood.Stop();
    std::sort(seconds.begin(), seconds.end());
    std::printf("%d viewers beside %d silent sockets at %d/s: admitted in %.3f s (median), %.3f s at most\n", kViewers,
                opened, kRate, seconds[seconds.size() / 2], seconds.back());
}

TEST_F(SinkUnderFlood, AViewerThatAnsweredTheOfferKeepsItsSlotWhileSilentSocketsComeAfterIt) {
    Start(true, true);
    TestClient viewer(Raw());
    viewer.Negotiate();
    // The challenge comes once the sink has taken the answer: from then on
    // the viewer is one that is getting on.
    std::vector<BYTE> response = viewer.Response(u"viewer", u"pass word", 1);
    const LONG first = LastID();
    // From the viewer's own address, three times as many as there are slots:
    // every slot changes hands twice over while the viewer thinks.
    const int silent = 3 * (int)CAdmission::kMaxHandshakes;
    for (int i = 0; i < silent; i++) ASSERT_GE(Raw(), 0) << "socket " << i;
    ASSERT_TRUE(Eventually([&] { return LastID() >= first + silent; }, 30000)) << LastID() - first << " accepted";
    ASSERT_TRUE(viewer.Send(0x80, response));
    EXPECT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == 1; }, 10000)) << "the viewer lost its slot";
    EXPECT_EQ(LastUsername(), u"viewer");
}

TEST_F(SinkUnderFlood, HandshakesInProgressCostNoThreadOfTheirOwnAndEndWhenTheirClientsClose) {
    Start(true, true);
    const int threads = netcontest::CountThreads();
    // Fewer than the slots, so that each stays until its client closes.
    constexpr int kSilent = 200;
    std::vector<int> silent;
    for (int i = 0; i < kSilent; i++) {
        const int fd = Raw();
        ASSERT_GE(fd, 0) << "socket " << i;
        silent.push_back(fd);
    }
    ASSERT_TRUE(Eventually([&] { return LastID() >= kSilent; }, 30000)) << LastID() << " accepted";
    // Every one has had its offer: its handshake is under way.
    for (int fd : silent) {
        std::vector<BYTE> offer(11 + 17 + 2);
        ASSERT_EQ(HostReadExactly(fd, offer.data(), offer.size(), 10000), offer.size());
    }
    const int during = netcontest::CountThreads();
    // Both ends of every silent socket are this process's.
    const int descriptors = netcontest::CountOpenDescriptors() - 2 * kSilent;
    EXPECT_LE(during - threads, (int)CAdmission::kMaxDrivers)
        << "a thread per handshake (or per socket) for " << kSilent << " handshakes";
    // The closes are seen from the receive events, well before the 15 s
    // deadline: the sink lets every socket go.
    for (int fd : silent) HostClose(fd);
    const auto closed = steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return netcontest::CountOpenDescriptors() <= descriptors; }, 10000))
        << netcontest::CountOpenDescriptors() - descriptors << " descriptors still open";
    const double letGo = SecondsSince(closed);
    const double s = AdmitViewer(5000);
    EXPECT_GE(s, 0.0) << "the viewer not admitted (" << s << ": the step that failed)";
    std::printf(
        "%d handshakes in progress on %d more threads; let go %.3f s after their clients closed; a viewer "
        "admitted in %.3f s\n",
        kSilent, during - threads, letGo, s);
}

TEST_F(SinkUnderFlood, TheAcceptLoopIdlesAtTheDescriptorLimitAndAdmitsOnceDescriptorsFree) {
    // A sink without a handshake: every accepted client is listed at once.
    Connect();
    ASSERT_EQ(Pause(), S_OK);
    Client();
    constexpr int kWaiting = 3;
    std::vector<int> waiting;
    for (int i = 0; i < kWaiting; i++) {
        const int fd = HostOpenSocket();
        ASSERT_GE(fd, 0);
        waiting.push_back(fd);
    }
    double cpu = 0, wall = 0;
    {
        DescriptorFill fill;
        ASSERT_TRUE(fill.Full());
        for (int fd : waiting) {
            ASSERT_TRUE(HostConnectOpen(fd, m_port));
            m_clients.push_back(fd);
        }
        // The sink's accept finds no descriptor for them: it must wait, not
        // spin (a spinning loop takes a whole core, twice over with the
        // socket layer's own calls).
        std::this_thread::sleep_for(milliseconds(200));
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = steady_clock::now();
        std::this_thread::sleep_for(milliseconds(2000));
        cpu = ProcessCpuSeconds() - cpu0;
        wall = SecondsSince(t0);
        EXPECT_EQ(ConnectionCount(m_sink), 1) << "nobody admitted without a descriptor";
    }
    EXPECT_LT(cpu, 0.25 * wall) << "the accept loop spins at the limit";
    // Descriptors free again: the waiting viewers are taken and served.
    const auto freed = steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == 1 + kWaiting; }, 10000))
        << ConnectionCount(m_sink) << " listed";
    const double admitSeconds = SecondsSince(freed);
    const std::vector<BYTE> payload = Bytes(400, 3);
    ASSERT_EQ(Deliver(payload, 0, 10), S_OK);
    for (int fd : waiting) {
        std::vector<BYTE> got(payload.size());
        EXPECT_EQ(HostReadExactly(fd, got.data(), got.size(), 5000), got.size());
        EXPECT_EQ(got, payload);
    }
    std::printf(
        "at the descriptor limit: %.3f s of CPU in %.2f s; %d waiting viewers admitted %.3f s after "
        "descriptors freed\n",
        cpu, wall, kWaiting, admitSeconds);
}

}  // namespace
}  // namespace snktest
