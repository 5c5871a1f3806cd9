// The connection point at the process's descriptor limit: accept backs off
// instead of returning at once, a Close still ends the back-off, the queued
// client is taken once a descriptor is free; and, in this program whose
// trace flags send the lines to the debugger output (stderr with
// VORN_DEBUG_OUTPUT set), the limit is traced once per stretch and the
// recovery once, instead of a line per try.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "filtercommon/traceflags.h"
#include "netcon/qvtcpipconnection.h"
#include "netcon/qvtcpipconnectionpoint.h"
#include "netcon/qvtcpipprotocol.h"
#include "tests/netcon/hostsocket.h"

extern const DWORD TraceFlags = TRACE_ON | TRACE_DEBUGGER;

namespace {

using namespace netcontest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr HRESULT kTimedOut = HRESULT_FROM_WIN32(WSAETIMEDOUT);
constexpr HRESULT kInterrupted = HRESULT_FROM_WIN32(WSAEINTR);
constexpr HRESULT kNoDescriptor = HRESULT_FROM_WIN32(WSAEMFILE);

long long MsSince(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

CComPtr<IQVNetConnectionPoint> Listen(uint16_t port) {
    CComObject<CQVTcpipProtocol>* protocol = nullptr;
    EXPECT_EQ(CComObject<CQVTcpipProtocol>::CreateInstance(&protocol), S_OK);
    CComPtr<IQVNetProtocol> holder(protocol);
    std::u16string url = LoopbackUrl(port);
    CComPtr<IQVNetConnectionPoint> point;
    EXPECT_EQ(holder->CreateConnectionPoint(url.data(), &point), S_OK);
    return point;
}

// A listening point and a client queued on it. The point's first wait takes
// this thread's wake-up descriptor while one is free, before a test fills
// the table.
struct QueuedClient {
    QueuedClient() : port(FreeLoopbackPort()), point(Listen(port)) {
        if (!point) return;
        CComPtr<IQVNetConnection> none;
        EXPECT_EQ(point->GetConnection(&none, 10), kTimedOut);
        client = HostConnect(port);
    }
    ~QueuedClient() { CloseClient(); }
    QueuedClient(const QueuedClient&) = delete;
    QueuedClient& operator=(const QueuedClient&) = delete;
    bool Ready() const { return point && client >= 0; }
    void CloseClient() {
        if (client >= 0) HostClose(client);
        client = -1;
    }

    const uint16_t port;
    CComPtr<IQVNetConnectionPoint> point;
    int client = -1;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(ConnectionPoint, AtTheDescriptorLimitAcceptBacksOffAndTakesTheClientOnceOneIsFree) {
    QueuedClient first;
    ASSERT_TRUE(first.Ready());
    IQVNetConnectionPoint* point = first.point;
    CComPtr<IQVNetConnection> connection;
    // Started before the descriptors run out; joined on every way out.
    struct Closer {
        std::atomic<bool> started{false};
        std::atomic<bool> now{false};
        std::thread thread;
        ~Closer() {
            now = true;
            if (thread.joinable()) thread.join();
        }
    } closer;
    closer.thread = std::thread([&] {
        closer.started = true;
        for (int i = 0; i < 20000 && !closer.now; i++) std::this_thread::sleep_for(milliseconds(1));
        std::this_thread::sleep_for(milliseconds(30));
        point->Close();
    });
    for (int i = 0; i < 10000 && !closer.started; i++) std::this_thread::sleep_for(milliseconds(1));
    {
        DescriptorFill fill;
        ASSERT_TRUE(fill.Full());
        // The client waits in the listen queue with no descriptor to take
        // it: each call backs off before it says so, instead of returning
        // at once into a caller that would call again at once.
        int calls = 0;
        const auto start = steady_clock::now();
        while (MsSince(start) < 1500 && calls < 100000) {
            ASSERT_EQ(point->GetConnection(&connection, 1000), kNoDescriptor);
            calls++;
        }
        EXPECT_LE(calls, 40) << "in 1.5 s";
        // A Close from another thread still ends a back-off at once.
        closer.now = true;
        const auto closeStart = steady_clock::now();
        EXPECT_EQ(point->GetConnection(&connection, 5000), kInterrupted);
        EXPECT_LT(MsSince(closeStart), 5000);
    }
    first.CloseClient();

    // A second point: once descriptors are free again the queued client is
    // taken.
    QueuedClient second;
    ASSERT_TRUE(second.Ready());
    {
        DescriptorFill fill;
        ASSERT_TRUE(fill.Full());
        EXPECT_EQ(second.point->GetConnection(&connection, 1000), kNoDescriptor);
        // The accepted socket and its event need a few.
        fill.Release(16);
        EXPECT_EQ(second.point->GetConnection(&connection, 5000), S_OK);
    }
    ASSERT_TRUE(connection);
    BYTE byte = 0x5A;
    ULONG sent = 0;
    EXPECT_EQ(connection->Send(&byte, 1, &sent, 5000, 0, 0), S_OK);
    BYTE got = 0;
    EXPECT_EQ(HostReadSome(second.client, &got, 1, 5000), 1);
    EXPECT_EQ(got, 0x5A);
    connection.Release();
}

TEST(DescriptorLimitTrace, TheLimitIsTracedOncePerStretchAndTheRecoveryOnce) {
    setenv("VORN_DEBUG_OUTPUT", "1", 1);
    QueuedClient queued;
    ASSERT_TRUE(queued.Ready());
    IQVNetConnectionPoint* point = queued.point;
    CComPtr<IQVNetConnection> connection;
    // The capture's file is opened before the descriptors run out.
    testing::internal::CaptureStderr();
    {
        DescriptorFill fill;
        ASSERT_TRUE(fill.Full());
        for (int i = 0; i < 5; i++) EXPECT_EQ(point->GetConnection(&connection, 1000), kNoDescriptor);
        fill.Release(16);
        EXPECT_EQ(point->GetConnection(&connection, 5000), S_OK);
    }
    const std::string out = testing::internal::GetCapturedStderr();
    unsetenv("VORN_DEBUG_OUTPUT");
    EXPECT_EQ(Count(out, "(no descriptor free)"), 1u) << out;
    EXPECT_EQ(Count(out, "descriptors free again"), 1u) << out;
    connection.Release();
}

}  // namespace
