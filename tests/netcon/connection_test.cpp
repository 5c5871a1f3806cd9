// The TCP protocol, its listening connection point and the connection, made
// directly inside this program (the component through COM is the whole-
// system tests' subject): accept and its time-outs, the one waiter, a Close
// from another thread, the connection's results before, while and after it
// is connected.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/netcon/hostsocket.h"
#include "netcon/qvtcpipconnection.h"
#include "netcon/qvtcpipconnectionpoint.h"
#include "netcon/qvtcpipprotocol.h"

namespace {

using namespace netcontest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Winsock errors in the HRESULT form that the connection objects return.
constexpr HRESULT kTimedOut = HRESULT_FROM_WIN32(WSAETIMEDOUT);
constexpr HRESULT kInProgress = HRESULT_FROM_WIN32(WSAEINPROGRESS);
constexpr HRESULT kAddressInUse = HRESULT_FROM_WIN32(WSAEADDRINUSE);
constexpr HRESULT kRefused = HRESULT_FROM_WIN32(WSAECONNREFUSED);
constexpr HRESULT kNotSocket = HRESULT_FROM_WIN32(WSAENOTSOCK);
constexpr HRESULT kInterrupted = HRESULT_FROM_WIN32(WSAEINTR);

long long MsSince(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// CreateInstance returns an object with a reference count of zero, and the CComPtr built from it
// holds the only reference, so the object dies with its last copy.
CComPtr<IQVNetProtocol> NewProtocol() {
    CComObject<CQVTcpipProtocol>* protocol = nullptr;
    EXPECT_EQ(CComObject<CQVTcpipProtocol>::CreateInstance(&protocol), S_OK);
    return CComPtr<IQVNetProtocol>(protocol);
}

// The u16string stays alive for the whole call, and its data() provides the writable pointer that
// the method takes.
HRESULT ListenOn(uint16_t port, IQVNetConnectionPoint** ppPoint) {
    std::u16string url = LoopbackUrl(port);
    return NewProtocol()->CreateConnectionPoint(url.data(), ppPoint);
}

// Returns a null pointer on failure, and puts the HRESULT in *phr when phr is given.
CComPtr<IQVNetConnectionPoint> Listen(uint16_t port, HRESULT* phr = nullptr) {
    CComPtr<IQVNetConnectionPoint> point;
    HRESULT hr = ListenOn(port, &point);
    if (phr) *phr = hr;
    return point;
}

TEST(ConnectionPoint, AcceptsAClientAndCarriesBytesBothWays) {
    const uint16_t port = FreeLoopbackPort();
    CComPtr<IQVNetConnectionPoint> point = Listen(port);
    ASSERT_TRUE(point);
    int client = HostConnect(port);
    ASSERT_GE(client, 0);
    CComPtr<IQVNetConnection> connection;
    ASSERT_EQ(point->GetConnection(&connection, 5000), S_OK);
    ASSERT_TRUE(connection);

    BYTE hello[] = {'h', 'e', 'l', 'l', 'o'};
    ULONG sent = 0;
    EXPECT_EQ(connection->Send(hello, sizeof(hello), &sent, 15000, 0, 0), S_OK);
    EXPECT_EQ(sent, sizeof(hello));
    char echo[5] = {};
    ASSERT_EQ(HostReadExactly(client, echo, 5, 5000), 5u);
    EXPECT_EQ(std::string(echo, 5), "hello");

    ASSERT_TRUE(HostWriteAll(client, "world", 5));
    BYTE buffer[16];
    ULONG received = 0;
    EXPECT_EQ(connection->Recv(buffer, sizeof(buffer), &received, 5000), S_OK);
    EXPECT_EQ(std::string((char*)buffer, received), "world");

    LPWSTR peer = nullptr;
    ASSERT_EQ(connection->GetPeerName(&peer), S_OK);
    EXPECT_EQ(std::u16string(peer), u"127.0.0.1");
    CoTaskMemFree(peer);
    EXPECT_EQ(connection->IsConnected(), S_OK);
    HostClose(client);
}

TEST(ConnectionPoint, ABusyPortIsRefused) {
    uint16_t port = 0;
    int other = HostListen(&port);
    ASSERT_GE(other, 0);
    HRESULT hr = S_OK;
    CComPtr<IQVNetConnectionPoint> point = Listen(port, &hr);
    // The host socket already holds the port, so the point fails with WSAEADDRINUSE and yields no
    // object.
    EXPECT_EQ(hr, kAddressInUse);
    EXPECT_FALSE(point);
    HostClose(other);
}

TEST(ConnectionPoint, AcceptTimesOutAndTheBacklogKeepsLaterClients) {
    const uint16_t port = FreeLoopbackPort();
    CComPtr<IQVNetConnectionPoint> point = Listen(port);
    ASSERT_TRUE(point);
    CComPtr<IQVNetConnection> connection;
    auto start = steady_clock::now();
    EXPECT_EQ(point->GetConnection(&connection, 1000), kTimedOut);
    // The 900 ms lower bound allows for timer slack below the 1000 ms asked for; the 10 s upper
    // bound only catches a wait that never ends.
    EXPECT_GE(MsSince(start), 900);
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_FALSE(connection);

    // Two clients that came while nobody accepted: two calls take them.
    int first = HostConnect(port);
    int second = HostConnect(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    CComPtr<IQVNetConnection> a, b;
    start = steady_clock::now();
    EXPECT_EQ(point->GetConnection(&a, 1000), S_OK);
    EXPECT_EQ(point->GetConnection(&b, 1000), S_OK);
    // Both calls finishing within 900 ms shows that neither waited for its time-out.
    EXPECT_LT(MsSince(start), 900);
    EXPECT_TRUE(a && b);
    // A null out-pointer fails before any wait.
    EXPECT_EQ(point->GetConnection(nullptr, 0), E_POINTER);
    HostClose(first);
    HostClose(second);
}

// The sink stops its accept loop by closing the point from another thread:
// the waiter wakes at once and nothing touches the freed socket afterwards.
TEST(ConnectionPoint, OneWaiterAtATimeAndCloseWakesIt) {
    const uint16_t port = FreeLoopbackPort();
    CComPtr<IQVNetConnectionPoint> point = Listen(port);
    ASSERT_TRUE(point);
    std::atomic<HRESULT> waiterResult{S_OK};
    std::atomic<long long> waiterMs{0};
    std::thread waiter([&] {
        CComPtr<IQVNetConnection> connection;
        // Tried again while the poller below holds the waiter's place.
        HRESULT hr = kInProgress;
        const auto start = steady_clock::now();
        while (hr == kInProgress && MsSince(start) < 5000) hr = point->GetConnection(&connection, 30000);
        waiterResult = hr;
        waiterMs = MsSince(start);
    });
    // A second caller fails at once while the first one waits.
    HRESULT hr = kTimedOut;
    CComPtr<IQVNetConnection> second;
    const auto start = steady_clock::now();
    while (hr == kTimedOut && MsSince(start) < 5000) hr = point->GetConnection(&second, 0);
    EXPECT_EQ(hr, kInProgress);
    EXPECT_FALSE(second);

    EXPECT_EQ(point->Close(), S_OK);
    waiter.join();
    // Close ends the 30 s wait at once with WSAEINTR, well inside the 10 s bound.
    EXPECT_EQ(waiterResult.load(), kInterrupted);
    EXPECT_LT(waiterMs.load(), 10000);

    const auto after = steady_clock::now();
    // After Close the point has no socket, so GetConnection fails at once instead of waiting 5 s,
    // and a second Close still succeeds.
    EXPECT_EQ(point->GetConnection(&second, 5000), kNotSocket);
    EXPECT_LT(MsSince(after), 1000);
    EXPECT_EQ(point->Close(), S_OK);
    EXPECT_LT(HostConnect(port), 0) << "the point still listens";
}

// Close and GetConnection racing from two threads, many times: every call
// ends, and a freed socket is never used (the sanitizers watch that).
TEST(ConnectionPoint, CloseRacingWithAcceptsIsSafe) {
    for (int round = 0; round < 30; ++round) {
        const uint16_t port = FreeLoopbackPort();
        CComPtr<IQVNetConnectionPoint> point = Listen(port);
        ASSERT_TRUE(point);
        std::thread waiter([&] {
            for (int i = 0; i < 5; ++i) {
                CComPtr<IQVNetConnection> connection;
                // The results are ignored; a round only needs every call to return.
                point->GetConnection(&connection, 200);
            }
        });
        // A delay of 0 to 6 ms moves the Close to different points within the waiter's five 200 ms
        // calls.
        std::this_thread::sleep_for(milliseconds(round % 7));
        point->Close();
        waiter.join();
    }
}

TEST(ConnectionPoint, ReleasingTheLastReferenceStopsListening) {
    const uint16_t port = FreeLoopbackPort();
    CComPtr<IQVNetConnectionPoint> point = Listen(port);
    ASSERT_TRUE(point);
    // The client stays unaccepted in the backlog, yet releasing the point must still stop the
    // listening.
    int client = HostConnect(port);
    EXPECT_GE(client, 0);
    HostClose(client);
    point.Release();
    EXPECT_LT(HostConnect(port), 0);
}

TEST(Connection, WithoutASocketEveryCallButTheHarmlessOnesFails) {
    CComObject<CQVTcpipConnection>* object = nullptr;
    ASSERT_EQ(CQVTcpipConnection::Create(&object), S_OK);
    CComPtr<IQVNetConnection> connection;
    // Attach does not add a reference.
    connection.Attach(object);

    BYTE bytes[4] = {1, 2, 3, 4};
    ULONG sent = 99;
    // A zero-length send succeeds with nothing sent even without a socket, while any real send
    // fails; the count is set to 0 in both cases.
    EXPECT_EQ(connection->Send(bytes, 0, &sent, 1000, 0, 0), S_OK);
    EXPECT_EQ(sent, 0u);
    sent = 99;
    EXPECT_EQ(connection->Send(bytes, 4, &sent, 1000, 0, 0), E_FAIL);
    EXPECT_EQ(sent, 0u);
    ULONG received = 99;
    EXPECT_EQ(connection->Recv(bytes, 4, &received, 0), E_FAIL);
    EXPECT_EQ(received, 0u);
    // A null count pointer gives E_POINTER rather than E_FAIL.
    EXPECT_EQ(connection->Recv(bytes, 4, nullptr, 0), E_POINTER);
    double duration = -1;
    EXPECT_EQ(connection->GetQueuedDuration(&duration), E_FAIL);
    LPWSTR peer = nullptr;
    EXPECT_EQ(connection->GetPeerName(&peer), E_FAIL);
    EXPECT_EQ(connection->FlushBuffers(), E_FAIL);
    EXPECT_EQ(connection->IsConnected(), S_FALSE);
    // Cancelling and disconnecting are harmless on a connection that never had a socket, even when
    // repeated.
    EXPECT_EQ(connection->CancelBlockingCall(), S_OK);
    EXPECT_EQ(connection->Disconnect(), S_OK);
    EXPECT_EQ(connection->Disconnect(), S_OK);

    // Handed over as IQVNetConnection only.
    IUnknown* unknown = nullptr;
    EXPECT_EQ(connection->QueryInterface(IID_IQVNetConnection1, (void**)&unknown), E_NOINTERFACE);
    ASSERT_EQ(connection->QueryInterface(IID_IMarshal, (void**)&unknown), S_OK);
    unknown->Release();
    ASSERT_EQ(connection->QueryInterface(IID_IUnknown, (void**)&unknown), S_OK);
    unknown->Release();

    // Attaching no socket leaves it broken.
    ASSERT_EQ(object->Attach(INVALID_SOCKET), S_OK);
    EXPECT_EQ(connection->Send(bytes, 4, &sent, 1000, 0, 0), E_FAIL);
    EXPECT_EQ(connection->IsConnected(), S_FALSE);
}

// An accepted connection and the host socket at its other end.
class AcceptedConnection : public testing::Test {
protected:
    void SetUp() override {
        m_port = FreeLoopbackPort();
        const uint16_t port = m_port;
        ASSERT_EQ(ListenOn(port, &m_point), S_OK);
        // The peer's receive-buffer size is given at connect time, so it shapes the window from
        // the start.
        m_peer = HostConnect(port, m_peerReceiveBuffer);
        ASSERT_GE(m_peer, 0);
        ASSERT_EQ(m_point->GetConnection(&m_connection, 5000), S_OK);
    }
    void TearDown() override {
        m_connection.Release();
        m_point.Release();
        HostClose(m_peer);
    }

    // Sends 64 KB records until the result is not S_OK, for at most 20 s.
    HRESULT SendUntilFailure(ULONG nTimeout, ULONG* pcbSent) {
        // Each 64 KB record carries media times t to t+10, with t advancing by 10 per record.
        // *pcbSent ends as the last call reported it, which is the failing call.
        std::vector<BYTE> buffer(65536, 0x42);
        HRESULT hr = S_OK;
        const auto start = steady_clock::now();
        LONGLONG t = 0;
        while (hr == S_OK && MsSince(start) < 20000) {
            hr = m_connection->Send(buffer.data(), (ULONG)buffer.size(), pcbSent, nTimeout, t, t + 10);
            t += 10;
            if (hr == S_OK) std::this_thread::sleep_for(milliseconds(1));
        }
        return hr;
    }

    // A new peer and its accepted connection on the same point.
    int ReconnectPeer() {
        const int peer = HostConnect(m_port, m_peerReceiveBuffer);
        // Called only after m_connection has been released, because GetConnection writes into it.
        if (peer < 0 || m_point->GetConnection(&m_connection, 5000) != S_OK) return -1;
        return peer;
    }

    int m_peerReceiveBuffer = 0;  // 0: the host's default
    uint16_t m_port = 0;
    CComPtr<IQVNetConnectionPoint> m_point;
    CComPtr<IQVNetConnection> m_connection;
    int m_peer = -1;
};

// A peer with a small receive window, so that the socket fills early.
class AcceptedSmallWindowConnection : public AcceptedConnection {
protected:
    // A peer receive buffer of 16384 bytes makes the socket fill after far less data than the host
    // default would allow.
    AcceptedSmallWindowConnection() { m_peerReceiveBuffer = 16384; }
};

TEST_F(AcceptedSmallWindowConnection, QueuedDurationCoversWhatTheSocketHasNotTaken) {
    double duration = -1;
    ASSERT_EQ(m_connection->GetQueuedDuration(&duration), S_OK);
    EXPECT_EQ(duration, 0.0);
    EXPECT_EQ(m_connection->GetQueuedDuration(nullptr), E_POINTER);

    // Without media time, fill the socket so that what follows stays queued.
    std::vector<BYTE> filler(16384, 0x11);
    // 64 records of 16384 bytes, 1048576 bytes in all and with no media times, fill the socket and
    // the peer's window, so the next packet stays queued.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(m_connection->Send(filler.data(), 16384, nullptr, 60000, 0, 0), S_OK);
    BYTE packet[100] = {};
    ASSERT_EQ(m_connection->Send(packet, sizeof(packet), nullptr, 60000, 0, 400000), S_OK);
    ASSERT_EQ(m_connection->GetQueuedDuration(&duration), S_OK);
    // The queued packet spans media times 0 to 400000, so the queued duration reads 400000.
    EXPECT_EQ(duration, 400000.0);

    std::vector<BYTE> sink(64 * 16384 + sizeof(packet));
    // Reading all 1048676 bytes lets the connection drain, and the duration then falls back to 0
    // within 10 s.
    ASSERT_EQ(HostReadExactly(m_peer, sink.data(), sink.size(), 20000), sink.size());
    const auto start = steady_clock::now();
    do {
        m_connection->GetQueuedDuration(&duration);
    } while (duration != 0.0 && MsSince(start) < 10000);
    EXPECT_EQ(duration, 0.0);
}

TEST_F(AcceptedConnection, DisconnectStopsEverythingButTheHarmlessCalls) {
    EXPECT_EQ(m_connection->Disconnect(), S_OK);
    EXPECT_EQ(m_connection->Disconnect(), S_OK);
    double duration = 0;
    EXPECT_EQ(m_connection->GetQueuedDuration(&duration), E_FAIL);
    EXPECT_EQ(m_connection->IsConnected(), S_FALSE);
    BYTE byte = 0;
    ULONG sent = 99;
    EXPECT_EQ(m_connection->Send(&byte, 1, &sent, 1000, 0, 0), E_FAIL);
    EXPECT_EQ(sent, 0u);
    char buffer[4];
    EXPECT_EQ(HostReadSome(m_peer, buffer, sizeof(buffer), 5000), 0) << "the peer sees the end of data";
}

TEST_F(AcceptedConnection, ASendAfterThePeerResetFails) {
    HostReset(m_peer);
    m_peer = -1;
    ULONG sent = 99;
    // Early records may still be taken before the reset arrives. The loop returns the first
    // failure, and that failing call must report a count of 0.
    EXPECT_EQ(SendUntilFailure(15000, &sent), E_FAIL);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(m_connection->IsConnected(), S_FALSE);
}

TEST_F(AcceptedSmallWindowConnection, ASendAfterATimedOutSendFailsButTheConnectionStands) {
    ULONG sent = 99;
    // The peer never reads, so with the small window a send soon runs out its 200 ms and returns
    // WSAETIMEDOUT with nothing sent. That time-out does not break the connection.
    EXPECT_EQ(SendUntilFailure(200, &sent), kTimedOut);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(m_connection->IsConnected(), S_OK);
}

// Releasing the last reference ends the connection whether or not its
// socket thread ever started (a send the socket takes at once starts none,
// one it does not take starts it): the peer gets every byte and then the
// end of data, and a socket thread that ran has been waited for.
TEST_F(AcceptedSmallWindowConnection, ReleasingTheLastReferenceEndsItWithOrWithoutItsSocketThread) {
    struct Case {
        const char* name;
        ULONG cbSend;
        int socketThreads;
    };
    // 64 bytes are taken by the socket at once and start no socket thread. 4 MB (4194304 bytes) is
    // more than the socket takes, so it starts one.
    const Case kCases[] = {
        {"a few bytes, taken at once", 64, 0},
        {"more than the socket takes", 4u << 20, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The first case uses SetUp's connection. The second needs a new peer and connection
        // because the first case released them.
        if (m_connection == NULL) {
            m_peer = ReconnectPeer();
            ASSERT_GE(m_peer, 0);
        }
        std::vector<BYTE> bytes(c.cbSend, 0x5a);
        ULONG sent = 0;
        ASSERT_EQ(m_connection->Send(bytes.data(), c.cbSend, &sent, 15000, 0, 10), S_OK);
        std::vector<BYTE> wire(c.cbSend);
        EXPECT_EQ(HostReadExactly(m_peer, wire.data(), c.cbSend, 20000), (size_t)c.cbSend);
        EXPECT_EQ(wire, bytes);
        // Threads are counted while the connection still lives, so the release must lower the
        // count by the case's number of socket threads.
        const int threads = CountThreads();
        m_connection.Release();
        char byte = 0;
        EXPECT_EQ(HostReadSome(m_peer, &byte, 1, 5000), 0) << "then the end of data";
        // The host may take a moment to let the task go.
        const auto start = steady_clock::now();
        while (CountThreads() > threads - c.socketThreads && MsSince(start) < 5000)
            std::this_thread::sleep_for(milliseconds(1));
        EXPECT_LE(CountThreads(), threads - c.socketThreads);
        HostClose(m_peer);
        // Set to -1 once closed, so no later close reaches the same socket again.
        m_peer = -1;
    }
}

TEST_F(AcceptedConnection, AbortFromAnotherThreadEndsAWaitingReceiveAtOnceAndThePeerSeesTheEnd) {
    CComQIPtr<IQVNetAbort> abort(m_connection);
    ASSERT_TRUE(abort);
    std::atomic<bool> returned{false};
    HRESULT hrRecv = S_OK;
    ULONG received = 99;
    BYTE buffer[16];
    std::thread reader([&] {
        hrRecv = m_connection->Recv(buffer, sizeof(buffer), &received, 30000);
        returned = true;
    });
    // The receive is waiting on the socket's events (or about to).
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(returned.load());
    const auto start = steady_clock::now();
    EXPECT_EQ(abort->Abort(), S_OK);
    while (!returned && MsSince(start) < 20000) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(returned.load()) << "the receive still waits: only its own 30 s time-out would end it";
    // hrRecv and received are read only after join, which makes the reader thread's writes
    // visible.
    reader.join();
    // Either a failure or a receive of zero bytes counts as ended by the abort.
    EXPECT_TRUE(FAILED(hrRecv) || received == 0) << std::hex << hrRecv << " " << received;
    EXPECT_EQ(m_connection->IsConnected(), S_FALSE);
    BYTE byte = 1;
    EXPECT_TRUE(FAILED(m_connection->Send(&byte, 1, nullptr, 1000, 0, 0)));
    char peerBuffer[4];
    EXPECT_EQ(HostReadSome(m_peer, peerBuffer, sizeof(peerBuffer), 5000), 0) << "the peer sees the end of data";
    // Aborting again, and after the owner's Disconnect, does nothing.
    EXPECT_EQ(abort->Abort(), S_OK);
    EXPECT_EQ(m_connection->Disconnect(), S_OK);
    EXPECT_EQ(abort->Abort(), S_OK);
}

TEST(Protocol, ConnectReachesAListeningPointAndFailsCleanly) {
    CComPtr<IQVNetProtocol> protocol = NewProtocol();
    CComPtr<IQVNetConnection> connection;
    std::u16string url = LoopbackUrl(FreeLoopbackPort());
    // A null URL or a null out-pointer gives E_POINTER before any network work is done.
    EXPECT_EQ(protocol->Connect(nullptr, &connection, 1000), E_POINTER);
    EXPECT_EQ(protocol->Connect(url.data(), nullptr, 1000), E_POINTER);
    EXPECT_EQ(protocol->CreateConnectionPoint(nullptr, nullptr), E_POINTER);
    // Nothing listens on the fresh port, so the connect is refused and the out-pointer stays null.
    EXPECT_EQ(protocol->Connect(url.data(), &connection, 5000), kRefused);
    EXPECT_FALSE(connection);

    uint16_t port = 0;
    int listener = HostListen(&port);
    ASSERT_GE(listener, 0);
    url = LoopbackUrl(port);
    ASSERT_EQ(protocol->Connect(url.data(), &connection, 5000), S_OK);
    // Connect has already returned before the host accepts, because the kernel completes the
    // handshake into the listener's backlog.
    int peer = HostAccept(listener, 5000);
    ASSERT_GE(peer, 0);
    BYTE bytes[3] = {7, 8, 9};
    ASSERT_EQ(connection->Send(bytes, 3, nullptr, 1000, 0, 0), S_OK);
    BYTE echo[3] = {};
    EXPECT_EQ(HostReadExactly(peer, echo, 3, 5000), 3u);
    EXPECT_EQ(std::memcmp(echo, bytes, 3), 0);
    connection.Release();
    HostClose(peer);
    HostClose(listener);
}

}  // namespace
