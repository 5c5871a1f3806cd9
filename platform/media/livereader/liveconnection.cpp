/*
 * Keeps one TCP connection to a stream server and feeds a CLiveWindow from a receive thread. Open
 * creates an eventfd before connecting, connects without blocking while polling the socket and the
 * eventfd until the deadline, negotiates, restarts the window and only then starts ReceiveLoop.
 * The receive thread polls the same two descriptors and appends each receive to the window. It
 * ends the window with end of stream, out of memory or stopped. Close signals the eventfd, joins
 * the thread and closes both descriptors.
 */
#include "liveconnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>

#include "kernel.h"
#include "net/wsaerror.h"
#include "vfwmsgs.h"
#include "winerror.h"

namespace {

// One receive at most; the window copies it into its chunks.
constexpr size_t kReceiveSize = 65536;

HRESULT FromErrno(int error) {
    // The errno value is mapped to its Winsock code; an errno with no such code becomes E_FAIL.
    const int wsa = vorn::net::WsaErrorFromErrno(error);
    return wsa > 0 ? HRESULT_FROM_WIN32(wsa) : E_FAIL;
}

void Debug(const std::string& text) { OutputDebugStringA(("Live Network Reader: " + text + "\n").c_str()); }

}  // namespace

CLiveConnection::CLiveConnection(CLiveWindow* pWindow) : m_pWindow(pWindow) {}

CLiveConnection::~CLiveConnection() { Close(); }

HRESULT CLiveConnection::Open(const LiveAddress& address, DWORD dwConnectTimeoutMs) {
    // Closing first ensures that a reopen never leaves an earlier receive thread or socket behind.
    Close();
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return FromErrno(errno);
    m_peer = address.text;
    HRESULT hr = Connect(address, dwConnectTimeoutMs);
    if (SUCCEEDED(hr)) hr = Negotiate();
    if (SUCCEEDED(hr)) {
        // The window is restarted before the thread exists, so the first appended bytes begin a
        // fresh window.
        m_pWindow->Restart();
        try {
            m_thread = std::thread(&CLiveConnection::ReceiveLoop, this);
        } catch (const std::system_error&) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr)) {
        // CloseSocket is enough here because no thread runs and the window was never ended.
        CloseSocket();
        return hr;
    }
    Debug("connected to " + m_peer);
    return S_OK;
}

HRESULT CLiveConnection::Connect(const LiveAddress& address, DWORD dwTimeoutMs) {
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_socket < 0) return FromErrno(errno);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address.ipv4;
    peer.sin_port = htons(address.port);
    if (connect(m_socket, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) return S_OK;
    // A non-blocking connect normally reports EINPROGRESS. Any other errno is an immediate
    // failure, such as a refused port.
    if (errno != EINPROGRESS) {
        const int error = errno;
        Debug("cannot connect to " + address.text + ": " + std::to_string(error));
        return FromErrno(error);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    for (;;) {
        // The time left is recomputed on every pass, so EINTR and empty polls never extend the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            Debug("no answer from " + address.text + " within " + std::to_string(dwTimeoutMs) + " ms");
            return FromErrno(ETIMEDOUT);
        }
        pollfd fds[2] = {{m_socket, POLLOUT, 0}, {m_wake, POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FromErrno(errno);
        // A readable eventfd means Close has begun, so the wait gives up as stopped.
        if (fds[1].revents) return VFW_E_WRONG_STATE;
        if (n == 0) continue;
        int error = 0;
        socklen_t cb = sizeof(error);
        // SO_ERROR holds the result of the background connect, with 0 meaning connected.
        if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &cb) != 0) error = errno;
        if (error != 0) {
            Debug("cannot connect to " + address.text + ": error " + std::to_string(error));
            return FromErrno(error);
        }
        return S_OK;
    }
}

HRESULT CLiveConnection::Negotiate() { return S_OK; }

void CLiveConnection::ReceiveLoop() {
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kReceiveSize]);
    if (!buffer) {
        m_pWindow->End(E_OUTOFMEMORY);
        return;
    }
    for (;;) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // A poll failure or the wake signal leaves the loop, and the window is then ended as
        // stopped.
        if (n < 0 || fds[1].revents) break;
        const ssize_t got = recv(m_socket, buffer.get(), kReceiveSize, 0);
        if (got > 0) {
            if (FAILED(m_pWindow->Append(buffer.get(), static_cast<size_t>(got)))) {
                Debug("out of memory for the bytes from " + m_peer);
                m_pWindow->End(E_OUTOFMEMORY);
                return;
            }
            continue;
        }
        // A readiness report with nothing to read is retried rather than treated as the end of the
        // stream.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // The server has gone, whether it closed or reset the connection:
        // what came is all there is of the stream.
        Debug(got == 0 ? m_peer + " closed the stream" : m_peer + " broke the stream: error " + std::to_string(errno));
        m_pWindow->End(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
        return;
    }
    m_pWindow->End(VFW_E_WRONG_STATE);
}

void CLiveConnection::Close() {
    if (m_wake >= 0) {
        const uint64_t one = 1;
        // Writing 1 makes the eventfd readable for both polls. The write result is ignored because
        // readability is all that matters.
        ssize_t written = write(m_wake, &one, sizeof(one));
        (void)written;
    }
    if (m_thread.joinable()) m_thread.join();
    // A held socket means a connection was open, so the window is ended as stopped, after the
    // thread has exited.
    if (m_socket >= 0) m_pWindow->End(VFW_E_WRONG_STATE);
    CloseSocket();
}

void CLiveConnection::CloseSocket() {
    if (m_socket >= 0) close(m_socket);
    m_socket = -1;
    if (m_wake >= 0) close(m_wake);
    m_wake = -1;
}
