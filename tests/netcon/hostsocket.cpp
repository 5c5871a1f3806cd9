#include "tests/netcon/hostsocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace netcontest {

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd pfd = {fd, events, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

int CountEntries(const char* path) {
    DIR* dir = opendir(path);
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - (std::strcmp(path, "/proc/self/fd") == 0 ? 1 : 0);  // the directory's own descriptor
}

}  // namespace

uint16_t FreeLoopbackPort() {
    uint16_t port = 0;
    int fd = HostListen(&port);
    if (fd >= 0) close(fd);
    return port;
}

bool WaitForLoopbackListener(uint16_t port, int timeoutMs) {
    for (int waited = 0;; waited += 50) {
        const int fd = HostConnect(port);
        if (fd >= 0) {
            HostClose(fd);
            return true;
        }
        if (waited >= timeoutMs) return false;
        usleep(50000);
    }
}

std::u16string LoopbackUrl(uint16_t port) {
    std::string url = "qvtcpip://127.0.0.1:" + std::to_string(port);
    return std::u16string(url.begin(), url.end());
}

int HostListen(uint16_t* port, int receiveBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address = Loopback(*port);
    socklen_t length = sizeof(address);
    if (bind(fd, (sockaddr*)&address, sizeof(address)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, (sockaddr*)&address, &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int HostConnect(uint16_t port, int receiveBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address = Loopback(port);
    if (connect(fd, (sockaddr*)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int HostOpenSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool HostConnectOpen(int fd, uint16_t port) {
    sockaddr_in address = Loopback(port);
    if (connect(fd, (sockaddr*)&address, sizeof(address)) == 0) return true;
    close(fd);
    return false;
}

int HostAccept(int listenFd, int timeoutMs) {
    if (!WaitFor(listenFd, POLLIN, timeoutMs)) return -1;
    return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

void HostSetSendBuffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)); }

void HostSetNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

long HostReadSome(int fd, void* pv, size_t cb, int timeoutMs) {
    if (!WaitFor(fd, POLLIN, timeoutMs)) return -1;
    ssize_t n;
    do {
        n = recv(fd, pv, cb, 0);
    } while (n < 0 && errno == EINTR);
    return (long)n;
}

size_t HostReadExactly(int fd, void* pv, size_t cb, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < cb) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        long n = HostReadSome(fd, (char*)pv + done, cb - done, (int)left.count());
        if (n <= 0) break;
        done += (size_t)n;
    }
    return done;
}

bool HostWriteAll(int fd, const void* pv, size_t cb) {
    size_t done = 0;
    while (done < cb) {
        ssize_t n = send(fd, (const char*)pv + done, cb - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

void HostClose(int fd) {
    if (fd >= 0) close(fd);
}

void HostReset(int fd) {
    if (fd < 0) return;
    linger lingering = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof(lingering));
    close(fd);
}

int CountOpenDescriptors() { return CountEntries("/proc/self/fd"); }

int CountThreads() { return CountEntries("/proc/self/task"); }

size_t ResidentBytes() {
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long size = 0, resident = 0;
    const int fields = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    return fields == 2 ? resident * (size_t)sysconf(_SC_PAGESIZE) : 0;
}

DescriptorFill::DescriptorFill() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    int highest = -1;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    if (highest < 0 || (rlim_t)highest + 1 > limit.rlim_cur) return;
    m_savedLimit = limit.rlim_cur;
    limit.rlim_cur = (rlim_t)highest + 1;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    m_lowered = true;
    // Bounded: below the old highest descriptor there are at most that many
    // free numbers.
    for (int i = 0; i <= highest + 1; i++) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            m_full = errno == EMFILE;
            break;
        }
        m_fds.push_back(fd);
    }
}

DescriptorFill::~DescriptorFill() { Release(); }

void DescriptorFill::Release(size_t n) {
    while (n-- > 0 && !m_fds.empty()) {
        close(m_fds.back());
        m_fds.pop_back();
    }
    if (m_fds.empty() && m_lowered) {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = (rlim_t)m_savedLimit;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        m_lowered = false;
    }
}

}  // namespace netcontest
