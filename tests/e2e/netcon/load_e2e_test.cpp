// The registered component under load, as the sink drives it: a connection
// accepted from a peer process that reads slowly through a small window
// takes a gigabyte complete and in order; a peer that stops reading holds the
// sender's memory at the queue's maximum until the sender's Send fails with
// the time-out after its 15 seconds.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/childpeer.h"
#include "tests/e2e/netcon/e2efixture.h"
#include "tests/netcon/hostsocket.h"
#include "tests/netcon/pattern.h"

namespace netcontest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vorn::test::ChildPeer;

constexpr HRESULT kTimedOut = (HRESULT)0x8007274C;

long long MsSince(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

class Load : public RegisteredComponent {
protected:
    // A listening point and the peer program connected to it.
    void Accept(const std::vector<std::string>& peerArgs) {
        const uint16_t port = FreeLoopbackPort();
        std::u16string url = LoopbackUrl(port);
        ASSERT_EQ(m_manager->CreateConnectionPoint(url.data(), &m_point), S_OK);
        std::vector<std::string> argv = {NETCON_PEER, peerArgs[0], std::to_string(port)};
        argv.insert(argv.end(), peerArgs.begin() + 1, peerArgs.end());
        ASSERT_TRUE(m_peer.Start(argv));
        ASSERT_TRUE(m_peer.WaitForLine("connected", 10000)) << m_peer.Output();
        ASSERT_EQ(m_point->GetConnection(&m_connection, 10000), S_OK);
    }

    CComPtr<IQVNetConnectionPoint> m_point;
    CComPtr<IQVNetConnection> m_connection;
    ChildPeer m_peer;
};

// The sender keeps its queue below the maximum by the queued duration, as
// the multiplexer does with the sink's fastest client: media time counts
// bytes here, so nothing is ever pruned and every byte must arrive.
TEST_F(Load, AGigabyteArrivesWholeAtASlowReader) {
    constexpr uint64_t kTotal = 1ull << 30;
    constexpr ULONG kRecord = 65536 - 333;  // never a whole number of chunks
    ASSERT_NO_FATAL_FAILURE(Accept({"read", std::to_string(kTotal)}));
    std::vector<uint8_t> buffer(kRecord);
    uint64_t sent = 0;
    const auto start = steady_clock::now();
    while (sent < kTotal) {
        ASSERT_LT(MsSince(start), 120000) << "stalled at " << sent;
        double queued = 0;
        ASSERT_EQ(m_connection->GetQueuedDuration(&queued), S_OK);
        if (queued > 1000000.0) {
            std::this_thread::sleep_for(milliseconds(1));
            continue;
        }
        const ULONG cb = (ULONG)std::min<uint64_t>(kRecord, kTotal - sent);
        FillPattern(buffer.data(), sent, cb);
        ULONG cbSent = 0;
        ASSERT_EQ(m_connection->Send(buffer.data(), cb, &cbSent, 15000, (LONGLONG)sent, (LONGLONG)(sent + cb)), S_OK)
            << "at " << sent;
        ASSERT_EQ(cbSent, cb);
        sent += cb;
    }
    // No further Send: the last bytes must still leave the queue.
    const int code = m_peer.Wait(120000);
    EXPECT_EQ(code, 0) << m_peer.Output();
    EXPECT_NE(m_peer.Output().find("received " + std::to_string(kTotal) + " intact"), std::string::npos)
        << m_peer.Output();
    RecordProperty("seconds", std::to_string(MsSince(start) / 1000.0));
}

TEST_F(Load, AReaderThatStopsBoundsTheSenderAndFailsItsSend) {
    ASSERT_NO_FATAL_FAILURE(Accept({"stall"}));
    std::vector<uint8_t> buffer(65536, 0xA5);
    const size_t residentBefore = ResidentBytes();
    size_t residentMax = residentBefore;
    HRESULT hr = S_OK;
    LONGLONG t = 0;
    long long longestSendMs = 0;
    const auto start = steady_clock::now();
    while (hr == S_OK && MsSince(start) < 60000) {
        const auto sendStart = steady_clock::now();
        hr = m_connection->Send(buffer.data(), (ULONG)buffer.size(), nullptr, 15000, t, t + 400000);
        longestSendMs = std::max(longestSendMs, MsSince(sendStart));
        t += 400000;
        residentMax = std::max(residentMax, ResidentBytes());
    }
    const long long elapsed = MsSince(start);
    EXPECT_EQ(hr, kTimedOut);
    EXPECT_GE(elapsed, 13000);
    EXPECT_LE(elapsed, 45000);
    // A Send waits for room at most one 75 ms wait, then drops old data.
    EXPECT_LT(longestSendMs, 5000);
    // 2 MB of queue and the socket buffers; the rest of a minute of Sends
    // was dropped, not kept.
    EXPECT_LT(residentMax - residentBefore, (size_t)64 << 20);
    RecordProperty("resident_growth_bytes", std::to_string(residentMax - residentBefore));
    EXPECT_EQ(m_connection->IsConnected(), S_OK);
    m_peer.Kill();
}

}  // namespace
}  // namespace netcontest
