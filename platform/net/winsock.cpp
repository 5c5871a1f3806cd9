// The Winsock calls: SOCKET handles, argument checks, and the Windows
// numbering of options and errors around NetSocket.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/uio.h>

#include "winsock2.h"
#include "platform/net/netsocket.h"
#include "platform/net/sockettable.h"
#include "platform/net/wsaerror.h"

using vorn::net::NetSocket;
using vorn::net::SocketOption;
using vorn::net::SocketTable;
using vorn::net::WsaErrorFromErrno;

namespace {

// The most pieces one WSASend takes (the host's own limit is IOV_MAX).
constexpr DWORD kMaxGatherBuffers = 1024;

using SocketPtr = std::shared_ptr<NetSocket>;

static_assert(FD_READ == vorn::net::EventFlag(vorn::net::kReadBit));
static_assert(FD_WRITE == vorn::net::EventFlag(vorn::net::kWriteBit));
static_assert(FD_OOB == vorn::net::EventFlag(vorn::net::kOobBit));
static_assert(FD_ACCEPT == vorn::net::EventFlag(vorn::net::kAcceptBit));
static_assert(FD_CONNECT == vorn::net::EventFlag(vorn::net::kConnectBit));
static_assert(FD_CLOSE == vorn::net::EventFlag(vorn::net::kCloseBit));
static_assert(FD_MAX_EVENTS == vorn::net::kEventBitCount);
static_assert(MSG_OOB == vorn::net::kMsgOob && MSG_PEEK == vorn::net::kMsgPeek &&
              MSG_DONTROUTE == vorn::net::kMsgDontRoute && MSG_WAITALL == vorn::net::kMsgWaitAll);
static_assert(SD_RECEIVE == vorn::net::kShutReceive && SD_SEND == vorn::net::kShutSend &&
              SD_BOTH == vorn::net::kShutBoth);
static_assert(sizeof(sockaddr_in) == 16 && sizeof(in_addr) == 4);

int Fail(int wsaError) {
    SetLastError(static_cast<DWORD>(wsaError));
    return SOCKET_ERROR;
}

int Result(int error) { return error ? Fail(WsaErrorFromErrno(error)) : 0; }

bool CheckStarted() {
    if (SocketTable::Instance().Started()) return true;
    SetLastError(WSANOTINITIALISED);
    return false;
}

// The socket behind a handle, or null with the last error set. The table
// holds no socket while Winsock is not started (the last WSACleanup takes
// them all out, and none goes in until the next WSAStartup), so only a
// failed lookup needs to ask which error it is.
SocketPtr Find(SOCKET s) {
    SocketPtr socket = SocketTable::Instance().Lookup(s);
    if (!socket && CheckStarted()) SetLastError(WSAENOTSOCK);
    return socket;
}

SOCKET Publish(SocketPtr socket) {
    const uintptr_t handle = SocketTable::Instance().Insert(socket);
    if (handle == 0) {
        socket->Close();
        if (CheckStarted()) SetLastError(WSAEMFILE);
        return INVALID_SOCKET;
    }
    return handle;
}

enum class ValueKind { Bool, Int, Linger, DontLinger, Milliseconds };

struct OptionEntry {
    int level;
    int name;
    SocketOption option;
    ValueKind kind;
};

constexpr OptionEntry kOptions[] = {
    {SOL_SOCKET, SO_REUSEADDR, SocketOption::ReuseAddress, ValueKind::Bool},
    {SOL_SOCKET, SO_KEEPALIVE, SocketOption::KeepAlive, ValueKind::Bool},
    {SOL_SOCKET, SO_BROADCAST, SocketOption::Broadcast, ValueKind::Bool},
    {SOL_SOCKET, SO_LINGER, SocketOption::Linger, ValueKind::Linger},
    {SOL_SOCKET, SO_DONTLINGER, SocketOption::Linger, ValueKind::DontLinger},
    {SOL_SOCKET, SO_OOBINLINE, SocketOption::OobInline, ValueKind::Bool},
    {SOL_SOCKET, SO_SNDBUF, SocketOption::SendBuffer, ValueKind::Int},
    {SOL_SOCKET, SO_RCVBUF, SocketOption::ReceiveBuffer, ValueKind::Int},
    {SOL_SOCKET, SO_SNDTIMEO, SocketOption::SendTimeout, ValueKind::Milliseconds},
    {SOL_SOCKET, SO_RCVTIMEO, SocketOption::ReceiveTimeout, ValueKind::Milliseconds},
    {SOL_SOCKET, SO_ERROR, SocketOption::Error, ValueKind::Int},
    {SOL_SOCKET, SO_TYPE, SocketOption::Type, ValueKind::Int},
    {SOL_SOCKET, SO_ACCEPTCONN, SocketOption::AcceptConn, ValueKind::Bool},
    {IPPROTO_TCP, TCP_NODELAY, SocketOption::NoDelay, ValueKind::Bool},
};

// WSAENOPROTOOPT for an unknown option, WSAEINVAL for an unknown level.
const OptionEntry* FindOption(int level, int name, int* wsaError) {
    if (level != SOL_SOCKET && level != IPPROTO_TCP) {
        *wsaError = WSAEINVAL;
        return nullptr;
    }
    for (const OptionEntry& entry : kOptions) {
        if (entry.level == level && entry.name == name) return &entry;
    }
    *wsaError = WSAENOPROTOOPT;
    return nullptr;
}

int ValueSize(ValueKind kind) { return kind == ValueKind::Linger ? sizeof(linger) : sizeof(int); }

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and errors

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    const BYTE major = LOBYTE(wVersionRequested);
    const BYTE minor = HIBYTE(wVersionRequested);
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (!lpWSAData) return WSAEFAULT;
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    const bool aboveHighest = major > 2 || (major == 2 && minor > 2);
    lpWSAData->wVersion = aboveHighest ? MAKEWORD(2, 2) : wVersionRequested;
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "WinSock 2.0");
    std::snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
    SocketTable::Instance().Startup();
    return 0;
}

int WSACleanup(void) {
    std::vector<SocketPtr> orphans;
    if (!SocketTable::Instance().Cleanup(&orphans)) return Fail(WSANOTINITIALISED);
    for (const SocketPtr& socket : orphans) socket->Close();
    return 0;
}

int WSAGetLastError(void) { return static_cast<int>(GetLastError()); }

void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

// ---------------------------------------------------------------------------
// Sockets

SOCKET socket(int af, int type, int protocol) {
    if (!CheckStarted()) return INVALID_SOCKET;
    int wsaError = 0;
    if (af != AF_INET) {
        wsaError = WSAEAFNOSUPPORT;
    } else if (type != SOCK_STREAM) {
        wsaError = WSAESOCKTNOSUPPORT;
    } else if (protocol != 0 && protocol != IPPROTO_TCP) {
        wsaError = WSAEPROTONOSUPPORT;
    }
    if (wsaError) {
        SetLastError(wsaError);
        return INVALID_SOCKET;
    }
    SocketPtr created;
    if (const int error = NetSocket::Create(&created)) {
        SetLastError(WsaErrorFromErrno(error));
        return INVALID_SOCKET;
    }
    return Publish(std::move(created));
}

int closesocket(SOCKET s) {
    if (!CheckStarted()) return SOCKET_ERROR;
    SocketPtr socket = SocketTable::Instance().Remove(s);
    if (!socket) return Fail(WSAENOTSOCK);
    socket->Close();
    return 0;
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
    return Result(socket->Bind(name, static_cast<size_t>(namelen)));
}

int listen(SOCKET s, int backlog) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    return Result(socket->Listen(backlog));
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
    SocketPtr socket = Find(s);
    if (!socket) return INVALID_SOCKET;
    SocketPtr accepted;
    if (const int error = socket->Accept(addr, addrlen, &accepted)) {
        SetLastError(WsaErrorFromErrno(error));
        return INVALID_SOCKET;
    }
    return Publish(std::move(accepted));
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
    return Result(socket->Connect(name, static_cast<size_t>(namelen)));
}

int send(SOCKET s, const char* buf, int len, int flags) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
    size_t sent = 0;
    if (const int error = socket->Send(buf, static_cast<size_t>(len), flags, &sent)) return Result(error);
    return static_cast<int>(sent);
}

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    if (lpOverlapped || lpCompletionRoutine) return Fail(WSAEOPNOTSUPP);
    if (!lpNumberOfBytesSent || (!lpBuffers && dwBufferCount > 0)) return Fail(WSAEFAULT);
    if (dwBufferCount > kMaxGatherBuffers) return Fail(WSAEINVAL);
    *lpNumberOfBytesSent = 0;
    iovec pieces[kMaxGatherBuffers];
    size_t total = 0;
    for (DWORD i = 0; i < dwBufferCount; ++i) {
        if (!lpBuffers[i].buf && lpBuffers[i].len > 0) return Fail(WSAEFAULT);
        pieces[i].iov_base = lpBuffers[i].buf;
        pieces[i].iov_len = lpBuffers[i].len;
        total += lpBuffers[i].len;
    }
    // One call reports at most what fits its DWORD count.
    if (total > 0x7FFFFFFF) return Fail(WSAEINVAL);
    size_t sent = 0;
    if (const int error = socket->SendGather(pieces, dwBufferCount, static_cast<int>(dwFlags), &sent)) {
        return Result(error);
    }
    *lpNumberOfBytesSent = static_cast<DWORD>(sent);
    return 0;
}

int recv(SOCKET s, char* buf, int len, int flags) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
    size_t received = 0;
    if (const int error = socket->Receive(buf, static_cast<size_t>(len), flags, &received)) return Result(error);
    return static_cast<int>(received);
}

int shutdown(SOCKET s, int how) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    return Result(socket->Shutdown(how));
}

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    return Result(socket->LocalAddress(name, namelen));
}

int getpeername(SOCKET s, struct sockaddr* name, int* namelen) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    return Result(socket->PeerAddress(name, namelen));
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    int wsaError = 0;
    const OptionEntry* entry = FindOption(level, optname, &wsaError);
    if (!entry) return Fail(wsaError);
    if (!optval || optlen < ValueSize(entry->kind)) return Fail(WSAEFAULT);
    int value = 0;
    int value2 = 0;
    if (entry->kind == ValueKind::Linger) {
        linger l;
        std::memcpy(&l, optval, sizeof l);
        value = l.l_onoff != 0;
        value2 = l.l_linger;
    } else {
        std::memcpy(&value, optval, sizeof value);
        if (entry->kind == ValueKind::DontLinger) value = value == 0;
    }
    return Result(socket->SetOption(entry->option, value, value2));
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    int wsaError = 0;
    const OptionEntry* entry = FindOption(level, optname, &wsaError);
    if (!entry) return Fail(wsaError);
    if (!optval || !optlen || *optlen < ValueSize(entry->kind)) return Fail(WSAEFAULT);
    int value = 0;
    int value2 = 0;
    if (const int error = socket->GetOption(entry->option, &value, &value2)) return Result(error);
    switch (entry->kind) {
        case ValueKind::Linger: {
            linger l{static_cast<USHORT>(value), static_cast<USHORT>(value2)};
            std::memcpy(optval, &l, sizeof l);
            *optlen = sizeof l;
            return 0;
        }
        case ValueKind::DontLinger:
            value = value == 0;
            break;
        case ValueKind::Int:
            if (entry->option == SocketOption::Error) value = WsaErrorFromErrno(value);
            break;
        case ValueKind::Bool:
        case ValueKind::Milliseconds:
            break;
    }
    std::memcpy(optval, &value, sizeof value);
    *optlen = sizeof value;
    return 0;
}

int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    if (!argp) return Fail(WSAEFAULT);
    switch (cmd) {
        case FIONBIO:
            return Result(socket->SetNonBlocking(*argp != 0));
        case FIONREAD: {
            uint32_t count = 0;
            if (const int error = socket->BytesReadable(&count)) return Result(error);
            *argp = count;
            return 0;
        }
        default:
            return Fail(WSAEINVAL);
    }
}

// ---------------------------------------------------------------------------
// Addresses

ULONG inet_addr(const char* cp) {
    if (!cp) return INADDR_NONE;
    uint32_t parts[4];
    int count = 0;
    const char* p = cp;
    for (;;) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return INADDR_NONE;
        unsigned base = 10;
        if (*p == '0') {
            base = 8;
            if (p[1] == 'x' || p[1] == 'X') {
                base = 16;
                p += 2;
                if (!std::isxdigit(static_cast<unsigned char>(*p))) return INADDR_NONE;
            }
        }
        uint64_t value = 0;
        for (;; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (base == 16 && std::isxdigit(c)) {
                digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
            } else {
                break;
            }
            if (digit >= base) return INADDR_NONE;
            value = value * base + digit;
            if (value > 0xFFFFFFFFu) return INADDR_NONE;
        }
        parts[count++] = static_cast<uint32_t>(value);
        if (*p != '.') break;
        if (count == 4) return INADDR_NONE;
        ++p;
    }
    // As the BSD parser: the address ends at the first white space.
    if (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) return INADDR_NONE;
    // The last part fills the bytes that the parts before it leave.
    uint32_t address = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) return INADDR_NONE;
        address |= parts[i] << (24 - 8 * i);
    }
    const int lastBits = 32 - 8 * (count - 1);
    if (lastBits < 32 && parts[count - 1] >> lastBits) return INADDR_NONE;
    address |= parts[count - 1];
    return htonl(address);
}

char* inet_ntoa(struct in_addr in) {
    static thread_local char text[16];
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&in.S_un.S_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// ---------------------------------------------------------------------------
// Event selection

WSAEVENT WSACreateEvent(void) { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

BOOL WSACloseEvent(WSAEVENT hEvent) { return CloseHandle(hEvent); }

BOOL WSASetEvent(WSAEVENT hEvent) { return SetEvent(hEvent); }

BOOL WSAResetEvent(WSAEVENT hEvent) { return ResetEvent(hEvent); }

int WSAEventSelect(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    vorn::kernel::Ref<vorn::kernel::Event> event;
    if (lNetworkEvents != 0) {
        event = vorn::kernel::LookupHandleAs<vorn::kernel::Event>(hEventObject);
        if (!event) return Fail(WSAEINVAL);
    }
    return Result(socket->EventSelect(std::move(event), static_cast<uint32_t>(lNetworkEvents)));
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents) {
    SocketPtr socket = Find(s);
    if (!socket) return SOCKET_ERROR;
    if (!lpNetworkEvents) return Fail(WSAEFAULT);
    vorn::kernel::Ref<vorn::kernel::Event> event;
    if (hEventObject) {
        event = vorn::kernel::LookupHandleAs<vorn::kernel::Event>(hEventObject);
        if (!event) return Fail(WSAEINVAL);
    }
    vorn::net::NetworkEventRecord record;
    if (const int error = socket->EnumNetworkEvents(event.get(), &record)) return Result(error);
    lpNetworkEvents->lNetworkEvents = static_cast<LONG>(record.events);
    for (int i = 0; i < FD_MAX_EVENTS; ++i) lpNetworkEvents->iErrorCode[i] = WsaErrorFromErrno(record.errors[i]);
    return 0;
}

DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout, BOOL) {
    if (cEvents == 0 || cEvents > WSA_MAXIMUM_WAIT_EVENTS || !lphEvents) {
        SetLastError(WSA_INVALID_PARAMETER);
        return WSA_WAIT_FAILED;
    }
    return WaitForMultipleObjects(cEvents, lphEvents, fWaitAll, dwTimeout);
}
