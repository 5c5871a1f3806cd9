// WSAEventSelect's rules as Windows applies them, each pinned down: an event
// is recorded once and recorded again only after the call that re-enables
// it. The socket thread and the listening connection point of the
// connection server depend on every one of them.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/platform/net/nettest.h"

namespace vorn::test {
namespace {

class EventSelectTest : public WinsockTest {
protected:
    // 16 KB buffers, so that a slow reader fills them quickly; server may be
    // INVALID_SOCKET to leave the receiving side as it is.
    static bool SmallBuffers(SOCKET client, SOCKET server) {
        const int size = 16384;
        const char* value = reinterpret_cast<const char*>(&size);
        if (setsockopt(client, SOL_SOCKET, SO_SNDBUF, value, sizeof size) != 0) return false;
        return server == INVALID_SOCKET || setsockopt(server, SOL_SOCKET, SO_RCVBUF, value, sizeof size) == 0;
    }
};

// FIONREAD reaches count within the generous bound.
bool WaitReadable(SOCKET s, ULONG count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventuallyMs);
    ULONG available = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ioctlsocket(s, FIONREAD, &available) != 0 || available >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return available >= count;
}

TEST_F(EventSelectTest, FdAcceptIsRecordedOnceAndReenabledByAccept) {
    USHORT port = 0;
    SOCKET listener = Listen(&port);
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(listener, event, FD_ACCEPT));

    ConnectTo(port);
    Observed first = WaitAndEnum(listener, event, kEventuallyMs);
    EXPECT_EQ(WSA_WAIT_EVENT_0, first.wait);
    EXPECT_EQ(FD_ACCEPT, first.events.lNetworkEvents);
    EXPECT_EQ(0, first.events.iErrorCode[FD_ACCEPT_BIT]);

    // A second client while FD_ACCEPT is not re-enabled: nothing recorded.
    ConnectTo(port);
    Observed quiet = WaitAndEnum(listener, event, kQuietMs);
    EXPECT_EQ(WSA_WAIT_TIMEOUT, quiet.wait);
    EXPECT_EQ(0, quiet.events.lNetworkEvents);

    // accept re-enables it, and the client still waiting is recorded at once.
    ASSERT_NE(INVALID_SOCKET, accept(listener, nullptr, nullptr));
    WSANETWORKEVENTS events{};
    ASSERT_EQ(0, WSAEnumNetworkEvents(listener, event, &events));
    EXPECT_EQ(FD_ACCEPT, events.lNetworkEvents);

    // With the backlog empty, accept re-enables it without recording.
    ASSERT_NE(INVALID_SOCKET, accept(listener, nullptr, nullptr));
    ASSERT_EQ(0, WSAEnumNetworkEvents(listener, event, &events));
    EXPECT_EQ(0, events.lNetworkEvents);

    ConnectTo(port);
    Observed third = WaitAndEnum(listener, event, kEventuallyMs);
    EXPECT_EQ(WSA_WAIT_EVENT_0, third.wait);
    EXPECT_EQ(FD_ACCEPT, third.events.lNetworkEvents);
}

TEST_F(EventSelectTest, AcceptedSocketTakesOverTheListenersSelection) {
    USHORT port = 0;
    SOCKET listener = Listen(&port);
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(listener, event, FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE));
    ConnectTo(port);
    ASSERT_EQ(WSA_WAIT_EVENT_0, WaitAndEnum(listener, event, kEventuallyMs).wait);

    SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, accepted);
    // Its first FD_WRITE signals the listener's event ...
    Observed seen = WaitAndEnum(accepted, event, kEventuallyMs);
    EXPECT_EQ(WSA_WAIT_EVENT_0, seen.wait);
    EXPECT_EQ(FD_WRITE, seen.events.lNetworkEvents);
    // ... and it is non-blocking, as every selected socket is.
    char byte;
    EXPECT_EQ(SOCKET_ERROR, recv(accepted, &byte, 1, 0));
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
}

TEST_F(EventSelectTest, FdReadIsRecordedOnceAndReenabledByRecv) {
    SOCKET client, server;
    Pair(&client, &server);
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(server, event, FD_READ | FD_CLOSE));

    ASSERT_EQ(3, send(client, "abc", 3, 0));
    Observed first = WaitAndEnum(server, event, kEventuallyMs);
    EXPECT_EQ(WSA_WAIT_EVENT_0, first.wait);
    EXPECT_EQ(FD_READ, first.events.lNetworkEvents);

    // More data before any recv: not recorded again.
    ASSERT_EQ(3, send(client, "def", 3, 0));
    ASSERT_TRUE(WaitReadable(server, 6));
    Observed quiet = WaitAndEnum(server, event, kQuietMs);
    EXPECT_EQ(WSA_WAIT_TIMEOUT, quiet.wait);
    EXPECT_EQ(0, quiet.events.lNetworkEvents);

    // A recv that leaves data re-enables FD_READ and records it at once.
    char buffer[16];
    ASSERT_EQ(2, recv(server, buffer, 2, 0));
    WSANETWORKEVENTS events{};
    ASSERT_EQ(0, WSAEnumNetworkEvents(server, event, &events));
    EXPECT_EQ(FD_READ, events.lNetworkEvents);

    // A recv that takes everything re-enables it without recording ...
    ASSERT_EQ(4, recv(server, buffer, sizeof buffer, 0));
    EXPECT_EQ("cdef", std::string(buffer, 4));
    quiet = WaitAndEnum(server, event, kQuietMs);
    EXPECT_EQ(WSA_WAIT_TIMEOUT, quiet.wait);
    EXPECT_EQ(0, quiet.events.lNetworkEvents);

    // ... so the next arrival is recorded, also while a wait is under way.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(client, "x", 1, 0);
    });
    Observed next = WaitAndEnum(server, event, kEventuallyMs);
    sender.join();
    EXPECT_EQ(WSA_WAIT_EVENT_0, next.wait);
    EXPECT_EQ(FD_READ, next.events.lNetworkEvents);
}

TEST_F(EventSelectTest, FdReadRecordedByAFailedRecvToo) {
    SOCKET client, server;
    Pair(&client, &server);
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(server, event, FD_READ));
    ASSERT_EQ(1, send(client, "a", 1, 0));
    ASSERT_EQ(WSA_WAIT_EVENT_0, WaitAndEnum(server, event, kEventuallyMs).wait);
    char buffer[4];
    ASSERT_EQ(1, recv(server, buffer, sizeof buffer, 0));
    // recv re-enables FD_READ even when it finds nothing.
    ASSERT_EQ(SOCKET_ERROR, recv(server, buffer, sizeof buffer, 0));
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    ASSERT_EQ(1, send(client, "b", 1, 0));
    Observed seen = WaitAndEnum(server, event, kEventuallyMs);
    EXPECT_EQ(WSA_WAIT_EVENT_0, seen.wait);
    EXPECT_EQ(FD_READ, seen.events.lNetworkEvents);
}

TEST_F(EventSelectTest, FdWriteAtFirstWritabilityThenOnlyAfterWouldBlock) {
    SOCKET client, server;
    Pair(&client, &server);
    ASSERT_TRUE(SmallBuffers(client, server));
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(client, event, FD_WRITE | FD_CLOSE));

    Observed first = WaitAndEnum(client, event, kEventuallyMs);
    EXPECT_EQ(WSA_WAIT_EVENT_0, first.wait);
    EXPECT_EQ(FD_WRITE, first.events.lNetworkEvents);

    // Writable all along, yet neither time nor a successful send records it.
    EXPECT_EQ(WSA_WAIT_TIMEOUT, WaitAndEnum(client, event, kQuietMs).wait);
    ASSERT_EQ(5, send(client, "hello", 5, 0));
    EXPECT_EQ(WSA_WAIT_TIMEOUT, WaitAndEnum(client, event, kQuietMs).wait);

    // A send that would block re-enables it; it is recorded once the reader
    // has made room, not before.
    const size_t queued = FillUntilWouldBlock(client) + 5;
    Observed full = WaitAndEnum(client, event, kQuietMs);
    EXPECT_EQ(WSA_WAIT_TIMEOUT, full.wait);
    EXPECT_EQ(0, full.events.lNetworkEvents);

    std::atomic<size_t> drained{0};
    std::thread reader([&] {
        static char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventuallyMs);
        while (drained < queued && std::chrono::steady_clock::now() < deadline) {
            const int n = recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            drained += static_cast<size_t>(n);
        }
    });
    Observed drainedEvent = WaitAndEnum(client, event, kEventuallyMs);
    reader.join();
    EXPECT_EQ(queued, drained.load());
    EXPECT_EQ(WSA_WAIT_EVENT_0, drainedEvent.wait);
    EXPECT_EQ(FD_WRITE, drainedEvent.events.lNetworkEvents);
    EXPECT_EQ(0, drainedEvent.events.iErrorCode[FD_WRITE_BIT]);

    EXPECT_EQ(WSA_WAIT_TIMEOUT, WaitAndEnum(client, event, kQuietMs).wait);
}

// A writer that keeps the socket full: every send that would block arms
// FD_WRITE, which comes once the reader has made room, once per arm, and
// never without a send that would block before it; the reader's data
// meanwhile shows as FD_READ only while there is data.
TEST_F(EventSelectTest, FdWriteComesOncePerWouldBlockRoundAfterRound) {
    SOCKET client, server;
    Pair(&client, &server);
    ASSERT_TRUE(SmallBuffers(client, server));
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(client, event, FD_READ | FD_WRITE | FD_CLOSE));
    EXPECT_EQ(FD_WRITE, WaitAndEnum(client, event, kEventuallyMs).events.lNetworkEvents);

    std::atomic<size_t> drained{0};
    std::thread reader([&] {
        static char buffer[4096];
        for (;;) {
            const int n = recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            drained += static_cast<size_t>(n);
        }
    });
    size_t queued = 0;
    for (int round = 0; round < 30 && !HasFailure(); ++round) {
        queued += FillUntilWouldBlock(client);
        // Every third round the peer writes back while the writer waits.
        const bool peerWrites = round % 3 == 1;
        if (peerWrites) {
            EXPECT_EQ(1, send(server, "r", 1, 0));
        }
        // FD_READ may end a wait before FD_WRITE comes.
        LONG seen = 0;
        for (int wait = 0; wait < 3 && !(seen & FD_WRITE); ++wait) {
            Observed observed = WaitAndEnum(client, event, kEventuallyMs);
            EXPECT_EQ(WSA_WAIT_EVENT_0, observed.wait) << "round " << round;
            seen |= observed.events.lNetworkEvents;
        }
        EXPECT_EQ(FD_WRITE, seen & (FD_WRITE | FD_CLOSE)) << "round " << round;
        EXPECT_TRUE(peerWrites || (seen & FD_READ) == 0) << "round " << round;
        if (peerWrites) {
            // The recv re-enables FD_READ, whether or not this round
            // recorded it.
            char c = 0;
            EXPECT_TRUE(WaitReadable(client, 1));
            EXPECT_EQ(1, recv(client, &c, 1, 0));
        }
        // Writable now, but no send has been refused since: nothing more.
        Observed quiet = WaitAndEnum(client, event, 20);
        EXPECT_EQ(0, quiet.events.lNetworkEvents) << "round " << round;
    }
    shutdown(client, SD_SEND);
    reader.join();
    EXPECT_EQ(queued, drained.load());
}

// A waiter's poll that a call on the socket overtook says nothing about the
// socket any more: whatever it found, only what holds now is recorded. Here
// the socket is full, its reader asleep, and the poll claims it writable.
struct OvertakenPollCase {
    const char* name;
    void (*call)(SOCKET s, WSAEVENT event);
};

class OvertakenPollTest : public EventSelectTest, public ::testing::WithParamInterface<OvertakenPollCase> {};

TEST_P(OvertakenPollTest, RecordsNoWritabilityThatIsGone) {
    SOCKET client, server;
    Pair(&client, &server);
    ASSERT_TRUE(SmallBuffers(client, INVALID_SOCKET));
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(client, event, FD_READ | FD_WRITE | FD_CLOSE));
    EXPECT_EQ(FD_WRITE, WaitAndEnum(client, event, kEventuallyMs).events.lNetworkEvents);
    FillUntilWouldBlock(client);
    const uint32_t events = EventsAfterStaleWritablePoll(client, [&] { GetParam().call(client, event); });
    EXPECT_EQ(0u, events & FD_WRITE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OvertakenPollTest,
    ::testing::Values(OvertakenPollCase{"ASendThatWouldBlock",
                                        [](SOCKET s, WSAEVENT) {
                                            char byte = 'x';
                                            EXPECT_EQ(SOCKET_ERROR, send(s, &byte, 1, 0));
                                        }},
                      OvertakenPollCase{"ARecvWithNothingToRead",
                                        [](SOCKET s, WSAEVENT) {
                                            char byte = 0;
                                            EXPECT_EQ(SOCKET_ERROR, recv(s, &byte, 1, 0));
                                        }},
                      OvertakenPollCase{"ASelectionAgain",
                                        [](SOCKET s, WSAEVENT event) {
                                            EXPECT_EQ(0, WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_CLOSE));
                                        }}),
    [](const ::testing::TestParamInfo<OvertakenPollCase>& info) { return std::string(info.param.name); });

struct ConnectCase {
    const char* name;
    bool listening;
    int error;          // iErrorCode[FD_CONNECT_BIT]
    LONG alsoRecorded;  // besides FD_CONNECT
};

class FdConnectTest : public WinsockTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(FdConnectTest, CarriesTheOutcomeAndNothingElse) {
    const ConnectCase& c = GetParam();
    USHORT port = 0;
    if (c.listening) {
        Listen(&port);
    } else {
        port = RefusingPort();
    }
    SOCKET s = NewSocket();
    WSAEVENT event = NewEvent();
    // Selected before connect, as the socket thread does.
    ASSERT_EQ(0, WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE));
    sockaddr_in address = Loopback(port);
    ASSERT_EQ(SOCKET_ERROR, connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());

    Observed seen = WaitAndEnum(s, event, kEventuallyMs);
    EXPECT_EQ(WSA_WAIT_EVENT_0, seen.wait);
    ASSERT_TRUE(seen.events.lNetworkEvents & FD_CONNECT);
    EXPECT_EQ(c.error, seen.events.iErrorCode[FD_CONNECT_BIT]);
    LONG recorded = seen.events.lNetworkEvents;
    Observed later = WaitAndEnum(s, event, kQuietMs);
    recorded |= later.events.lNetworkEvents;
    EXPECT_EQ(FD_CONNECT | c.alsoRecorded, recorded);
    EXPECT_EQ(0, later.events.lNetworkEvents & FD_CONNECT) << "FD_CONNECT recorded twice";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FdConnectTest,
                         ::testing::Values(ConnectCase{"Accepted", true, 0, FD_WRITE},
                                           ConnectCase{"Refused", false, WSAECONNREFUSED, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CloseCase {
    const char* name;
    bool abortive;  // the peer closes with SO_LINGER {1, 0}
    bool withData;  // the peer sends before it closes
};

class FdCloseTest : public WinsockTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(FdCloseTest, RecordedOnceWithHowThePeerClosed) {
    const CloseCase& c = GetParam();
    SOCKET client, server;
    Pair(&client, &server);
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(server, event, FD_CLOSE));
    if (c.withData) {
        ASSERT_EQ(4, send(client, "tail", 4, 0));
    }
    if (c.abortive) {
        const linger hard{1, 0};
        ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard));
    }
    ASSERT_EQ(0, closesocket(client));

    Observed seen = WaitAndEnum(server, event, kEventuallyMs);
    EXPECT_EQ(WSA_WAIT_EVENT_0, seen.wait);
    EXPECT_EQ(FD_CLOSE, seen.events.lNetworkEvents);
    const int error = seen.events.iErrorCode[FD_CLOSE_BIT];
    char buffer[16];
    if (c.abortive) {
        EXPECT_TRUE(error == WSAECONNRESET || error == WSAECONNABORTED) << error;
        // The reset stays: every later recv reports it.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(SOCKET_ERROR, recv(server, buffer, sizeof buffer, 0));
            EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
        }
    } else {
        EXPECT_EQ(0, error);
        // Data that came before the close stays readable, then the end.
        if (c.withData) {
            ASSERT_EQ(4, recv(server, buffer, sizeof buffer, 0));
            EXPECT_EQ("tail", std::string(buffer, 4));
        }
        EXPECT_EQ(0, recv(server, buffer, sizeof buffer, 0));
    }
    Observed later = WaitAndEnum(server, event, kQuietMs);
    EXPECT_EQ(WSA_WAIT_TIMEOUT, later.wait);
    EXPECT_EQ(0, later.events.lNetworkEvents);
}

INSTANTIATE_TEST_SUITE_P(Closes, FdCloseTest,
                         ::testing::Values(CloseCase{"Orderly", false, false},
                                           CloseCase{"OrderlyAfterData", false, true}, CloseCase{"Reset", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventSelectTest, NewSelectionRecordsWhatAlreadyHolds) {
    SOCKET client, server;
    Pair(&client, &server);
    ASSERT_EQ(2, send(client, "hi", 2, 0));
    ASSERT_EQ(0, shutdown(client, SD_SEND));
    WSAEVENT first = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(server, first, FD_READ));
    ASSERT_EQ(WSA_WAIT_EVENT_0, WaitAndEnum(server, first, kEventuallyMs).wait);

    // Selecting again clears the record and re-enables every event, so the
    // unread data and the peer's close are recorded at once on the new one.
    WSAEVENT second = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(server, second, FD_READ | FD_WRITE | FD_CLOSE));
    Observed seen = WaitAndEnum(server, second, 0);
    EXPECT_EQ(WSA_WAIT_EVENT_0, seen.wait);
    EXPECT_EQ(FD_READ | FD_WRITE | FD_CLOSE, seen.events.lNetworkEvents);
    EXPECT_EQ(0, seen.events.iErrorCode[FD_CLOSE_BIT]);
    // The old event is left alone.
    EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(1, &first, FALSE, 0, FALSE));
}

TEST_F(EventSelectTest, EnumNetworkEventsResetsOnlyTheGivenEvent) {
    SOCKET client, server;
    Pair(&client, &server);
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(server, event, FD_READ));
    ASSERT_EQ(1, send(client, "a", 1, 0));
    ASSERT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(1, &event, FALSE, kEventuallyMs, FALSE));
    WSANETWORKEVENTS events{};
    ASSERT_EQ(0, WSAEnumNetworkEvents(server, nullptr, &events));
    EXPECT_EQ(FD_READ, events.lNetworkEvents);
    EXPECT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE)) << "reset without being asked";
    ASSERT_EQ(0, WSAEnumNetworkEvents(server, event, &events));
    EXPECT_EQ(0, events.lNetworkEvents) << "handed out twice";
    EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE));
}

class WaitTest : public WinsockTest {
protected:
    void SetUp() override {
        WinsockTest::SetUp();
        Pair(&m_client, &m_server);
        m_socketEvent = NewEvent();
        m_kernelEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(nullptr, m_kernelEvent);
        ASSERT_EQ(0, WSAEventSelect(m_server, m_socketEvent, FD_READ));
    }
    void TearDown() override {
        CloseHandle(m_kernelEvent);
        WinsockTest::TearDown();
    }

    SOCKET m_client = INVALID_SOCKET;
    SOCKET m_server = INVALID_SOCKET;
    WSAEVENT m_socketEvent = nullptr;
    HANDLE m_kernelEvent = nullptr;
};

TEST_F(WaitTest, LowestSignalledIndexWinsOverSocketAndKernelEvents) {
    // The data arrives before any wait looks at the socket: the wait must
    // still see it as signalled, as Windows would have recorded it already.
    ASSERT_EQ(1, send(m_client, "a", 1, 0));
    ASSERT_TRUE(WaitReadable(m_server, 1));
    ASSERT_TRUE(SetEvent(m_kernelEvent));

    const WSAEVENT socketFirst[] = {m_socketEvent, m_kernelEvent};
    const WSAEVENT kernelFirst[] = {m_kernelEvent, m_socketEvent};
    EXPECT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(2, socketFirst, FALSE, kEventuallyMs, FALSE));
    EXPECT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(2, kernelFirst, FALSE, kEventuallyMs, FALSE));
    // Plain WaitForMultipleObjects follows the same rule.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, socketFirst, FALSE, kEventuallyMs));

    // With the socket event cleared the kernel event answers at its index.
    WSANETWORKEVENTS events{};
    ASSERT_EQ(0, WSAEnumNetworkEvents(m_server, m_socketEvent, &events));
    EXPECT_EQ(WSA_WAIT_EVENT_0 + 1, WSAWaitForMultipleEvents(2, socketFirst, FALSE, kEventuallyMs, FALSE));
}

TEST_F(WaitTest, EitherKindEndsAWaitOnBoth) {
    const WSAEVENT both[] = {m_socketEvent, m_kernelEvent};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(m_kernelEvent);
    });
    EXPECT_EQ(WSA_WAIT_EVENT_0 + 1, WSAWaitForMultipleEvents(2, both, FALSE, kEventuallyMs, FALSE));
    setter.join();
    ASSERT_TRUE(ResetEvent(m_kernelEvent));

    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(m_client, "a", 1, 0);
    });
    EXPECT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(2, both, FALSE, kEventuallyMs, FALSE));
    sender.join();

    WSANETWORKEVENTS events{};
    ASSERT_EQ(0, WSAEnumNetworkEvents(m_server, m_socketEvent, &events));
    EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(2, both, FALSE, kQuietMs, FALSE));
}

// Whether the thread is asleep in poll(), as a wait on a selected socket's
// event sleeps.
bool SleepsInPoll(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventuallyMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(path);
        long number = -1;
        if (file >> number) {
#ifdef SYS_poll
            if (number == SYS_poll) return true;
#endif
            if (number == SYS_ppoll) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A wait that finds nothing signalled sleeps in its first poll of the
// socket; whatever ends that sleep, the answer is the index Windows gives,
// and a single pulse releases it.
struct SleepingWaitCase {
    const char* name;
    bool socketFirst;
    enum { kSet, kPulse, kData } action;
};

class SleepingWaitTest : public WaitTest, public ::testing::WithParamInterface<SleepingWaitCase> {};

TEST_P(SleepingWaitTest, AnswersWithTheIndexOfWhatEndedIt) {
    const SleepingWaitCase& c = GetParam();
    const WSAEVENT events[] = {c.socketFirst ? m_socketEvent : m_kernelEvent,
                               c.socketFirst ? m_kernelEvent : m_socketEvent};
    const DWORD socketIndex = c.socketFirst ? 0 : 1;
    const pid_t waiter = static_cast<pid_t>(syscall(SYS_gettid));
    std::atomic<bool> asleep{false};
    std::thread actor([&] {
        asleep = SleepsInPoll(waiter);
        if (c.action == SleepingWaitCase::kSet) SetEvent(m_kernelEvent);
        if (c.action == SleepingWaitCase::kPulse) PulseEvent(m_kernelEvent);
        if (c.action == SleepingWaitCase::kData) send(m_client, "a", 1, 0);
    });
    const DWORD result = WSAWaitForMultipleEvents(2, events, FALSE, kEventuallyMs, FALSE);
    actor.join();
    EXPECT_TRUE(asleep.load());
    const DWORD expected = WSA_WAIT_EVENT_0 + (c.action == SleepingWaitCase::kData ? socketIndex : 1 - socketIndex);
    EXPECT_EQ(expected, result);
    // A pulse leaves nothing behind.
    if (c.action == SleepingWaitCase::kPulse) {
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_kernelEvent, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SleepingWaitTest,
                         ::testing::Values(SleepingWaitCase{"SetAboveTheSocket", true, SleepingWaitCase::kSet},
                                           SleepingWaitCase{"SetBelowTheSocket", false, SleepingWaitCase::kSet},
                                           SleepingWaitCase{"PulseAboveTheSocket", true, SleepingWaitCase::kPulse},
                                           SleepingWaitCase{"PulseBelowTheSocket", false, SleepingWaitCase::kPulse},
                                           SleepingWaitCase{"DataAboveTheKernelEvent", true, SleepingWaitCase::kData},
                                           SleepingWaitCase{"DataBelowTheKernelEvent", false, SleepingWaitCase::kData}),
                         [](const ::testing::TestParamInfo<SleepingWaitCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(WaitTest, ClosingTheSocketDuringAWaitLeavesTheWaitToItsTimeOut) {
    // The connection point is closed by another thread while its accept
    // waits; the wait ends by its time-out without touching the socket.
    USHORT port = 0;
    SOCKET listener = Listen(&port);
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(listener, event, FD_ACCEPT | FD_CLOSE));
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        closesocket(listener);
    });
    EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(1, &event, FALSE, 300, FALSE));
    closer.join();
    // The port is free again: the host descriptor went with the handle.
    SOCKET again = NewSocket();
    sockaddr_in address = Loopback(port);
    EXPECT_EQ(0, bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address)) << WSAGetLastError();
    EXPECT_EQ(0, listen(again, 1)) << WSAGetLastError();
}

}  // namespace
}  // namespace vorn::test
