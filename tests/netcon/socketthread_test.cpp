// The socket thread against a plain socket on 127.0.0.1: receives and their
// time-outs, orderly and abortive ends, partial sends to a slow reader, a
// stalled reader, the single waiter, and the exit command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/netcon/hostsocket.h"
#include "objbase.h"
#include "tests/netcon/pattern.h"
#include "tests/netcon/threadpeer.h"
#include "netcon/socketthread.h"

namespace {

using namespace netcontest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr HRESULT kTimedOut = HRESULT_FROM_WIN32(WSAETIMEDOUT);
constexpr HRESULT kReset = HRESULT_FROM_WIN32(WSAECONNRESET);
constexpr HRESULT kInProgress = HRESULT_FROM_WIN32(WSAEINPROGRESS);
constexpr HRESULT kRefused = HRESULT_FROM_WIN32(WSAECONNREFUSED);
constexpr HRESULT kAddressNotAvailable = HRESULT_FROM_WIN32(WSAEADDRNOTAVAIL);
constexpr HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

long long MsSince(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

TEST(SocketThread, FormatNetworkEventsNamesTheBits) {
    const struct {
        LONG events;
        const char* text;
    } cases[] = {
        {0x23, "FD_READ | FD_WRITE | FD_CLOSE"},
        {0x40, "0x00000040"},
        {0x41, "FD_READ | 0x00000040"},
        {0, "0x00000000"},
        {0x3F, "FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE | FD_OOB | FD_ACCEPT"},
        {0x318, "FD_CONNECT | FD_ACCEPT | 0x00000300"},
    };
    char szText[CSocketThread::kcchNetworkEvents];
    for (const auto& c : cases)
        EXPECT_STREQ(CSocketThread::FormatNetworkEvents(c.events, szText, sizeof(szText)), c.text) << c.events;
    // A short buffer gets the text cut at its end, terminated.
    char szShort[12];
    EXPECT_STREQ(CSocketThread::FormatNetworkEvents(0x23, szShort, sizeof(szShort)), "FD_READ | F");
}

// A socket thread on an accepted socket, as the sink's connections are,
// with a host socket at the other end that the test drives.
class ConnectedSocketThread : public testing::Test {
protected:
    void SetUp() override {
        WSADATA wsaData;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsaData), 0);
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(listener, INVALID_SOCKET);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int cbAddress = sizeof(address);
        ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, (sockaddr*)&address, &cbAddress), 0);
        m_peer = HostConnect(ntohs(address.sin_port), m_peerReceiveBuffer);
        SOCKET accepted = m_peer >= 0 ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
        closesocket(listener);
        ASSERT_NE(accepted, INVALID_SOCKET);
        HRESULT hr = S_OK;
        m_thread = std::make_unique<CSocketThread>(&hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(m_thread->Attach(accepted), S_OK);
        // The cases below command a running worker, whose run loop is in
        // force once CMD_RUN is answered.
        ASSERT_EQ(m_thread->StartWorker(), S_OK);
        ASSERT_EQ(m_thread->CallWorker(CMD_RUN), (DWORD)S_OK);
    }
    void TearDown() override {
        m_thread.reset();
        HostClose(m_peer);
        m_peer = -1;
        WSACleanup();
    }

    // Queues the pattern from the stream offset on in records of cbRecord,
    // keeping the queue below its maximum (media time counts bytes).
    HRESULT SendPattern(uint64_t cbTotal, ULONG cbRecord, ULONG nTimeout) {
        std::vector<uint8_t> buffer(cbRecord);
        const auto deadline = steady_clock::now() + std::chrono::seconds(60);
        while (m_sent < cbTotal) {
            LONGLONG queued = 0;
            m_thread->GetDuration(&queued);
            if (queued > 1000000) {
                if (steady_clock::now() > deadline) return E_ABORT;
                std::this_thread::sleep_for(milliseconds(1));
                continue;
            }
            const ULONG cb = (ULONG)std::min<uint64_t>(cbRecord, cbTotal - m_sent);
            FillPattern(buffer.data(), m_sent, cb);
            HRESULT hr = m_thread->QueueSend(buffer.data(), cb, nTimeout, (LONGLONG)m_sent, (LONGLONG)(m_sent + cb));
            if (hr != S_OK) return hr;
            m_sent += cb;
        }
        return S_OK;
    }

    int m_peerReceiveBuffer = 0;  // 0: the host's default
    int m_peer = -1;
    std::unique_ptr<CSocketThread> m_thread;
    uint64_t m_sent = 0;
};

TEST_F(ConnectedSocketThread, ReceiveTimeOutsAndPollsLeaveSendsWorking) {
    const struct {
        ULONG nTimeout;
        HRESULT hr;
        bool waits;
    } cases[] = {
        {0, S_OK, false},
        {INFINITE, S_OK, false},
        {0x80000000u, S_OK, false},
        {300, kTimedOut, true},
    };
    uint64_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nTimeout);
        BYTE buffer[64];
        ULONG received = 99;
        const auto start = steady_clock::now();
        EXPECT_EQ(m_thread->Recv(buffer, sizeof(buffer), c.nTimeout, &received), c.hr);
        EXPECT_EQ(received, 0u);
        if (c.waits) {
            EXPECT_GE(MsSince(start), 250);
        }
        EXPECT_LT(MsSince(start), 5000);
        // Neither a time-out nor an empty poll is a failure of the socket.
        EXPECT_EQ(m_thread->LastError(), S_OK);
        uint8_t bytes[10];
        FillPattern(bytes, sent, sizeof(bytes));
        ASSERT_EQ(m_thread->QueueSend(bytes, sizeof(bytes), 1000, 0, 0), S_OK);
        uint8_t echo[10] = {};
        ASSERT_EQ(HostReadExactly(m_peer, echo, sizeof(echo), 5000), sizeof(echo));
        EXPECT_EQ(std::memcmp(echo, bytes, sizeof(echo)), 0);
        sent += sizeof(bytes);
    }
    EXPECT_FALSE(m_thread->IsBroken());
}

TEST_F(ConnectedSocketThread, AnOrderlyCloseIsTheEndOfData) {
    ASSERT_TRUE(HostWriteAll(m_peer, "abc", 3));
    HostClose(m_peer);
    m_peer = -1;
    BYTE buffer[16];
    ULONG received = 0;
    ASSERT_EQ(m_thread->Recv(buffer, sizeof(buffer), 5000, &received), S_OK);
    ASSERT_EQ(received, 3u);
    EXPECT_EQ(std::string((char*)buffer, 3), "abc");
    for (ULONG nTimeout : {5000u, 0u, 5000u}) {
        EXPECT_EQ(m_thread->Recv(buffer, sizeof(buffer), nTimeout, &received), S_OK);
        EXPECT_EQ(received, 0u);
    }
}

TEST_F(ConnectedSocketThread, ACloseWhileAReceiveWaitsEndsItWithTheEndOfData) {
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(100));
        HostClose(m_peer);
    });
    BYTE buffer[16];
    ULONG received = 99;
    const auto start = steady_clock::now();
    EXPECT_EQ(m_thread->Recv(buffer, sizeof(buffer), 20000, &received), S_OK);
    EXPECT_EQ(received, 0u);
    EXPECT_LT(MsSince(start), 10000);
    closer.join();
    m_peer = -1;
}

TEST_F(ConnectedSocketThread, AResetIsReturnedAndBreaksTheConnection) {
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "reset while the receive waits" : "reset before the receive");
        if (waiting) {
            // A second connection for the second case.
            TearDown();
            SetUp();
        }
        std::thread resetter([&] {
            if (waiting) std::this_thread::sleep_for(milliseconds(100));
            HostReset(m_peer);
        });
        if (!waiting) resetter.join();
        BYTE buffer[16];
        ULONG received = 99;
        HRESULT hr = S_OK;
        // The reset may take a moment to arrive when nothing waits for it.
        const auto start = steady_clock::now();
        do {
            hr = m_thread->Recv(buffer, sizeof(buffer), 1000, &received);
        } while (hr == kTimedOut && MsSince(start) < 10000);
        if (waiting) resetter.join();
        m_peer = -1;
        EXPECT_EQ(hr, kReset);
        EXPECT_EQ(received, 0u);
        EXPECT_TRUE(m_thread->IsBroken());
        BYTE byte = 1;
        EXPECT_EQ(m_thread->QueueSend(&byte, 1, 1000, 0, 0), kReset);
    }
}

// A peer with a small receive window.
class SlowReaderSocketThread : public ConnectedSocketThread {
protected:
    SlowReaderSocketThread() { m_peerReceiveBuffer = 16384; }
};

// A reader with a small window that takes irregular amounts and pauses: the
// socket takes chunks in parts and often not at all. Every byte arrives
// once, in order, including the last ones after the final Send.
TEST_F(SlowReaderSocketThread, PartialSendsKeepTheStreamWhole) {
    constexpr uint64_t kTotal = 8u << 20;
    PatternChecker checker;
    std::thread reader([&] {
        std::vector<uint8_t> buffer(70000);
        size_t step = 0;
        while (checker.Offset() < kTotal) {
            const size_t want = 1 + (step * 7919) % buffer.size();
            const long n = HostReadSome(m_peer, buffer.data(), want, 30000);
            if (n <= 0) break;
            checker.Feed(buffer.data(), (size_t)n);
            if (++step % 2 == 0) std::this_thread::sleep_for(milliseconds(1));
        }
    });
    // Record sizes that never line up with the chunks.
    EXPECT_EQ(SendPattern(kTotal, 12345, 15000), S_OK);
    reader.join();
    EXPECT_EQ(checker.Offset(), kTotal) << "the last bytes were left in the queue";
    EXPECT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
    EXPECT_EQ(m_thread->LastError(), S_OK);
}

// A fresh socket's first stall meets the FD_WRITE recorded when it was
// selected, so the send after that wait would block again, often in the
// middle of a chunk: the chunk must go on from where it stopped, not from
// its start. Fresh sockets, many times, so that some stall mid-chunk.
TEST_F(SlowReaderSocketThread, AChunkThatWouldBlockAgainGoesOnFromItsOffset) {
    constexpr uint64_t kTotal = 900000;  // far more than the socket takes, well within the queue
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            TearDown();
            SetUp();
            m_sent = 0;
        }
        ASSERT_EQ(SendPattern(kTotal, 5000, 15000), S_OK);
        // The worker has stalled once the queue stops draining.
        LONGLONG last = -1, queued = 0;
        for (int steady = 0, i = 0; steady < 3 && i < 500; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
            m_thread->GetDuration(&queued);
            steady = queued == last ? steady + 1 : 0;
            last = queued;
        }
        std::vector<uint8_t> received(kTotal);
        ASSERT_EQ(HostReadExactly(m_peer, received.data(), kTotal, 20000), kTotal);
        PatternChecker checker;
        checker.Feed(received.data(), kTotal);
        ASSERT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
    }
}

// A client that keeps up takes every record on the producer's thread: the
// worker woke only for its first look at the ring when it started, not once
// per record, and the bytes arrive whole and in order.
TEST_F(ConnectedSocketThread, AClientThatKeepsUpNeverWakesTheWorker) {
    constexpr ULONG kRecord = 1000;
    constexpr int kRecords = 200;
    std::vector<uint8_t> record(kRecord), got(kRecord);
    PatternChecker checker;
    for (int i = 0; i < kRecords; ++i) {
        FillPattern(record.data(), m_sent, kRecord);
        ASSERT_EQ(m_thread->QueueSend(record.data(), kRecord, 15000, (LONGLONG)m_sent, (LONGLONG)(m_sent + kRecord)),
                  S_OK);
        m_sent += kRecord;
        // The peer reads each record before the next is sent, so the
        // socket always has room.
        ASSERT_EQ(HostReadExactly(m_peer, got.data(), kRecord, 10000), kRecord) << "record " << i;
        checker.Feed(got.data(), kRecord);
    }
    EXPECT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
    EXPECT_LE(m_thread->WakeCount(), 2u) << "the worker was woken for records the socket took at once";
    EXPECT_EQ(m_thread->LastError(), S_OK);
}

// A reader that pauses: the socket takes the first records on the
// producer's thread, then part of one or none at all; the rest waits in the
// ring behind nothing else, and the worker writes it, and everything queued
// after it, in order once the reader reads again.
TEST_F(SlowReaderSocketThread, WhatTheSocketCannotTakeAtOnceTheWorkerWritesInOrder) {
    // Far more than the socket buffers hold, well within the queue.
    constexpr uint64_t kTotal = 700000;
    for (ULONG cbRecord : {1000u, 3000u, 40000u}) {
        SCOPED_TRACE(cbRecord);
        if (cbRecord != 1000u) {
            TearDown();
            SetUp();
            m_sent = 0;
        }
        ASSERT_EQ(SendPattern(kTotal, cbRecord, 15000), S_OK);
        LONGLONG queued = 0;
        m_thread->GetDuration(&queued);
        EXPECT_GT(queued, 0) << "the stalled socket took everything";
        std::vector<uint8_t> received(kTotal);
        ASSERT_EQ(HostReadExactly(m_peer, received.data(), kTotal, 20000), kTotal);
        PatternChecker checker;
        checker.Feed(received.data(), kTotal);
        EXPECT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
        EXPECT_EQ(m_thread->LastError(), S_OK);
    }
}

// A send that fails on the producer's thread is not reported there: the
// record is queued, the worker's send meets the same failure and stores it,
// and the Sends after that return it, as for any queued record.
TEST_F(ConnectedSocketThread, AFailedDirectSendIsReportedByALaterSend) {
    HostReset(m_peer);
    m_peer = -1;
    BYTE bytes[100] = {};
    HRESULT hr = S_OK;
    const auto start = steady_clock::now();
    while (hr == S_OK && MsSince(start) < 10000) {
        hr = m_thread->QueueSend(bytes, sizeof bytes, 15000, 0, 0);
        if (hr == S_OK) std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(hr, kReset);
    EXPECT_TRUE(m_thread->IsBroken());
    EXPECT_EQ(m_thread->QueueSend(bytes, sizeof bytes, 15000, 0, 0), kReset);
}

// A reader that stops: once the socket buffers are full, a chunk waits its
// time-out for FD_WRITE, the time-out is stored and later Sends fail with
// it, while the connection itself is not broken.
TEST_F(ConnectedSocketThread, AStalledReaderTimesTheSenderOut) {
    for (ULONG nTimeout : {500u, 0u}) {
        SCOPED_TRACE(nTimeout);
        if (nTimeout == 0) {
            TearDown();
            SetUp();
        }
        std::vector<uint8_t> buffer(65536, 0x5A);
        HRESULT hr = S_OK;
        const auto start = steady_clock::now();
        LONGLONG t = 0;
        while (hr == S_OK && MsSince(start) < 20000) {
            hr = m_thread->QueueSend(buffer.data(), (ULONG)buffer.size(), nTimeout, t, t + 1000);
            t += 1000;
        }
        EXPECT_EQ(hr, kTimedOut);
        EXPECT_FALSE(m_thread->IsBroken());
    }
}

TEST_F(ConnectedSocketThread, OnlyOneThreadWaitsAndTheExitCommandEndsTheWait) {
    // Fill the socket until the worker waits for FD_WRITE.
    std::vector<uint8_t> buffer(65536, 0x33);
    LONGLONG t = 0;
    HRESULT hr = S_OK;
    BYTE byte;
    ULONG received = 0;
    const auto start = steady_clock::now();
    while (MsSince(start) < 10000) {
        ASSERT_EQ(m_thread->QueueSend(buffer.data(), (ULONG)buffer.size(), 60000, t, t + 1), S_OK);
        t += 1;
        hr = m_thread->Recv(&byte, 1, 50, &received);
        if (hr == kInProgress) break;
    }
    ASSERT_EQ(hr, kInProgress) << "the worker never waited for FD_WRITE";
    EXPECT_EQ(received, 0u);
    // The destructor's exit command ends the 60 s wait at once.
    const auto exitStart = steady_clock::now();
    m_thread.reset();
    EXPECT_LT(MsSince(exitStart), 5000);
}

// A producer whose record the socket cannot take waits for the socket
// itself only through the single waiter slot: while a receive holds it, the
// producer queues the rest for the worker at once instead of waiting out its
// (here very long) remove wait, the worker writes it in order, and the
// receive still gets the byte meant for it.
TEST_F(ConnectedSocketThread, AProducerQueuesItsRestWhileAReceiveHoldsTheWaiterSlot) {
    // Far more than both socket buffers, and within what the ring takes
    // without waiting for room.
    constexpr ULONG kRecord = 400000;
    m_thread->SetRemoveWait(60000);
    HRESULT hrRecv = E_FAIL;
    BYTE byte = 0;
    ULONG received = 0;
    std::thread reader([&] { hrRecv = m_thread->Recv(&byte, 1, 20000, &received); });
    const auto start = steady_clock::now();
    while (!m_thread->HasWaiter() && MsSince(start) < 10000) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(m_thread->HasWaiter()) << "the receive never waited";
    std::vector<uint8_t> bytes(kRecord);
    FillPattern(bytes.data(), 0, kRecord);
    const auto sendStart = steady_clock::now();
    EXPECT_EQ(m_thread->QueueSend(bytes.data(), kRecord, 60000, 0, kRecord), S_OK);
    EXPECT_LT(MsSince(sendStart), 5000) << "the producer waited beside the receive";
    std::vector<uint8_t> wire(kRecord);
    EXPECT_EQ(HostReadExactly(m_peer, wire.data(), kRecord, 20000), kRecord);
    PatternChecker checker;
    checker.Feed(wire.data(), kRecord);
    EXPECT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
    EXPECT_TRUE(HostWriteAll(m_peer, "r", 1));
    reader.join();
    EXPECT_EQ(hrRecv, S_OK);
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(byte, 'r');
    EXPECT_EQ(m_thread->LastError(), S_OK);
}

// A command for the worker ends a producer's own wait for the socket at
// once: the rest of its record is queued, not lost, the command is not held
// up for the producer's remove wait, and once the worker runs again the
// reader gets the whole record in order.
TEST_F(ConnectedSocketThread, ACommandEndsAProducersOwnWaitAndItsRestIsQueued) {
    constexpr ULONG kRecord = 400000;
    m_thread->SetRemoveWait(60000);
    std::vector<uint8_t> bytes(kRecord);
    FillPattern(bytes.data(), 0, kRecord);
    HRESULT hrSend = E_FAIL;
    std::atomic<bool> sent{false};
    std::thread producer([&] {
        hrSend = m_thread->QueueSend(bytes.data(), kRecord, 60000, 0, kRecord);
        sent = true;
    });
    // The reader takes nothing, so the producer ends up waiting on the
    // socket, in its waiter slot.
    const auto start = steady_clock::now();
    while (!m_thread->HasWaiter() && !sent && MsSince(start) < 10000) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_FALSE(sent) << "the producer did not wait for the socket";
    const auto commandStart = steady_clock::now();
    EXPECT_EQ(m_thread->CallWorker(CMD_NOOP), (DWORD)S_OK);
    producer.join();
    EXPECT_LT(MsSince(commandStart), 5000);
    EXPECT_EQ(hrSend, S_OK);
    LONGLONG queued = 0;
    m_thread->GetDuration(&queued);
    EXPECT_GT(queued, 0) << "the rest of the record was not queued";
    EXPECT_EQ(m_thread->CallWorker(CMD_RUN), (DWORD)S_OK);
    std::vector<uint8_t> wire(kRecord);
    ASSERT_EQ(HostReadExactly(m_peer, wire.data(), kRecord, 20000), kRecord);
    PatternChecker checker;
    checker.Feed(wire.data(), kRecord);
    EXPECT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
    EXPECT_EQ(m_thread->LastError(), S_OK);
}

TEST_F(ConnectedSocketThread, FlushBuffersWaitsForDataAndSucceeds) {
    const auto start = steady_clock::now();
    EXPECT_EQ(m_thread->FlushBuffers(), S_OK);
    EXPECT_GE(MsSince(start), 900);
    ASSERT_TRUE(HostWriteAll(m_peer, "x", 1));
    EXPECT_EQ(m_thread->FlushBuffers(), S_OK);
    LPWSTR peer = nullptr;
    ASSERT_EQ(m_thread->GetPeerName(&peer), S_OK);
    EXPECT_EQ(std::u16string(peer), u"127.0.0.1");
    CoTaskMemFree(peer);
    EXPECT_EQ(m_thread->GetPeerName(nullptr), E_POINTER);
}

TEST(SocketThread, FailedConnectsLeaveNoSocket) {
    const uint16_t closedPort = FreeLoopbackPort();
    const std::u16string closed = LoopbackUrl(closedPort);
    const std::u16string named = u"qvtcpip://localhost:" + std::u16string(LoopbackUrl(closedPort).substr(20));
    const std::u16string longHost = u"qvtcpip://" + std::u16string(300, u'1') + u":5000";
    const struct {
        const char* name;
        const char16_t* url;
        HRESULT hr;
    } cases[] = {
        {"nothing listens", closed.c_str(), kRefused},
        // Names are not resolved: the connect fails before any traffic.
        {"host name", named.c_str(), kAddressNotAvailable},
        {"no host", u"qvtcpip://:5000", kAddressNotAvailable},
        {"host too long", longHost.c_str(), kInsufficientBuffer},
        {"no URL", nullptr, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HRESULT hr = S_OK;
        CSocketThread thread(&hr);
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(thread.Connect(c.url, 5000), c.hr);
        EXPECT_TRUE(thread.IsBroken());
        BYTE byte = 0;
        EXPECT_NE(thread.QueueSend(&byte, 1, 0, 0, 0), S_OK);
    }
}

// The worker starts with the first record the socket does not take at
// once, and writes it on: a connection whose reader keeps up never has one.
TEST(SocketThread, TheWorkerStartsWithTheFirstRecordTheSocketDoesNotTake) {
    WSADATA wsaData;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsaData), 0);
    HRESULT hr = S_OK;
    CSocketThread thread(&hr);
    ASSERT_EQ(hr, S_OK);
    const int peer = ConnectThreadToHostPeer(&thread);
    ASSERT_GE(peer, 0);
    thread.SetRemoveWait(0);
    std::vector<uint8_t> bytes(4 << 20);
    FillPattern(bytes.data(), 0, bytes.size());
    ASSERT_EQ(thread.QueueSend(bytes.data(), 64, 15000, 0, 0), S_OK);
    EXPECT_FALSE(thread.ThreadExists()) << "a record the socket took whole started the worker";
    ASSERT_EQ(thread.QueueSend(bytes.data() + 64, (ULONG)bytes.size() - 64, 15000, 0, 0), S_OK);
    EXPECT_TRUE(thread.ThreadExists());
    std::vector<uint8_t> wire(bytes.size());
    EXPECT_EQ(HostReadExactly(peer, wire.data(), wire.size(), 20000), wire.size());
    PatternChecker checker;
    checker.Feed(wire.data(), wire.size());
    EXPECT_TRUE(checker.Intact()) << "first byte out of place at " << checker.FirstBad();
    HostClose(peer);
    WSACleanup();
}

TEST(SocketThread, AttachingNoSocketLeavesTheThreadBroken) {
    HRESULT hr = S_OK;
    CSocketThread thread(&hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(thread.Attach(INVALID_SOCKET), S_OK);
    EXPECT_TRUE(thread.IsBroken());
    // A worker started still answers commands.
    ASSERT_EQ(thread.StartWorker(), S_OK);
    EXPECT_EQ(thread.CallWorker(CMD_NOOP), (DWORD)S_OK);
    EXPECT_EQ(thread.CallWorker(77), (DWORD)E_NOTIMPL);
}

}  // namespace
