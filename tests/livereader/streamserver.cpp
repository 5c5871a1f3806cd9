/*
 * Runs a loopback TCP server whose single thread accepts clients one at a time and runs the test's
 * script on each socket before it accepts the next. Scripts drive their socket through
 * ServerConnection, whose waits poll both the socket and the server's eventfd, so one write to
 * that eventfd in the destructor ends every wait. The gate and stop flags share one mutex and
 * condition variable, and tests poll the two atomic counters.
 */
#include "tests/livereader/streamserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace livetest {

bool ServerConnection::Send(const Bytes& bytes) { return Send(bytes.data(), bytes.size()); }

// Loops until every byte is out, polling for at most 30 s per round. A time-out, a poll error, a
// readable wake eventfd, or a send of zero or an error other than EAGAIN/EINTR returns false.
// MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
bool ServerConnection::Send(const uint8_t* p, size_t cb) {
    while (cb > 0) {
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_pServer->m_wake, POLLIN, 0}};
        if (poll(fds, 2, 30000) <= 0 || fds[1].revents) return false;
        const ssize_t n = send(m_fd, p, cb, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

bool ServerConnection::WaitForGate(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_pServer->m_mutex);
    // The predicate also checks stopping, so a destructor ends the wait, and the result is then
    // false even when the gate is open.
    m_pServer->m_changed.wait_for(lock, timeout, [this] { return m_pServer->m_bGateOpen || m_pServer->m_bStopping; });
    return m_pServer->m_bGateOpen && !m_pServer->m_bStopping;
}

// Discards whatever the client sends and returns true on end of data (recv gives 0) or on a hard
// error such as a reset. The time left is recomputed on each pass, so the deadline holds across
// many polls.
bool ServerConnection::WaitForClientClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t sink[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_pServer->m_wake, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 || fds[1].revents) return false;
        if (!fds[0].revents) continue;
        const ssize_t n = recv(m_fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

void ServerConnection::Reset() {
    // A zero linger time makes close drop the connection with a reset instead of a FIN. m_fd
    // becomes -1 so AcceptLoop does not close it a second time.
    linger l = {1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(m_fd);
    m_fd = -1;
}

StreamServer::StreamServer(Script script) : m_script(std::move(script)) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_listen < 0 || m_wake < 0) throw std::runtime_error("no socket for the test server");
    // The zeroed address asks for port 0, so the kernel chooses the port, and getsockname reads
    // back the chosen port for Url.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t cb = sizeof(addr);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_listen, 4) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &cb) != 0) {
        throw std::runtime_error("the test server cannot listen");
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread(&StreamServer::AcceptLoop, this);
}

StreamServer::~StreamServer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_changed.notify_all();
    const uint64_t one = 1;
    // Nothing ever reads the eventfd, so its counter stays non-zero and every later poll on m_wake
    // returns at once. Joining before the closes keeps the thread from polling closed descriptors.
    ssize_t written = write(m_wake, &one, sizeof(one));
    (void)written;
    if (m_thread.joinable()) m_thread.join();
    close(m_listen);
    close(m_wake);
}

std::u16string StreamServer::WideUrl() const {
    const std::string url = Url();
    return std::u16string(url.begin(), url.end());
}

void StreamServer::OpenGate() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bGateOpen = true;
    }
    m_changed.notify_all();
}

bool StreamServer::WaitForCount(const std::atomic<int>& value, int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (value < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void StreamServer::AcceptLoop() {
    for (int index = 0;; ++index) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_accepted;
        ServerConnection connection(this, fd, index);
        m_script(connection);
        // m_finished rises only after the socket is closed, so a test that sees the new count
        // knows the connection has already ended.
        if (connection.m_fd >= 0) close(connection.m_fd);
        ++m_finished;
    }
}

uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t cb = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &cb);
    close(fd);
    return ntohs(addr.sin_port);
}

// Byte k of the result is PatternByte(from + k), so consecutive chunks join without a seam:
// Pattern(0, 2) is {0, 131}.
Bytes Pattern(int64_t from, size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = PatternByte(from + static_cast<int64_t>(i));
    return bytes;
}

}  // namespace livetest
