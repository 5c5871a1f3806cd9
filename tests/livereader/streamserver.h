// A small TCP server on 127.0.0.1 for the live reader's tests: it accepts
// connections one after the other and runs the test's script on each, in
// a thread of its own. Scripts send bytes, wait for the test's gate, and end
// the connection by closing it (or resetting it); a script's waits end when
// the server is destroyed, so no test can hang on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace livetest {

using Bytes = std::vector<uint8_t>;

class StreamServer;

// One accepted connection, as a script sees it.
class ServerConnection {
public:
    // Sends all bytes; false when the peer has gone or the server stops.
    bool Send(const Bytes& bytes);
    bool Send(const uint8_t* p, size_t cb);
    // Waits until the test opens the gate (true) or the server stops or
    // the time-out passes (false).
    bool WaitForGate(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until the client closes its side (true within timeout).
    bool WaitForClientClose(std::chrono::milliseconds timeout);
    // Ends the connection with a reset instead of an orderly close.
    void Reset();
    // The index of this connection, 0 for the first accepted.
    int Index() const { return m_index; }

private:
    friend class StreamServer;
    ServerConnection(StreamServer* pServer, int fd, int index) : m_pServer(pServer), m_fd(fd), m_index(index) {}
    StreamServer* m_pServer;
    int m_fd;
    int m_index;
};

class StreamServer {
public:
    using Script = std::function<void(ServerConnection&)>;

    explicit StreamServer(Script script);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    uint16_t Port() const { return m_port; }
    std::string Url() const { return "zksf://127.0.0.1:" + std::to_string(m_port); }
    std::u16string WideUrl() const;
    void OpenGate();
    // Connections accepted so far, and scripts that have ended.
    int Accepted() const { return m_accepted; }
    int Finished() const { return m_finished; }
    // Waits until `count` connections were accepted, or `count` scripts
    // have ended (true within timeout). A client's connect returns once the
    // kernel has queued it, before the server thread accepts it.
    bool WaitForAccepted(int count, std::chrono::milliseconds timeout) {
        return WaitForCount(m_accepted, count, timeout);
    }
    bool WaitForFinished(int count, std::chrono::milliseconds timeout) {
        return WaitForCount(m_finished, count, timeout);
    }

private:
    friend class ServerConnection;
    void AcceptLoop();
    static bool WaitForCount(const std::atomic<int>& value, int count, std::chrono::milliseconds timeout);

    Script m_script;
    int m_listen = -1;
    int m_wake = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_finished{0};
    // Guards m_bGateOpen and m_bStopping; innermost.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bGateOpen = false;
    bool m_bStopping = false;
};

// A port on 127.0.0.1 on which nothing listens (bound and closed again).
uint16_t ClosedPort();

// Byte i of the test pattern: distinct for neighbouring positions and not
// repeating with the chunk size.
inline uint8_t PatternByte(int64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 8) * 7 + (i >> 16)) & 0xFF); }
Bytes Pattern(int64_t from, size_t count);

}  // namespace livetest
