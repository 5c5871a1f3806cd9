// Looks behind a SOCKET at its host descriptor. Kept apart from the other
// test files because it needs the platform's internal headers.
#include <fcntl.h>
#include <poll.h>

#include <functional>

#include "platform/net/netsocket.h"
#include "platform/net/sockettable.h"

namespace vorn::test {

bool SocketIsCloseOnExec(uintptr_t s) {
    std::shared_ptr<net::NetSocket> socket = net::SocketTable::Instance().Lookup(s);
    if (!socket) return false;
    const int flags = fcntl(socket->Descriptor(), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

uint32_t EventsAfterStaleWritablePoll(uintptr_t s, const std::function<void()>& between) {
    std::shared_ptr<net::NetSocket> socket = net::SocketTable::Instance().Lookup(s);
    pollfd pfd{-1, 0, 0};
    uint64_t stamp = 0;
    if (!socket || !socket->Interest(pfd, &stamp)) return ~0u;
    between();
    socket->OnReady(POLLOUT, stamp);
    net::NetworkEventRecord record;
    socket->EnumNetworkEvents(nullptr, &record);
    return record.events;
}

}  // namespace vorn::test
