// Windows Sockets 2 of the Windows stand-in: TCP over IPv4 on the host's BSD
// sockets, with the event-selection rules of Windows.
//
// A SOCKET is a handle of this library, not a host descriptor. Descriptors are
// opened close-on-exec, every send passes MSG_NOSIGNAL (a dead peer gives
// WSAECONNRESET, never SIGPIPE), and stream sockets bind with SO_REUSEADDR so
// that a listener can reopen its port while old connections linger in
// TIME_WAIT, which Windows allows by default. Another listener on the port
// still makes bind fail with WSAEADDRINUSE.
//
// WSAEventSelect, as on Windows: each network event is recorded once and
// signals the event object; it is recorded again only after the call that
// re-enables it: FD_READ by recv, FD_ACCEPT by accept, FD_WRITE by a send that
// failed with WSAEWOULDBLOCK (FD_WRITE is also recorded when the socket first
// becomes connected). FD_CONNECT carries the outcome of connect (a refused
// connect is FD_CONNECT with WSAECONNREFUSED, never FD_CLOSE); FD_CLOSE is
// recorded once when the peer closes (0) or resets (WSAECONNRESET or
// WSAECONNABORTED). A WSAEVENT is a kernel event; waiting on it with
// WSAWaitForMultipleEvents or WaitForMultipleObjects also watches the sockets
// selected onto it, on the waiting thread.
//
// The Windows names of the socket calls (socket, send, bind, ...) have C++
// linkage here, so they never stand in for the C library's functions of the
// same names. This header declares its own sockaddr, in_addr and linger in the
// Windows layout; do not include it in a file that includes the host's socket
// headers.
#pragma once

#include <sys/types.h>  // the host's u_char, u_short, u_int, u_long

#include "kernel.h"

#define WSAAPI

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

// ---------------------------------------------------------------------------
// Start-up

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    USHORT iMaxSockets;
    USHORT iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

// Counted: every successful WSAStartup needs one WSACleanup, and the last
// WSACleanup closes the sockets still open, as Windows does. Until the first
// WSAStartup every socket call fails with WSANOTINITIALISED. WSAStartup
// returns its error code itself; WSACleanup returns SOCKET_ERROR with the
// last error set.
VORNAPI int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
VORNAPI int WSACleanup(void);
// The thread's last error: the same slot as GetLastError.
VORNAPI int WSAGetLastError(void);
VORNAPI void WSASetLastError(int iError);

// ---------------------------------------------------------------------------
// Addresses (Windows layout; for AF_INET the same bytes as the host's)

typedef USHORT ADDRESS_FAMILY;

#define AF_UNSPEC 0
#define AF_INET 2
#define PF_UNSPEC AF_UNSPEC
#define PF_INET AF_INET

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3

#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

struct in_addr {
    union {
        struct {
            UCHAR s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            USHORT s_w1, s_w2;
        } S_un_w;
        ULONG S_addr;
    } S_un;
};
#define s_addr S_un.S_addr
typedef struct in_addr IN_ADDR, *PIN_ADDR, *LPIN_ADDR;

struct sockaddr {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
};
typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

struct sockaddr_in {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port;  // network byte order
    struct in_addr sin_addr;
    CHAR sin_zero[8];
};
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;

#define INADDR_ANY ((ULONG)0x00000000)
#define INADDR_LOOPBACK ((ULONG)0x7f000001)
#define INADDR_BROADCAST ((ULONG)0xffffffff)
#define INADDR_NONE 0xffffffff

inline USHORT htons(USHORT v) { return __builtin_bswap16(v); }
inline USHORT ntohs(USHORT v) { return __builtin_bswap16(v); }
inline ULONG htonl(ULONG v) { return __builtin_bswap32(v); }
inline ULONG ntohl(ULONG v) { return __builtin_bswap32(v); }

// Dotted text to an address in network byte order: one to four parts, each
// decimal, octal (leading 0) or hexadecimal (0x), the last part filling the
// remaining bytes ("127.1" is 127.0.0.1). INADDR_NONE for anything else,
// including NULL and "".
VORNAPI_CXX ULONG inet_addr(const char* cp);
// "a.b.c.d" in a buffer of the calling thread, valid until its next call.
VORNAPI_CXX char* inet_ntoa(struct in_addr in);

// ---------------------------------------------------------------------------
// Socket calls. Each returns SOCKET_ERROR (or INVALID_SOCKET) and sets the
// thread's last error on failure.

#define SOMAXCONN 0x7fffffff

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_WAITALL 0x8

#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

// Only TCP over IPv4 (AF_INET, SOCK_STREAM, protocol 0 or IPPROTO_TCP).
VORNAPI_CXX SOCKET socket(int af, int type, int protocol);
VORNAPI_CXX int closesocket(SOCKET s);
// Binding to INADDR_BROADCAST fails with WSAEADDRNOTAVAIL, as on Windows.
VORNAPI_CXX int bind(SOCKET s, const struct sockaddr* name, int namelen);
VORNAPI_CXX int listen(SOCKET s, int backlog);
// The accepted socket takes over the listener's WSAEventSelect (event and
// network events) and its blocking mode.
VORNAPI_CXX SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
// Non-blocking: WSAEWOULDBLOCK while the connection is being made; the
// outcome arrives as FD_CONNECT. INADDR_ANY or port 0 as the destination
// fails with WSAEADDRNOTAVAIL.
VORNAPI_CXX int connect(SOCKET s, const struct sockaddr* name, int namelen);
VORNAPI_CXX int send(SOCKET s, const char* buf, int len, int flags);
VORNAPI_CXX int recv(SOCKET s, char* buf, int len, int flags);

// One piece of a gathered send.
typedef struct _WSABUF {
    ULONG len;
    CHAR* buf;
} WSABUF, *LPWSABUF;
typedef struct _WSAOVERLAPPED WSAOVERLAPPED, *LPWSAOVERLAPPED;
typedef void(CALLBACK* LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwError, DWORD cbTransferred,
                                                           LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);
// send over several buffers in one call, as far as the connection takes
// them (a stream socket may take part, as send does); the count goes to
// *lpNumberOfBytesSent. Only the plain form: overlapped I/O and completion
// routines fail with WSAEOPNOTSUPP, and at most 1024 buffers with
// WSAEINVAL beyond.
VORNAPI int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                    LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
VORNAPI_CXX int shutdown(SOCKET s, int how);
VORNAPI_CXX int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
VORNAPI_CXX int getpeername(SOCKET s, struct sockaddr* name, int* namelen);

// ---------------------------------------------------------------------------
// Options

#define SOL_SOCKET 0xffff

#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_USELOOPBACK 0x0040
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_DONTLINGER ((int)(~SO_LINGER))
#define SO_EXCLUSIVEADDRUSE ((int)(~SO_REUSEADDR))
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008

#define TCP_NODELAY 0x0001

struct linger {
    USHORT l_onoff;
    USHORT l_linger;  // seconds
};
typedef struct linger LINGER, *PLINGER, *LPLINGER;

// Supported at SOL_SOCKET: SO_REUSEADDR, SO_KEEPALIVE, SO_BROADCAST,
// SO_LINGER, SO_DONTLINGER, SO_OOBINLINE, SO_SNDBUF, SO_RCVBUF, SO_SNDTIMEO,
// SO_RCVTIMEO (DWORD milliseconds), and for reading also SO_ERROR, SO_TYPE and
// SO_ACCEPTCONN; at IPPROTO_TCP: TCP_NODELAY. Boolean and integer values are
// 4 bytes. Others give WSAENOPROTOOPT, an unknown level WSAEINVAL.
VORNAPI_CXX int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
VORNAPI_CXX int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);

#define FIONREAD ((LONG)0x4004667F)
#define FIONBIO ((LONG)0x8004667E)

// FIONBIO: non-zero makes the socket non-blocking; turning it back to
// blocking fails with WSAEINVAL while WSAEventSelect is in force. FIONREAD:
// the bytes that recv can take at once.
VORNAPI_CXX int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp);
inline int ioctlsocket(SOCKET s, LONG cmd, unsigned long* argp) {
    ULONG value = argp ? (ULONG)*argp : 0;
    const int rc = ioctlsocket(s, cmd, argp ? &value : nullptr);
    if (argp && rc == 0) *argp = value;
    return rc;
}

// ---------------------------------------------------------------------------
// Event selection

typedef HANDLE WSAEVENT;
typedef WSAEVENT* LPWSAEVENT;
#define WSA_INVALID_EVENT ((WSAEVENT)NULL)

#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_QOS_BIT 6
#define FD_QOS (1 << FD_QOS_BIT)
#define FD_GROUP_QOS_BIT 7
#define FD_GROUP_QOS (1 << FD_GROUP_QOS_BIT)
#define FD_ROUTING_INTERFACE_CHANGE_BIT 8
#define FD_ROUTING_INTERFACE_CHANGE (1 << FD_ROUTING_INTERFACE_CHANGE_BIT)
#define FD_ADDRESS_LIST_CHANGE_BIT 9
#define FD_ADDRESS_LIST_CHANGE (1 << FD_ADDRESS_LIST_CHANGE_BIT)
#define FD_MAX_EVENTS 10
#define FD_ALL_EVENTS ((1 << FD_MAX_EVENTS) - 1)

typedef struct _WSANETWORKEVENTS {
    LONG lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
} WSANETWORKEVENTS, *LPWSANETWORKEVENTS;

#define WSA_MAXIMUM_WAIT_EVENTS MAXIMUM_WAIT_OBJECTS
#define WSA_WAIT_EVENT_0 WAIT_OBJECT_0
#define WSA_WAIT_IO_COMPLETION WAIT_IO_COMPLETION
#define WSA_WAIT_TIMEOUT WAIT_TIMEOUT
#define WSA_WAIT_FAILED WAIT_FAILED
#define WSA_INFINITE INFINITE

// A manual-reset kernel event, initially clear.
VORNAPI WSAEVENT WSACreateEvent(void);
VORNAPI BOOL WSACloseEvent(WSAEVENT hEvent);
VORNAPI BOOL WSASetEvent(WSAEVENT hEvent);
VORNAPI BOOL WSAResetEvent(WSAEVENT hEvent);
// Selects network events of the socket onto the event and makes the socket
// non-blocking. Replaces an earlier selection and clears the recorded events;
// events whose condition already holds are recorded at once. lNetworkEvents 0
// ends the selection (the socket stays non-blocking).
VORNAPI int WSAEventSelect(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents);
// Hands out and clears the recorded network events with their error codes
// (WSA codes, 0 for success) and resets hEventObject when it is not NULL.
// FD_OOB is never recorded.
VORNAPI int WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents);
// WaitForMultipleObjects on the events: the lowest signalled index wins.
// There are no APCs, so fAlertable changes nothing.
VORNAPI DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout,
                                       BOOL fAlertable);

// ---------------------------------------------------------------------------
// Errors

#define WSA_IO_PENDING ERROR_IO_PENDING
#define WSA_IO_INCOMPLETE 996
#define WSA_INVALID_HANDLE ERROR_INVALID_HANDLE
#define WSA_INVALID_PARAMETER ERROR_INVALID_PARAMETER
#define WSA_NOT_ENOUGH_MEMORY ERROR_NOT_ENOUGH_MEMORY
#define WSA_OPERATION_ABORTED 995

#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAENOTEMPTY 10066
#define WSAEPROCLIM 10067
#define WSAEUSERS 10068
#define WSAEDQUOT 10069
#define WSAESTALE 10070
#define WSAEREMOTE 10071
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSAENOMORE 10102
#define WSAECANCELLED 10103
#define WSAEINVALIDPROCTABLE 10104
#define WSAEINVALIDPROVIDER 10105
#define WSAEPROVIDERFAILEDINIT 10106
#define WSASYSCALLFAILURE 10107
#define WSASERVICE_NOT_FOUND 10108
#define WSATYPE_NOT_FOUND 10109
#define WSA_E_NO_MORE 10110
#define WSA_E_CANCELLED 10111
#define WSAEREFUSED 10112
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
#define WSANO_ADDRESS WSANO_DATA
#define WSA_QOS_RECEIVERS 11005
#define WSA_QOS_SENDERS 11006
#define WSA_QOS_NO_SENDERS 11007
#define WSA_QOS_NO_RECEIVERS 11008
#define WSA_QOS_REQUEST_CONFIRMED 11009
#define WSA_QOS_ADMISSION_FAILURE 11010
#define WSA_QOS_POLICY_FAILURE 11011
#define WSA_QOS_BAD_STYLE 11012
#define WSA_QOS_BAD_OBJECT 11013
#define WSA_QOS_TRAFFIC_CTRL_ERROR 11014
#define WSA_QOS_GENERIC_ERROR 11015
#define WSA_QOS_ESERVICETYPE 11016
#define WSA_QOS_EFLOWSPEC 11017
#define WSA_QOS_EPROVSPECBUF 11018
#define WSA_QOS_EFILTERSTYLE 11019
#define WSA_QOS_EFILTERTYPE 11020
#define WSA_QOS_EFILTERCOUNT 11021
#define WSA_QOS_EOBJLENGTH 11022
#define WSA_QOS_EFLOWCOUNT 11023
#define WSA_QOS_EUNKOWNPSOBJ 11024
#define WSA_QOS_EPOLICYOBJ 11025
#define WSA_QOS_EFLOWDESC 11026
#define WSA_QOS_EPSFLOWSPEC 11027
#define WSA_QOS_EPSFILTERSPEC 11028
#define WSA_QOS_ESDMODEOBJ 11029
#define WSA_QOS_ESHAPERATEOBJ 11030
#define WSA_QOS_RESERVED_PETYPE 11031
