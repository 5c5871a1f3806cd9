// What the Winsock tests share: a fixture that starts Winsock for one test
// and sockets on 127.0.0.1 only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "winsock2.h"

namespace vorn::test {

// A generous bound for something that must happen; waits that must time out
// use kQuietMs.
constexpr DWORD kEventuallyMs = 5000;
constexpr DWORD kQuietMs = 200;

sockaddr_in Loopback(USHORT port);

struct Observed {
    DWORD wait;  // what WSAWaitForMultipleEvents returned
    WSANETWORKEVENTS events;
};

// Waits up to ms for the event, then enumerates (and so clears) the socket's
// network events, whether the wait saw the event or not.
Observed WaitAndEnum(SOCKET s, WSAEVENT event, DWORD ms);

// Whether the host descriptor behind the socket is close-on-exec.
bool SocketIsCloseOnExec(SOCKET s);

// Plays a waiter whose poll of the selected socket raced with a call on
// another thread: asks the socket what to poll, runs `between`, then hands
// the socket "writable" as that poll's result. Returns the network events
// enumerated afterwards (the event is left alone).
uint32_t EventsAfterStaleWritablePoll(SOCKET s, const std::function<void()>& between);

class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override;
    // The last WSACleanup closes every socket a test left open.
    void TearDown() override;

    WSAEVENT NewEvent();
    SOCKET NewSocket();
    // A socket listening on 127.0.0.1 at a port of the system's choice.
    SOCKET Listen(USHORT* port);
    // A blocking connect to 127.0.0.1:port.
    SOCKET ConnectTo(USHORT port);
    // Both ends of a fresh connection, blocking.
    void Pair(SOCKET* client, SOCKET* server);
    // A port on 127.0.0.1 that is bound but does not listen, so connecting
    // to it is refused for as long as the test runs.
    USHORT RefusingPort();
    // Sends until the socket reports WSAEWOULDBLOCK; the bytes sent.
    size_t FillUntilWouldBlock(SOCKET s);

private:
    std::vector<WSAEVENT> m_events;
};

}  // namespace vorn::test
