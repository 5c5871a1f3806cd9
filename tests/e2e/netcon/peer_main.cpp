// netcon-peer: the far end of the connection server's whole-system tests, on
// plain POSIX sockets so that it shares no code with what it tests.
//
//   netcon-peer read PORT BYTES   connects to 127.0.0.1:PORT with a small
//                                 receive buffer, reads slowly in irregular
//                                 amounts, checks the byte pattern and prints
//                                 "received N intact" (exit 0) or
//                                 "received N broken at OFFSET" (exit 1)
//   netcon-peer stall PORT        connects and never reads, until killed or
//                                 two minutes have passed
//
// Both print "connected" once the connection stands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/netcon/pattern.h"

namespace {

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A small window: the sender's socket fills at once and its sends come
    // back partial or would-block.
    int bytes = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    return fd;
}

int Read(int port, unsigned long long total) {
    int fd = Connect(port);
    if (fd < 0) return 2;
    netcontest::PatternChecker checker;
    std::vector<uint8_t> buffer(65536);
    unsigned long long reads = 0;
    unsigned long long nextPause = 4u << 20;
    while (checker.Offset() < total) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 30000) <= 0) break;
        const size_t want = 1 + (size_t)((reads * 7919) % buffer.size());
        const ssize_t n = recv(fd, buffer.data(), want, 0);
        if (n <= 0) break;
        checker.Feed(buffer.data(), (size_t)n);
        ++reads;
        if (checker.Offset() >= nextPause) {
            usleep(3000);
            nextPause += 4u << 20;
        }
    }
    close(fd);
    if (checker.Intact())
        std::printf("received %llu intact\n", (unsigned long long)checker.Offset());
    else
        std::printf("received %llu broken at %llu\n", (unsigned long long)checker.Offset(),
                    (unsigned long long)checker.FirstBad());
    return checker.Intact() && checker.Offset() == total ? 0 : 1;
}

int Stall(int port) {
    int fd = Connect(port);
    if (fd < 0) return 2;
    for (int i = 0; i < 120; ++i) sleep(1);
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "read") == 0)
        return Read(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
    if (argc == 3 && std::strcmp(argv[1], "stall") == 0) return Stall(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: netcon-peer read PORT BYTES | stall PORT\n");
    return 2;
}
