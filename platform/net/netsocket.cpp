#include "platform/net/netsocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include "annotatedmutex.h"

namespace vorn::net {
namespace {

constexpr uint32_t kAllEvents = (1u << kEventBitCount) - 1;

// errno after a failed host call; never 0, so a failure is never reported as
// success.
int HostError() { return errno != 0 ? errno : EIO; }

int ReadInetAddress(const void* address, size_t length, sockaddr_in* out) {
    if (!address || length < sizeof(sockaddr_in)) return EFAULT;
    std::memcpy(out, address, sizeof(sockaddr_in));
    if (out->sin_family != AF_INET) return EAFNOSUPPORT;
    return 0;
}

int WriteInetAddress(const sockaddr_in& in, void* address, int* length) {
    if (!address || !length || *length < static_cast<int>(sizeof in)) return EFAULT;
    std::memcpy(address, &in, sizeof in);
    *length = sizeof in;
    return 0;
}

int HostMessageFlags(int flags, bool forSend, int* host) {
    const int known = forSend ? (kMsgOob | kMsgDontRoute) : (kMsgOob | kMsgPeek | kMsgWaitAll);
    if (flags & ~known) return EOPNOTSUPP;
    int out = 0;
    if (flags & kMsgOob) out |= MSG_OOB;
    if (flags & kMsgPeek) out |= MSG_PEEK;
    if (flags & kMsgDontRoute) out |= MSG_DONTROUTE;
    if (flags & kMsgWaitAll) out |= MSG_WAITALL;
    *host = out;
    return 0;
}

// Errors that end a connection; recv and send keep reporting them.
bool EndsConnection(int error) {
    switch (error) {
        case ECONNRESET:
        case EPIPE:
        case ECONNABORTED:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETRESET:
            return true;
        default:
            return false;
    }
}

// FD_CLOSE reports a reset as WSAECONNRESET and any other abnormal end
// (time-out, unreachable peer) as WSAECONNABORTED. A reset that arrives after
// the peer's FIN shows as EPIPE on the host.
int CloseErrorFor(int error) {
    if (error == 0) return 0;
    return (error == ECONNRESET || error == EPIPE) ? ECONNRESET : ECONNABORTED;
}

int SetIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : HostError();
}

int GetIntOption(int fd, int level, int name, int* value) {
    socklen_t length = sizeof *value;
    return getsockopt(fd, level, name, value, &length) == 0 ? 0 : HostError();
}

int GetBoolOption(int fd, int level, int name, int* value) {
    const int error = GetIntOption(fd, level, name, value);
    *value = error == 0 && *value != 0;
    return error;
}

int SetTimeoutOption(int fd, int name, int milliseconds) {
    const unsigned ms = static_cast<unsigned>(milliseconds);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0 ? 0 : HostError();
}

int GetTimeoutOption(int fd, int name, int* milliseconds) {
    timeval tv{};
    socklen_t length = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, name, &tv, &length) != 0) return HostError();
    *milliseconds = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return 0;
}

short PollNow(int fd, short events) {
    pollfd p{fd, events, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? p.revents : 0;
}

}  // namespace

NetSocket::NetSocket(int fd) : m_fd(fd) {}

NetSocket::~NetSocket() { ::close(m_fd); }

int NetSocket::Create(std::shared_ptr<NetSocket>* created) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return HostError();
    NetSocket* socket = new (std::nothrow) NetSocket(fd);
    if (!socket) {
        ::close(fd);
        return ENOBUFS;
    }
    created->reset(socket);
    return 0;
}

void NetSocket::Close() {
    kernel::Ref<kernel::Event> event;
    bool wake = false;
    {
        vorn::MutexLock hold(m_lock);
        if (m_closed) return;
        m_closed = true;
        ++m_serial;
        m_mask = 0;
        event = std::move(m_event);
        if (event) event->RemoveSource(this);
        wake = m_blockingCalls > 0;
    }
    // Windows ends calls blocked in a socket that another thread closes; the
    // host does not, so cut the connection under them.
    if (wake) ::shutdown(m_fd, SHUT_RDWR);
}

int NetSocket::Bind(const void* address, size_t length) {
    sockaddr_in in;
    if (const int error = ReadInetAddress(address, length, &in)) return error;
    // The host accepts the broadcast address for a TCP socket (and so a host
    // name that inet_addr turned into INADDR_NONE); Windows does not.
    if (in.sin_addr.s_addr == htonl(INADDR_BROADCAST)) return EADDRNOTAVAIL;
    vorn::MutexLock hold(m_lock);
    if (m_bound || m_state != State::Created) return EINVAL;
    if (const int error = SetIntOption(m_fd, SOL_SOCKET, SO_REUSEADDR, 1)) return error;
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return HostError();
    m_bound = true;
    return 0;
}

int NetSocket::Listen(int backlog) {
    vorn::MutexLock hold(m_lock);
    if (m_state == State::Connecting || m_state == State::Connected) return EISCONN;
    // Windows does not bind an unbound socket on listen.
    if (!m_bound) return EINVAL;
    if (::listen(m_fd, backlog < 0 ? 0 : backlog) != 0) return HostError();
    if (m_state != State::Listening) {
        m_state = State::Listening;
        UpdateLocked();
        RefreshWaitersLocked();
    }
    return 0;
}

int NetSocket::Accept(void* address, int* length, std::shared_ptr<NetSocket>* accepted) {
    bool nonBlocking;
    {
        vorn::MutexLock hold(m_lock);
        if (m_state != State::Listening) return EINVAL;
        if (address && (!length || *length < static_cast<int>(sizeof(sockaddr_in)))) return EFAULT;
        nonBlocking = m_nonBlocking;
        ++m_blockingCalls;
        ++m_serial;
    }
    sockaddr_in peer{};
    int fd;
    do {
        socklen_t peerLength = sizeof peer;
        fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                       SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    } while (fd < 0 && errno == EINTR && !nonBlocking);
    const int error = fd < 0 ? HostError() : 0;

    kernel::Ref<kernel::Event> event;
    uint32_t mask = 0;
    {
        vorn::MutexLock hold(m_lock);
        --m_blockingCalls;
        ++m_serial;
        if (m_closed) {
            if (fd >= 0) ::close(fd);
            return EINTR;
        }
        ArmLocked(EventFlag(kAcceptBit));
        event = m_event;
        mask = m_mask;
    }
    if (fd < 0) return (error == EAGAIN && !nonBlocking) ? ETIMEDOUT : error;

    NetSocket* child = new (std::nothrow) NetSocket(fd);
    if (!child) {
        ::close(fd);
        return ENOBUFS;
    }
    std::shared_ptr<NetSocket> created(child);
    {
        // Nobody else can see the child yet (the listener's lock is no
        // longer held, so two sockets' locks are never held at once).
        vorn::MutexLock childHold(child->m_lock);
        child->m_state = State::Connected;
        child->m_bound = true;
        child->m_nonBlocking = nonBlocking;
    }
    // The accepted socket takes over the listener's selection, as on Windows,
    // and so records FD_WRITE at once.
    if (mask != 0) child->EventSelect(std::move(event), mask);
    if (address) WriteInetAddress(peer, address, length);
    *accepted = std::move(created);
    return 0;
}

int NetSocket::Connect(const void* address, size_t length) {
    sockaddr_in in;
    if (const int error = ReadInetAddress(address, length, &in)) return error;
    // The host would take INADDR_ANY as this machine; Windows refuses it.
    if (in.sin_addr.s_addr == htonl(INADDR_ANY) || in.sin_port == 0) return EADDRNOTAVAIL;
    const auto* name = reinterpret_cast<const sockaddr*>(&in);
    vorn::MutexLock hold(m_lock);
    if (m_state == State::Listening) return EINVAL;
    if (m_state == State::Connecting) UpdateLocked();
    if (m_state == State::Connecting) return EALREADY;
    if (m_state == State::Connected) return EISCONN;
    // A socket that has not started connecting polls as writable and hung
    // up, so it becomes Connecting only once the host call has started it.
    // A non-blocking connect does not block and runs under the lock.
    if (m_nonBlocking) return FinishConnectLocked(::connect(m_fd, name, sizeof in) == 0 ? 0 : HostError());

    ++m_blockingCalls;
    ++m_serial;
    hold.Unlock();
    int error = ::connect(m_fd, name, sizeof in) == 0 ? 0 : HostError();
    if (error == EINTR) {
        // The host goes on connecting in the background; a blocking Windows
        // connect returns only with the outcome.
        pollfd p{m_fd, POLLOUT, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int pending = 0;
        error = GetIntOption(m_fd, SOL_SOCKET, SO_ERROR, &pending);
        if (error == 0) error = pending;
    }
    hold.Lock();
    --m_blockingCalls;
    ++m_serial;
    if (m_closed) return EINTR;
    return FinishConnectLocked(error);
}

int NetSocket::FinishConnectLocked(int error) {
    if (error == 0 || error == EINPROGRESS) {
        m_connectCalled = true;
        m_connectDone = error == 0;
        m_connectError = 0;
        m_bound = true;
        m_state = error == 0 ? State::Connected : State::Connecting;
        // FD_WRITE is recorded when the socket first becomes connected.
        m_enabled |= EventFlag(kConnectBit) | EventFlag(kWriteBit);
        UpdateLocked();
        RefreshWaitersLocked();
    }
    // An immediate failure is connect's own result, not an FD_CONNECT.
    return error;
}

int NetSocket::Send(const void* buffer, size_t length, int flags, size_t* sent) {
    iovec piece = {const_cast<void*>(buffer), length};
    return SendGather(&piece, 1, flags, sent);
}

int NetSocket::SendGather(const iovec* pieces, size_t count, int flags, size_t* sent) {
    *sent = 0;
    int hostFlags;
    if (const int error = HostMessageFlags(flags, true, &hostFlags)) return error;
    bool nonBlocking;
    {
        vorn::MutexLock hold(m_lock);
        if (m_state == State::Connecting) UpdateLocked();
        if (m_state != State::Connected) return ENOTCONN;
        if (m_shutSend) return ESHUTDOWN;
        if (m_resetError) return m_resetError;
        nonBlocking = m_nonBlocking;
        ++m_blockingCalls;
        ++m_serial;
    }
    // A single piece goes by send(), which spares the host reading a message
    // header and a vector on every call.
    const auto hostSend = [&]() -> ssize_t {
        if (count == 1) return ::send(m_fd, pieces[0].iov_base, pieces[0].iov_len, hostFlags | MSG_NOSIGNAL);
        msghdr message = {};
        message.msg_iov = const_cast<iovec*>(pieces);
        message.msg_iovlen = count;
        return ::sendmsg(m_fd, &message, hostFlags | MSG_NOSIGNAL);
    };
    ssize_t n;
    do {
        n = hostSend();
    } while (n < 0 && errno == EINTR);
    int error = n < 0 ? HostError() : 0;

    vorn::MutexLock hold(m_lock);
    --m_blockingCalls;
    ++m_serial;
    if (m_closed) return EINTR;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        // The one call that re-enables FD_WRITE. A send that would block
        // leaves the socket all but certainly unwritable: the waiter that
        // follows polls for FD_WRITE anyway, so no poll of its own here.
        ArmLocked(EventFlag(kWriteBit), false);
        if (!nonBlocking) error = ETIMEDOUT;  // SO_SNDTIMEO ran out
    } else if (EndsConnection(error)) {
        NoteResetLocked(error);
        UpdateLocked();
    }
    if (error) return error;
    *sent = static_cast<size_t>(n);
    return 0;
}

int NetSocket::Receive(void* buffer, size_t length, int flags, size_t* received) {
    *received = 0;
    int hostFlags;
    if (const int error = HostMessageFlags(flags, false, &hostFlags)) return error;
    bool nonBlocking;
    {
        vorn::MutexLock hold(m_lock);
        if (m_state == State::Connecting) UpdateLocked();
        if (m_state != State::Connected) return ENOTCONN;
        if (m_shutReceive) return ESHUTDOWN;
        nonBlocking = m_nonBlocking;
        ++m_blockingCalls;
        ++m_serial;
    }
    ssize_t n;
    do {
        n = ::recv(m_fd, buffer, length, hostFlags);
    } while (n < 0 && errno == EINTR);
    int error = n < 0 ? HostError() : 0;

    vorn::MutexLock hold(m_lock);
    --m_blockingCalls;
    ++m_serial;
    if (m_closed) return EINTR;
    if (EndsConnection(error)) NoteResetLocked(error);
    // After a reset the host reports an orderly end once it has handed out
    // the error; Windows goes on reporting the reset.
    if (n == 0 && length > 0 && m_resetError) error = m_resetError;
    if ((error == EAGAIN || error == EWOULDBLOCK) && !nonBlocking) error = ETIMEDOUT;  // SO_RCVTIMEO ran out
    // Every recv re-enables FD_READ, whatever it returned.
    ArmLocked(EventFlag(kReadBit));
    if (error) return error;
    *received = static_cast<size_t>(n);
    return 0;
}

int NetSocket::Shutdown(int how) {
    int hostHow;
    switch (how) {
        case kShutReceive:
            hostHow = SHUT_RD;
            break;
        case kShutSend:
            hostHow = SHUT_WR;
            break;
        case kShutBoth:
            hostHow = SHUT_RDWR;
            break;
        default:
            return EINVAL;
    }
    vorn::MutexLock hold(m_lock);
    if (m_state == State::Connecting) UpdateLocked();
    if (m_state != State::Connected) return ENOTCONN;
    if (::shutdown(m_fd, hostHow) != 0) return HostError();
    ++m_serial;
    if (how != kShutSend) m_shutReceive = true;
    if (how != kShutReceive) m_shutSend = true;
    UpdateLocked();
    RefreshWaitersLocked();
    return 0;
}

int NetSocket::LocalAddress(void* address, int* length) {
    {
        vorn::MutexLock hold(m_lock);
        if (!m_bound) return EINVAL;  // Windows: an unbound socket has no name
    }
    sockaddr_in in{};
    socklen_t inLength = sizeof in;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &inLength) != 0) return HostError();
    return WriteInetAddress(in, address, length);
}

int NetSocket::PeerAddress(void* address, int* length) {
    {
        vorn::MutexLock hold(m_lock);
        if (m_state == State::Connecting) UpdateLocked();
        if (m_state != State::Connected) return ENOTCONN;
    }
    sockaddr_in in{};
    socklen_t inLength = sizeof in;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&in), &inLength) != 0) return HostError();
    return WriteInetAddress(in, address, length);
}

int NetSocket::SetOption(SocketOption option, int value, int value2) {
    vorn::MutexLock hold(m_lock);
    ++m_serial;  // a buffer size may change writability
    switch (option) {
        case SocketOption::ReuseAddress:
            m_reuseAddress = value != 0;
            return 0;
        case SocketOption::KeepAlive:
            return SetIntOption(m_fd, SOL_SOCKET, SO_KEEPALIVE, value != 0);
        case SocketOption::Broadcast:
            return SetIntOption(m_fd, SOL_SOCKET, SO_BROADCAST, value != 0);
        case SocketOption::OobInline:
            return SetIntOption(m_fd, SOL_SOCKET, SO_OOBINLINE, value != 0);
        case SocketOption::Linger: {
            linger l{value != 0, value2};
            return setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : HostError();
        }
        case SocketOption::SendBuffer:
            return value < 0 ? EINVAL : SetIntOption(m_fd, SOL_SOCKET, SO_SNDBUF, value);
        case SocketOption::ReceiveBuffer:
            return value < 0 ? EINVAL : SetIntOption(m_fd, SOL_SOCKET, SO_RCVBUF, value);
        case SocketOption::SendTimeout:
            return SetTimeoutOption(m_fd, SO_SNDTIMEO, value);
        case SocketOption::ReceiveTimeout:
            return SetTimeoutOption(m_fd, SO_RCVTIMEO, value);
        case SocketOption::NoDelay:
            return SetIntOption(m_fd, IPPROTO_TCP, TCP_NODELAY, value != 0);
        case SocketOption::Error:
        case SocketOption::Type:
        case SocketOption::AcceptConn:
            break;
    }
    return ENOPROTOOPT;
}

int NetSocket::GetOption(SocketOption option, int* value, int* value2) {
    vorn::MutexLock hold(m_lock);
    *value = 0;
    *value2 = 0;
    int error = 0;
    switch (option) {
        case SocketOption::ReuseAddress:
            *value = m_reuseAddress;
            return 0;
        case SocketOption::KeepAlive:
            return GetBoolOption(m_fd, SOL_SOCKET, SO_KEEPALIVE, value);
        case SocketOption::Broadcast:
            return GetBoolOption(m_fd, SOL_SOCKET, SO_BROADCAST, value);
        case SocketOption::OobInline:
            return GetBoolOption(m_fd, SOL_SOCKET, SO_OOBINLINE, value);
        case SocketOption::NoDelay:
            return GetBoolOption(m_fd, IPPROTO_TCP, TCP_NODELAY, value);
        case SocketOption::Linger: {
            linger l{};
            socklen_t length = sizeof l;
            if (getsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, &length) != 0) return HostError();
            *value = l.l_onoff != 0;
            *value2 = l.l_linger;
            return 0;
        }
        // The host doubles a buffer size on the way in (room for its own
        // bookkeeping) and reports the doubled value; Windows reports what
        // was set.
        case SocketOption::SendBuffer:
            error = GetIntOption(m_fd, SOL_SOCKET, SO_SNDBUF, value);
            *value /= 2;
            return error;
        case SocketOption::ReceiveBuffer:
            error = GetIntOption(m_fd, SOL_SOCKET, SO_RCVBUF, value);
            *value /= 2;
            return error;
        case SocketOption::SendTimeout:
            return GetTimeoutOption(m_fd, SO_SNDTIMEO, value);
        case SocketOption::ReceiveTimeout:
            return GetTimeoutOption(m_fd, SO_RCVTIMEO, value);
        case SocketOption::Error:
            if (m_pendingError) {
                *value = m_pendingError;
                m_pendingError = 0;
                return 0;
            }
            return GetIntOption(m_fd, SOL_SOCKET, SO_ERROR, value);
        case SocketOption::Type:
            *value = 1;  // SOCK_STREAM
            return 0;
        case SocketOption::AcceptConn:
            *value = m_state == State::Listening;
            return 0;
    }
    return ENOPROTOOPT;
}

int NetSocket::SetNonBlocking(bool nonBlocking) {
    vorn::MutexLock hold(m_lock);
    // Windows keeps a selected socket non-blocking.
    if (!nonBlocking && m_mask != 0) return EINVAL;
    if (nonBlocking == m_nonBlocking) return 0;
    const int flags = fcntl(m_fd, F_GETFL);
    if (flags < 0) return HostError();
    if (fcntl(m_fd, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) return HostError();
    m_nonBlocking = nonBlocking;
    return 0;
}

int NetSocket::BytesReadable(uint32_t* count) {
    vorn::MutexLock hold(m_lock);
    *count = 0;
    if (m_state == State::Connecting) UpdateLocked();
    if (m_state != State::Connected) return 0;
    int available = 0;
    if (ioctl(m_fd, FIONREAD, &available) != 0) return HostError();
    *count = available > 0 ? static_cast<uint32_t>(available) : 0;
    return 0;
}

int NetSocket::EventSelect(kernel::Ref<kernel::Event> event, uint32_t mask) {
    vorn::MutexLock hold(m_lock);
    if (m_closed) return ENOTSOCK;
    if (mask != 0 && !event) return EINVAL;
    if (mask != 0 && !m_nonBlocking) {
        const int flags = fcntl(m_fd, F_GETFL);
        if (flags < 0 || fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0) return HostError();
        m_nonBlocking = true;
    }
    if (m_event) m_event->RemoveSource(this);
    ++m_serial;
    m_event = mask != 0 ? std::move(event) : kernel::Ref<kernel::Event>();
    m_mask = mask;
    m_record = NetworkEventRecord{};
    // A new selection re-enables everything, so whatever already holds is
    // recorded again; FD_CONNECT only on a socket that called connect.
    m_enabled = kAllEvents & ~EventFlag(kConnectBit);
    if (m_connectCalled) m_enabled |= EventFlag(kConnectBit);
    if (m_event) {
        m_event->AddSource(shared_from_this());
        UpdateLocked();
    }
    return 0;
}

int NetSocket::EnumNetworkEvents(kernel::Event* eventToReset, NetworkEventRecord* record) {
    vorn::MutexLock hold(m_lock);
    UpdateLocked();
    *record = m_record;
    m_record = NetworkEventRecord{};
    if (eventToReset) eventToReset->Reset();
    return 0;
}

bool NetSocket::Interest(pollfd& pfd, uint64_t* stamp) {
    vorn::MutexLock hold(m_lock);
    *stamp = m_serial;
    if (m_closed || !m_event || m_mask == 0) return false;
    auto wanted = [this](int bit) VORN_REQUIRES(m_lock) { return (m_mask & m_enabled & EventFlag(bit)) != 0; };
    short events = 0;
    switch (m_state) {
        case State::Listening:
            if (wanted(kAcceptBit)) events = POLLIN;
            break;
        case State::Connecting:
            events = POLLOUT;
            break;
        case State::Connected:
            // The host reports hang-up and errors whether asked or not, so a
            // socket in that state must not be polled at all.
            if (m_hungUp) break;
            if (!m_peerClosed && !m_shutReceive) {
                events |= POLLRDHUP;
                if (wanted(kReadBit)) events |= POLLIN;
            }
            if (wanted(kWriteBit) && !m_shutSend) events |= POLLOUT;
            break;
        case State::Created:
        case State::ConnectFailed:
            break;
    }
    if (events == 0) return false;
    pfd.fd = m_fd;
    pfd.events = events;
    pfd.revents = 0;
    return true;
}

void NetSocket::OnReady(short revents, uint64_t stamp) {
    vorn::MutexLock hold(m_lock);
    if (m_closed) return;
    // The waiter's poll is as good as a fresh one while nothing has
    // happened to the socket since its Interest: no call started or ended,
    // nothing re-enabled or selected, no other update. It is used only for a
    // connected socket that can still see the peer's close (not shut down
    // for receiving, no close seen, no hang-up for good): Interest then
    // asked for POLLRDHUP and for POLLIN and POLLOUT wherever FD_READ and
    // FD_WRITE may be recorded, so the poll shows all a fresh one would
    // record, and at the end of the stream POLLRDHUP comes with POLLIN, as
    // FD_READ's rule needs. Otherwise readiness is taken afresh under the
    // lock, as the poll may be older than a recv or send on another thread.
    // This saves a system call on every wait for FD_WRITE.
    if (stamp == m_serial && m_blockingCalls == 0 && m_state == State::Connected && !m_peerClosed && !m_shutReceive &&
        !m_hungUp) {
        ++m_serial;
        bool readable = false;
        bool writable = false;
        UpdateConnectedLocked(revents, &readable, &writable);
        RecordConnectedLocked(readable, writable);
        return;
    }
    UpdateLocked();
}

void NetSocket::RecordConnectedLocked(bool readable, bool writable) {
    if (readable) RecordLocked(kReadBit, 0);
    if (writable) RecordLocked(kWriteBit, 0);
    if (m_connectDone) RecordLocked(kConnectBit, m_connectError);
    if (m_peerClosed) RecordLocked(kCloseBit, m_closeError);
}

void NetSocket::UpdateLocked() {
    if (m_closed) return;
    ++m_serial;
    bool acceptable = false;
    bool readable = false;
    bool writable = false;
    switch (m_state) {
        case State::Listening:
            acceptable = (PollNow(m_fd, POLLIN) & POLLIN) != 0;
            break;
        case State::Connecting: {
            const short revents = PollNow(m_fd, POLLIN | POLLOUT | POLLRDHUP);
            if (!(revents & (POLLOUT | POLLERR | POLLHUP))) break;
            const int error = TakePendingErrorLocked();
            m_connectDone = true;
            // A reset this early means the connection was made and then
            // lost: FD_CONNECT succeeds and FD_CLOSE reports the reset.
            if (error == 0 || EndsConnection(error)) {
                m_state = State::Connected;
                m_connectError = 0;
                if (error) NoteResetLocked(error);
                UpdateConnectedLocked(revents, &readable, &writable);
            } else {
                m_state = State::ConnectFailed;
                m_connectError = error;
            }
            break;
        }
        case State::Connected:
            UpdateConnectedLocked(PollNow(m_fd, POLLIN | POLLOUT | POLLRDHUP), &readable, &writable);
            break;
        case State::Created:
        case State::ConnectFailed:
            break;
    }
    if (acceptable) RecordLocked(kAcceptBit, 0);
    RecordConnectedLocked(readable, writable);
}

void NetSocket::UpdateConnectedLocked(short revents, bool* readable, bool* writable) {
    const bool ended = (revents & (POLLHUP | POLLERR)) != 0;
    if (revents & POLLERR) {
        if (const int error = TakePendingErrorLocked(); EndsConnection(error)) NoteResetLocked(error);
    }
    if (revents & POLLHUP) m_hungUp = true;
    if (!m_peerClosed && (revents & (POLLRDHUP | POLLHUP | POLLERR)) && PeerHasClosedLocked()) {
        m_peerClosed = true;
        m_closeError = CloseErrorFor(m_resetError);
    }
    // FIONREAD only where FD_READ could be recorded: a socket that only
    // writes, or whose FD_READ waits for a recv, is never asked.
    int available = 0;
    const bool readRecordable = m_event && (m_mask & m_enabled & EventFlag(kReadBit)) != 0;
    if ((revents & POLLIN) && readRecordable) ioctl(m_fd, FIONREAD, &available);
    // At the end of the stream the host reports readable with nothing to
    // read; that is FD_CLOSE's news, not FD_READ's.
    *readable = (revents & POLLIN) && !m_shutReceive && (available > 0 || !(revents & (POLLRDHUP | POLLHUP | POLLERR)));
    *writable = (revents & POLLOUT) && !m_shutSend && !ended;
}

bool NetSocket::PeerHasClosedLocked() const {
    // The receive side also ends when this side shuts it down; only the TCP
    // state tells whether the peer's FIN or reset has come.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return !m_shutReceive;
    switch (info.tcpi_state) {
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
        case TCP_CLOSE:
            return true;
        default:
            return false;
    }
}

int NetSocket::TakePendingErrorLocked() {
    int error = 0;
    if (GetIntOption(m_fd, SOL_SOCKET, SO_ERROR, &error) != 0) return 0;
    if (error) m_pendingError = error;
    return error;
}

void NetSocket::NoteResetLocked(int error) {
    if (!m_resetError) m_resetError = error == EPIPE ? ECONNRESET : error;
}

void NetSocket::RecordLocked(int bit, int error) {
    const uint32_t flag = EventFlag(bit);
    if (!m_event || !(m_mask & flag) || !(m_enabled & flag)) return;
    m_enabled &= ~flag;
    m_record.events |= flag;
    m_record.errors[bit] = error;
    m_event->Set();
}

void NetSocket::ArmLocked(uint32_t flags, bool update) {
    ++m_serial;
    const bool newlyEnabled = (m_enabled & flags) != flags;
    m_enabled |= flags;
    if (!m_event) return;
    if (update) UpdateLocked();
    // A waiter polling now does not watch for an event it thought disabled.
    if (newlyEnabled) RefreshWaitersLocked();
}

void NetSocket::RefreshWaitersLocked() {
    if (m_event) m_event->RefreshSources();
}

}  // namespace vorn::net
