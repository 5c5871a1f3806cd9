/*
 * Shared helpers for the socket tests, plus a fixture that starts Winsock for each test and owns
 * the events it creates. Listen and RefusingPort bind to port 0 and read back the chosen port.
 * Pair builds a connected client and server from a temporary listener. WaitAndEnum pairs a wait
 * with an enumeration that resets the event.
 */
#include "tests/platform/net/nettest.h"

#include <chrono>

namespace vorn::test {

sockaddr_in Loopback(USHORT port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Enumerates even after a timeout, so a test sees both the wait result and whatever was recorded;
// passing the event makes the enumeration reset it.
Observed WaitAndEnum(SOCKET s, WSAEVENT event, DWORD ms) {
    Observed seen{};
    seen.wait = WSAWaitForMultipleEvents(1, &event, FALSE, ms, FALSE);
    EXPECT_EQ(0, WSAEnumNetworkEvents(s, event, &seen.events)) << WSAGetLastError();
    return seen;
}

void WinsockTest::SetUp() {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
}

// Events from NewEvent are closed here, so tests never close them.
void WinsockTest::TearDown() {
    EXPECT_EQ(0, WSACleanup());
    for (WSAEVENT event : m_events) WSACloseEvent(event);
}

WSAEVENT WinsockTest::NewEvent() {
    WSAEVENT event = WSACreateEvent();
    EXPECT_NE(WSA_INVALID_EVENT, event);
    m_events.push_back(event);
    return event;
}

SOCKET WinsockTest::NewSocket() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(INVALID_SOCKET, s) << WSAGetLastError();
    return s;
}

SOCKET WinsockTest::Listen(USHORT* port) {
    SOCKET s = NewSocket();
    sockaddr_in address = Loopback(0);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address)) << WSAGetLastError();
    // SOMAXCONN lets several clients wait unaccepted in the backlog.
    EXPECT_EQ(0, listen(s, SOMAXCONN)) << WSAGetLastError();
    int length = sizeof address;
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length)) << WSAGetLastError();
    *port = ntohs(address.sin_port);
    return s;
}

SOCKET WinsockTest::ConnectTo(USHORT port) {
    SOCKET s = NewSocket();
    sockaddr_in address = Loopback(port);
    EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address)) << WSAGetLastError();
    return s;
}

void WinsockTest::Pair(SOCKET* client, SOCKET* server) {
    USHORT port = 0;
    SOCKET listener = Listen(&port);
    *client = ConnectTo(port);
    *server = accept(listener, nullptr, nullptr);
    EXPECT_NE(INVALID_SOCKET, *server) << WSAGetLastError();
    closesocket(listener);
}

// Bound but never listening, and left open so the port stays taken; a connect to it is refused.
USHORT WinsockTest::RefusingPort() {
    SOCKET s = NewSocket();
    sockaddr_in address = Loopback(0);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address)) << WSAGetLastError();
    int length = sizeof address;
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length));
    return ntohs(address.sin_port);
}

// Returns the bytes accepted before the first WSAEWOULDBLOCK; the deadline and the iteration cap
// end the loop with a failure if that refusal never comes.
size_t WinsockTest::FillUntilWouldBlock(SOCKET s) {
    static char chunk[16384];
    size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventuallyMs);
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
        const int n = send(s, chunk, sizeof chunk, 0);
        if (n == SOCKET_ERROR) {
            EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
            return total;
        }
        total += static_cast<size_t>(n);
    }
    ADD_FAILURE() << "the socket never reported WSAEWOULDBLOCK";
    return total;
}

}  // namespace vorn::test
