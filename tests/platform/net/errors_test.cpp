// Errors as the components test them: the thread's last error is the one slot
// of GetLastError, and host errno values arrive as the WSA codes Windows
// reports for the same condition.
#include <cerrno>
#include <thread>

#include "platform/net/wsaerror.h"
#include "tests/platform/net/nettest.h"

namespace vorn::test {
namespace {

TEST(WsaErrorFromErrno, MapsToTheCodesWindowsReports) {
    struct Case {
        int error;
        int wsa;
    };
    const Case cases[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {EWOULDBLOCK, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEWOULDBLOCK},  // a non-blocking connect under way
        {EALREADY, WSAEALREADY},
        {EBADF, WSAENOTSOCK},
        {ENOTSOCK, WSAENOTSOCK},
        {EPIPE, WSAECONNRESET},
        {ECONNRESET, WSAECONNRESET},
        {ECONNABORTED, WSAECONNABORTED},
        {ECONNREFUSED, WSAECONNREFUSED},
        {ETIMEDOUT, WSAETIMEDOUT},
        {EADDRINUSE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
        {ENOTCONN, WSAENOTCONN},
        {EISCONN, WSAEISCONN},
        {ESHUTDOWN, WSAESHUTDOWN},
        {ENETUNREACH, WSAENETUNREACH},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {EINTR, WSAEINTR},
        {EINVAL, WSAEINVAL},
        {EFAULT, WSAEFAULT},
        {EMFILE, WSAEMFILE},
        {ENOBUFS, WSAENOBUFS},
        {ENOMEM, WSAENOBUFS},
        {ENOPROTOOPT, WSAENOPROTOOPT},
        {EOPNOTSUPP, WSAEOPNOTSUPP},
        {EAFNOSUPPORT, WSAEAFNOSUPPORT},
        {ENOENT, WSASYSCALLFAILURE},  // no counterpart: still a failure, never 0
    };
    for (const Case& c : cases) EXPECT_EQ(c.wsa, net::WsaErrorFromErrno(c.error)) << "errno " << c.error;
}

// The Winsock codes become the HRESULTs that the connection server compares.
TEST(WsaErrorFromErrno, HresultFormsAreTheOnesTheComponentsCompare) {
    EXPECT_EQ(static_cast<HRESULT>(0x80072733), HRESULT_FROM_WIN32(WSAEWOULDBLOCK));
    EXPECT_EQ(static_cast<HRESULT>(0x80072734), HRESULT_FROM_WIN32(WSAEINPROGRESS));
    EXPECT_EQ(static_cast<HRESULT>(0x80072745), HRESULT_FROM_WIN32(WSAECONNABORTED));
    EXPECT_EQ(static_cast<HRESULT>(0x80072746), HRESULT_FROM_WIN32(WSAECONNRESET));
    EXPECT_EQ(static_cast<HRESULT>(0x8007274C), HRESULT_FROM_WIN32(WSAETIMEDOUT));
    EXPECT_EQ(static_cast<HRESULT>(0x80072736), HRESULT_FROM_WIN32(WSAENOTSOCK));
    EXPECT_EQ(static_cast<HRESULT>(0x80072740), HRESULT_FROM_WIN32(WSAEADDRINUSE));
}

// The mapping is a constant expression: code names errors in constants and
// case labels instead of writing their hex forms.
static_assert(HRESULT_FROM_WIN32(WSAETIMEDOUT) == static_cast<HRESULT>(0x8007274C));
static_assert(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) == static_cast<HRESULT>(0x80070026));
// Zero and values that are HRESULTs already pass unchanged.
static_assert(HRESULT_FROM_WIN32(ERROR_SUCCESS) == S_OK);
static_assert(HRESULT_FROM_WIN32(static_cast<uint32_t>(E_FAIL)) == E_FAIL);

const char* ErrorName(HRESULT hr) {
    switch (hr) {
        case HRESULT_FROM_WIN32(WSAETIMEDOUT):
            return "timed out";
        case HRESULT_FROM_WIN32(ERROR_HANDLE_EOF):
            return "end of file";
        default:
            return "other";
    }
}

TEST(HresultFromWin32, NamedErrorsServeAsCaseLabels) {
    EXPECT_STREQ("timed out", ErrorName(static_cast<HRESULT>(0x8007274C)));
    EXPECT_STREQ("end of file", ErrorName(static_cast<HRESULT>(0x80070026)));
    EXPECT_STREQ("other", ErrorName(HRESULT_FROM_WIN32(WSAECONNRESET)));
}

TEST(WsaLastError, IsTheThreadsGetLastErrorSlot) {
    WSASetLastError(WSAECONNRESET);
    EXPECT_EQ(static_cast<DWORD>(WSAECONNRESET), GetLastError());
    SetLastError(WSAETIMEDOUT);
    EXPECT_EQ(WSAETIMEDOUT, WSAGetLastError());
    int other = -1;
    std::thread([&] {
        WSASetLastError(WSAEINPROGRESS);
        other = WSAGetLastError();
    }).join();
    EXPECT_EQ(WSAEINPROGRESS, other);
    EXPECT_EQ(WSAETIMEDOUT, WSAGetLastError()) << "another thread's error leaked into this one";
}

class WinsockErrorTest : public WinsockTest {};

// The conditions the components meet, end to end through the host.
TEST_F(WinsockErrorTest, HostFailuresArriveAsWindowsCodes) {
    SOCKET client, server;
    Pair(&client, &server);
    WSAEVENT event = NewEvent();
    char byte;

    ASSERT_EQ(0, WSAEventSelect(server, event, FD_READ));
    EXPECT_EQ(SOCKET_ERROR, recv(server, &byte, 1, 0));
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError()) << "recv with nothing there (EAGAIN)";

    SOCKET connecting = NewSocket();
    ASSERT_EQ(0, WSAEventSelect(connecting, event, FD_CONNECT));
    USHORT port = 0;
    Listen(&port);
    sockaddr_in address = Loopback(port);
    EXPECT_EQ(SOCKET_ERROR, connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError()) << "non-blocking connect (EINPROGRESS)";

    SOCKET refused = NewSocket();
    address = Loopback(RefusingPort());
    EXPECT_EQ(SOCKET_ERROR, connect(refused, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError()) << "blocking connect to a closed port";

    EXPECT_EQ(SOCKET_ERROR, recv(NewSocket(), &byte, 1, 0));
    EXPECT_EQ(WSAENOTCONN, WSAGetLastError()) << "recv before connect";
}

}  // namespace
}  // namespace vorn::test
