// Plain POSIX TCP sockets on 127.0.0.1 for the peers of the connection
// server's tests: they see exactly the bytes on the wire and can stall,
// close or reset a connection at will. Descriptors are host descriptors,
// unrelated to the platform's SOCKET handles. This header names no host
// socket type, so that it can sit beside winsock2.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace netcontest {

// A port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t FreeLoopbackPort();
// Waits until something accepts connections on 127.0.0.1:port, trying a
// connection (closed at once) every 50 ms; false after timeoutMs.
bool WaitForLoopbackListener(uint16_t port, int timeoutMs);
// "qvtcpip://127.0.0.1:<port>" as UTF-16.
std::u16string LoopbackUrl(uint16_t port);

// A listening socket on 127.0.0.1:port (port 0: any), or -1. A receive
// buffer size other than 0 is given to the sockets it accepts: set on a
// connected socket instead it would shrink a window already advertised, and
// TCP then stalls in retransmissions.
int HostListen(uint16_t* port, int receiveBuffer = 0);
// A blocking connected socket, or -1; the receive buffer as for HostListen.
int HostConnect(uint16_t port, int receiveBuffer = 0);
// A socket made now and connected later (HostConnectOpen closes it on
// failure and answers false): connecting takes no new descriptor, so a
// client made before the process reaches its descriptor limit still
// connects at it.
int HostOpenSocket();
bool HostConnectOpen(int fd, uint16_t port);
// The send buffer of a connected socket (safe to change at any time).
void HostSetSendBuffer(int fd, int bytes);
// Sends each write at once (TCP_NODELAY), as the connection server's sockets do.
void HostSetNoDelay(int fd);
// The next client of a listening socket within timeoutMs, or -1.
int HostAccept(int listenFd, int timeoutMs);
// Up to cb bytes once readable within timeoutMs: the count, 0 at the end of
// data, -1 on error or time-out.
long HostReadSome(int fd, void* pv, size_t cb, int timeoutMs);
// Reads until cb bytes came or timeoutMs passed; the bytes read.
size_t HostReadExactly(int fd, void* pv, size_t cb, int timeoutMs);
bool HostWriteAll(int fd, const void* pv, size_t cb);
// Closes in order (FIN).
void HostClose(int fd);
// Closes with a reset (RST): SO_LINGER with a zero time-out.
void HostReset(int fd);

// Open descriptors and threads of this process.
int CountOpenDescriptors();
int CountThreads();
// Resident set size of this process in bytes.
size_t ResidentBytes();

// The process at its descriptor limit: lowers the soft limit to just above
// the highest descriptor open now and opens /dev/null until no descriptor
// is left. Release (and the destructor) closes them and puts the limit back.
class DescriptorFill {
public:
    DescriptorFill();
    ~DescriptorFill();
    DescriptorFill(const DescriptorFill&) = delete;
    DescriptorFill& operator=(const DescriptorFill&) = delete;

    // Whether the limit was lowered and every descriptor below it taken.
    bool Full() const { return m_full; }
    // Closes n of the descriptors taken (all by default).
    void Release(size_t n = SIZE_MAX);

private:
    std::vector<int> m_fds;
    unsigned long long m_savedLimit = 0;
    bool m_lowered = false;
    bool m_full = false;
};

}  // namespace netcontest
