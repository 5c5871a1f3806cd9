// The socket calls outside event selection: start-up counting, handles,
// addresses, options, blocking modes, and the host behaviours that Windows
// does not share (SIGPIPE, descriptors leaking into children, TIME_WAIT
// blocking a listener's port).
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "tests/platform/net/nettest.h"

namespace vorn::test {
namespace {

class SocketTest : public WinsockTest {};

TEST(WinsockStartup, IsCountedAndTheLastCleanupClosesSockets) {
    ASSERT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, WSACleanup());
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());

    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(INVALID_SOCKET, s);
    ASSERT_EQ(0, WSACleanup());
    int type = 0;
    int length = sizeof type;
    EXPECT_EQ(0, getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length)) << "closed too early";
    EXPECT_EQ(SOCK_STREAM, type);
    ASSERT_EQ(0, WSACleanup());
    EXPECT_EQ(SOCKET_ERROR, getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length));
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError()) << "a socket call without Winsock started";

    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    EXPECT_EQ(SOCKET_ERROR, closesocket(s)) << "the last WSACleanup left the socket open";
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    ASSERT_EQ(0, WSACleanup());
}

TEST(WinsockStartup, NegotiatesTheVersion) {
    struct Case {
        WORD requested;
        int result;
        WORD granted;
    };
    const Case cases[] = {
        {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},     {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
        {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},     {MAKEWORD(1, 0), WSAVERNOTSUPPORTED, 0},
        {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0},
    };
    for (const Case& c : cases) {
        WSADATA data{};
        EXPECT_EQ(c.result, WSAStartup(c.requested, &data)) << std::hex << c.requested;
        if (c.result != 0) continue;
        EXPECT_EQ(c.granted, data.wVersion);
        EXPECT_EQ(MAKEWORD(2, 2), data.wHighVersion);
        WSACleanup();
    }
    EXPECT_EQ(WSAEFAULT, WSAStartup(MAKEWORD(2, 2), nullptr));
}

TEST_F(SocketTest, OnlyTcpOverIpv4IsOffered) {
    struct Case {
        int af, type, protocol, error;
    };
    const Case cases[] = {
        {23 /* AF_INET6 */, SOCK_STREAM, 0, WSAEAFNOSUPPORT},
        {AF_INET, SOCK_DGRAM, 0, WSAESOCKTNOSUPPORT},
        {AF_INET, SOCK_STREAM, IPPROTO_UDP, WSAEPROTONOSUPPORT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(INVALID_SOCKET, socket(c.af, c.type, c.protocol));
        EXPECT_EQ(c.error, WSAGetLastError()) << c.af << " " << c.type << " " << c.protocol;
    }
    EXPECT_NE(INVALID_SOCKET, socket(AF_INET, SOCK_STREAM, 0));
}

TEST_F(SocketTest, StaleAndForgedHandlesAreNotSockets) {
    SOCKET s = NewSocket();
    ASSERT_EQ(0, closesocket(s));
    SOCKET reused = NewSocket();  // may take the same slot
    const SOCKET handles[] = {s, 0, INVALID_SOCKET, 12345, reused ^ 1};
    for (SOCKET h : handles) {
        EXPECT_EQ(SOCKET_ERROR, closesocket(h)) << h;
        EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
        EXPECT_EQ(SOCKET_ERROR, listen(h, 1));
        EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    }
    EXPECT_EQ(0, closesocket(reused));
}

TEST_F(SocketTest, HandlesFitInThirtyOneBits) {
    // Components trace sockets with %d.
    for (int i = 0; i < 8; ++i) {
        SOCKET s = NewSocket();
        EXPECT_GT(s, 0u);
        EXPECT_LE(s, 0x7FFFFFFFu);
        closesocket(s);
    }
}

TEST_F(SocketTest, DescriptorsDoNotLeakIntoChildren) {
    SOCKET client, server;
    Pair(&client, &server);
    EXPECT_TRUE(SocketIsCloseOnExec(client));
    EXPECT_TRUE(SocketIsCloseOnExec(server)) << "accepted sockets too";
}

TEST_F(SocketTest, DataCrossesInOrder) {
    SOCKET client, server;
    Pair(&client, &server);
    std::string sent;
    for (int i = 0; i < 1000; ++i) sent += std::to_string(i) + ",";
    ASSERT_EQ(static_cast<int>(sent.size()), send(client, sent.data(), static_cast<int>(sent.size()), 0));
    std::string received(sent.size(), '\0');
    ASSERT_EQ(static_cast<int>(received.size()),
              recv(server, received.data(), static_cast<int>(received.size()), MSG_WAITALL));
    EXPECT_EQ(sent, received);
}

// A gathered send puts its pieces on the wire in order, as one send of
// their concatenation would; empty pieces take nothing.
TEST_F(SocketTest, GatheredSendCrossesInOrder) {
    SOCKET client, server;
    Pair(&client, &server);
    std::string pieces[4] = {"first,", "", std::string(70000, 'x'), ",last"};
    WSABUF buffers[4];
    for (int i = 0; i < 4; ++i) buffers[i] = {static_cast<ULONG>(pieces[i].size()), pieces[i].data()};
    const std::string sent = pieces[0] + pieces[1] + pieces[2] + pieces[3];
    std::string received(sent.size(), '\0');
    std::thread reader([&] { recv(server, received.data(), static_cast<int>(received.size()), MSG_WAITALL); });
    DWORD cbSent = 0;
    EXPECT_EQ(0, WSASend(client, buffers, 4, &cbSent, 0, nullptr, nullptr));
    reader.join();
    EXPECT_EQ(sent.size(), cbSent);
    EXPECT_EQ(sent, received);
}

TEST_F(SocketTest, GatheredSendRefusesWhatItDoesNotOffer) {
    SOCKET client, server;
    Pair(&client, &server);
    char byte = 'a';
    WSABUF one = {1, &byte};
    WSABUF broken = {4, nullptr};
    DWORD cbSent = 7;
    WSAOVERLAPPED* pOverlapped = reinterpret_cast<WSAOVERLAPPED*>(&byte);
    struct Case {
        const char* name;
        WSABUF* buffers;
        DWORD count;
        DWORD* pcbSent;
        WSAOVERLAPPED* pOverlapped;
        int error;
    };
    const Case cases[] = {
        {"overlapped", &one, 1, &cbSent, pOverlapped, WSAEOPNOTSUPP},
        {"no count", &one, 1, nullptr, nullptr, WSAEFAULT},
        {"no buffers", nullptr, 1, &cbSent, nullptr, WSAEFAULT},
        {"a buffer without bytes", &broken, 1, &cbSent, nullptr, WSAEFAULT},
        {"too many buffers", &one, 1025, &cbSent, nullptr, WSAEINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SOCKET_ERROR, WSASend(client, c.buffers, c.count, c.pcbSent, 0, c.pOverlapped, nullptr));
        EXPECT_EQ(c.error, WSAGetLastError());
    }
    EXPECT_EQ(0, WSASend(client, &one, 1, &cbSent, 0, nullptr, nullptr));
    EXPECT_EQ(1u, cbSent);
    EXPECT_EQ(SOCKET_ERROR, WSASend(INVALID_SOCKET, &one, 1, &cbSent, 0, nullptr, nullptr));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST_F(SocketTest, SendToAPeerThatHasGoneGivesConnResetNotSigpipe) {
    // SIGPIPE's default action would end the test program.
    std::signal(SIGPIPE, SIG_DFL);
    SOCKET client, server;
    Pair(&client, &server);
    ASSERT_EQ(0, closesocket(server));
    // The first send after the peer's close may still be taken; the peer's
    // reset answers it.
    int error = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventuallyMs);
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
        if (send(client, "x", 1, 0) == SOCKET_ERROR) {
            error = WSAGetLastError();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(WSAECONNRESET, error);
    EXPECT_EQ(SOCKET_ERROR, send(client, "x", 1, 0));
    EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
}

TEST_F(SocketTest, SendAfterOwnShutdownIsRefused) {
    SOCKET client, server;
    Pair(&client, &server);
    ASSERT_EQ(0, shutdown(client, SD_SEND));
    EXPECT_EQ(SOCKET_ERROR, send(client, "x", 1, 0));
    EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
    char byte;
    EXPECT_EQ(0, recv(server, &byte, 1, 0)) << "the peer sees the end";
}

TEST_F(SocketTest, ListenerPortReopensWhileOldConnectionsLinger) {
    USHORT port = 0;
    SOCKET listener = Listen(&port);
    SOCKET client = ConnectTo(port);
    SOCKET server = accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, server);
    // The server side closes first, so its end, on the listening port, stays
    // in TIME_WAIT.
    ASSERT_EQ(0, closesocket(server));
    char byte;
    ASSERT_EQ(0, recv(client, &byte, 1, 0));
    ASSERT_EQ(0, closesocket(client));
    ASSERT_EQ(0, closesocket(listener));

    SOCKET again = NewSocket();
    sockaddr_in address = Loopback(port);
    EXPECT_EQ(0, bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address)) << WSAGetLastError();
    EXPECT_EQ(0, listen(again, SOMAXCONN)) << WSAGetLastError();
}

TEST_F(SocketTest, BindAndConnectRefuseWhatWindowsRefuses) {
    USHORT port = 0;
    Listen(&port);
    struct Case {
        const char* what;
        bool isBind;
        ULONG address;
        USHORT port;
        int error;
    };
    const Case cases[] = {
        {"bind to a port another socket listens on", true, INADDR_LOOPBACK, port, WSAEADDRINUSE},
        {"bind to the broadcast address (a host name through inet_addr)", true, INADDR_BROADCAST, 0, WSAEADDRNOTAVAIL},
        {"connect to INADDR_ANY", false, INADDR_ANY, port, WSAEADDRNOTAVAIL},
        {"connect to port 0", false, INADDR_LOOPBACK, 0, WSAEADDRNOTAVAIL},
    };
    for (const Case& c : cases) {
        SOCKET s = NewSocket();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(c.port);
        address.sin_addr.s_addr = htonl(c.address);
        const int rc = c.isBind ? bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address)
                                : connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        EXPECT_EQ(SOCKET_ERROR, rc) << c.what;
        EXPECT_EQ(c.error, WSAGetLastError()) << c.what;
    }
}

TEST_F(SocketTest, AddressesOfBothEnds) {
    USHORT port = 0;
    SOCKET listener = Listen(&port);
    SOCKET client = ConnectTo(port);
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    SOCKET server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    ASSERT_NE(INVALID_SOCKET, server);
    EXPECT_EQ(static_cast<int>(sizeof peer), peerLength);
    EXPECT_STREQ("127.0.0.1", inet_ntoa(peer.sin_addr));

    sockaddr_in local{};
    int length = sizeof local;
    ASSERT_EQ(0, getsockname(client, reinterpret_cast<sockaddr*>(&local), &length));
    EXPECT_EQ(local.sin_port, peer.sin_port);
    length = sizeof local;
    ASSERT_EQ(0, getpeername(client, reinterpret_cast<sockaddr*>(&local), &length));
    EXPECT_EQ(AF_INET, local.sin_family);
    EXPECT_EQ(port, ntohs(local.sin_port));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), local.sin_addr.s_addr);

    SOCKET fresh = NewSocket();
    length = sizeof local;
    EXPECT_EQ(SOCKET_ERROR, getsockname(fresh, reinterpret_cast<sockaddr*>(&local), &length));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, getpeername(fresh, reinterpret_cast<sockaddr*>(&local), &length));
    EXPECT_EQ(WSAENOTCONN, WSAGetLastError());
    length = 4;
    EXPECT_EQ(SOCKET_ERROR, getpeername(client, reinterpret_cast<sockaddr*>(&local), &length));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
}

TEST_F(SocketTest, OptionsReadBackAsSet) {
    USHORT port = 0;
    SOCKET listener = Listen(&port);
    SOCKET s = ConnectTo(port);
    struct Case {
        int level, name, value;
    };
    const Case cases[] = {
        {SOL_SOCKET, SO_RCVBUF, 65536},   {SOL_SOCKET, SO_SNDBUF, 65536},   {IPPROTO_TCP, TCP_NODELAY, TRUE},
        {SOL_SOCKET, SO_KEEPALIVE, TRUE}, {SOL_SOCKET, SO_REUSEADDR, TRUE}, {SOL_SOCKET, SO_RCVTIMEO, 1500},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, setsockopt(s, c.level, c.name, reinterpret_cast<const char*>(&c.value), sizeof c.value))
            << c.name << " " << WSAGetLastError();
        int value = -1;
        int length = sizeof value;
        ASSERT_EQ(0, getsockopt(s, c.level, c.name, reinterpret_cast<char*>(&value), &length)) << c.name;
        EXPECT_EQ(c.value, value) << c.name;
        EXPECT_EQ(static_cast<int>(sizeof value), length);
    }

    const linger hard{1, 0};
    ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard));
    linger read{};
    int length = sizeof read;
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&read), &length));
    EXPECT_EQ(1, read.l_onoff);
    EXPECT_EQ(0, read.l_linger);
    BOOL dontLinger = FALSE;
    length = sizeof dontLinger;
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_DONTLINGER, reinterpret_cast<char*>(&dontLinger), &length));
    EXPECT_FALSE(dontLinger);

    BOOL accepting = FALSE;
    length = sizeof accepting;
    ASSERT_EQ(0, getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&accepting), &length));
    EXPECT_TRUE(accepting);
}

TEST_F(SocketTest, BadOptionArgumentsAreRefused) {
    SOCKET s = NewSocket();
    const int one = 1;
    const char* value = reinterpret_cast<const char*>(&one);
    struct Case {
        const char* what;
        int level, name;
        const char* value;
        int length, error;
    };
    const Case cases[] = {
        {"unknown level", 12345, SO_RCVBUF, value, 4, WSAEINVAL},
        {"unknown option", SOL_SOCKET, 0x3001, value, 4, WSAENOPROTOOPT},
        {"read-only option", SOL_SOCKET, SO_ERROR, value, 4, WSAENOPROTOOPT},
        {"short value", SOL_SOCKET, SO_RCVBUF, value, 2, WSAEFAULT},
        {"no value", SOL_SOCKET, SO_RCVBUF, nullptr, 4, WSAEFAULT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SOCKET_ERROR, setsockopt(s, c.level, c.name, c.value, c.length)) << c.what;
        EXPECT_EQ(c.error, WSAGetLastError()) << c.what;
    }
    int read = 0;
    int length = 2;
    EXPECT_EQ(SOCKET_ERROR, getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&read), &length));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
}

TEST_F(SocketTest, IoctlSwitchesBlockingAndCountsReadableBytes) {
    SOCKET client, server;
    Pair(&client, &server);
    ULONG on = 1;
    ASSERT_EQ(0, ioctlsocket(server, FIONBIO, &on));
    char buffer[8];
    EXPECT_EQ(SOCKET_ERROR, recv(server, buffer, sizeof buffer, 0));
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());

    ASSERT_EQ(3, send(client, "abc", 3, 0));
    ULONG available = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventuallyMs);
    while (available < 3 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(0, ioctlsocket(server, FIONREAD, &available));
    }
    EXPECT_EQ(3u, available);

    // A selected socket stays non-blocking.
    WSAEVENT event = NewEvent();
    ASSERT_EQ(0, WSAEventSelect(server, event, FD_READ));
    ULONG off = 0;
    EXPECT_EQ(SOCKET_ERROR, ioctlsocket(server, FIONBIO, &off));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    ASSERT_EQ(0, WSAEventSelect(server, nullptr, 0));
    EXPECT_EQ(0, ioctlsocket(server, FIONBIO, &off));

    EXPECT_EQ(SOCKET_ERROR, ioctlsocket(server, 0x12345, &off));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST_F(SocketTest, ReceiveTimeOutOfABlockingSocketIsTimedOut) {
    SOCKET client, server;
    Pair(&client, &server);
    const DWORD ms = 100;
    ASSERT_EQ(0, setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms));
    char byte;
    EXPECT_EQ(SOCKET_ERROR, recv(server, &byte, 1, 0));
    EXPECT_EQ(WSAETIMEDOUT, WSAGetLastError());
}

TEST_F(SocketTest, ClosingASocketEndsACallBlockedInIt) {
    USHORT port = 0;
    SOCKET listener = Listen(&port);
    int error = 0;
    SOCKET accepted = 0;
    std::thread blocked([&] {
        accepted = accept(listener, nullptr, nullptr);
        error = WSAGetLastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, closesocket(listener));
    blocked.join();
    EXPECT_EQ(INVALID_SOCKET, accepted);
    // WSAENOTSOCK when the close came before the accept began.
    EXPECT_TRUE(error == WSAEINTR || error == WSAENOTSOCK) << error;
}

TEST_F(SocketTest, BadArgumentsGiveErrorsNotCrashes) {
    SOCKET client, server;
    Pair(&client, &server);
    WSAEVENT event = NewEvent();
    char buffer[4];
    EXPECT_EQ(SOCKET_ERROR, send(client, nullptr, 4, 0));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, recv(server, buffer, -1, 0));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, recv(server, buffer, sizeof buffer, 0x4000));
    EXPECT_EQ(WSAEOPNOTSUPP, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, bind(client, nullptr, 16));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, shutdown(client, 7));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, listen(NewSocket(), 1)) << "listen on an unbound socket";
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, WSAEventSelect(server, reinterpret_cast<WSAEVENT>(0x5678), FD_READ));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, WSAEnumNetworkEvents(server, event, nullptr));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    EXPECT_EQ(WSA_WAIT_FAILED, WSAWaitForMultipleEvents(0, &event, FALSE, 0, FALSE));
    EXPECT_EQ(WSA_INVALID_PARAMETER, WSAGetLastError());
    EXPECT_EQ(WSA_WAIT_FAILED, WSAWaitForMultipleEvents(WSA_MAXIMUM_WAIT_EVENTS + 1, &event, FALSE, 0, FALSE));
    EXPECT_EQ(WSA_INVALID_PARAMETER, WSAGetLastError());
}

TEST(InetAddr, ParsesTheForms) {
    struct Case {
        const char* text;
        ULONG hostOrder;
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001},   {"10.0.0.5", 0x0A000005},   {"0.0.0.0", 0},
        {"127.1", 0x7F000001},       {"1.2.3", 0x01020003},      {"0x7f.0.0.1", 0x7F000001},
        {"010.0.0.1", 0x08000001},   {"3232235777", 0xC0A80101}, {"1.2.3.4 trailing", 0x01020304},
        {"1.2.3.256", INADDR_NONE},  {"1.2.3.4.5", INADDR_NONE}, {"1.2.3.", INADDR_NONE},
        {"1..2.3", INADDR_NONE},     {"09.1.1.1", INADDR_NONE},  {"0x", INADDR_NONE},
        {"4294967296", INADDR_NONE}, {"myhost", INADDR_NONE},    {"1.2.3.4x", INADDR_NONE},
        {"", INADDR_NONE},
    };
    for (const Case& c : cases) {
        const ULONG expected = c.hostOrder == INADDR_NONE ? INADDR_NONE : htonl(c.hostOrder);
        EXPECT_EQ(expected, inet_addr(c.text)) << '"' << c.text << '"';
    }
    EXPECT_EQ(INADDR_NONE, inet_addr(nullptr));
}

TEST(InetAddr, NtoaWritesDottedText) {
    in_addr address;
    address.s_addr = inet_addr("192.168.1.20");
    EXPECT_STREQ("192.168.1.20", inet_ntoa(address));
    address.s_addr = htonl(0xFFFFFFFE);
    EXPECT_STREQ("255.255.255.254", inet_ntoa(address));
    EXPECT_EQ(0x3412, htons(0x1234));
    EXPECT_EQ(0x78563412u, htonl(0x12345678));
}

}  // namespace
}  // namespace vorn::test
