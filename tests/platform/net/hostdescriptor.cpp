// Looks behind a SOCKET at its host descriptor. Kept apart from the other
// test files because it needs the platform's internal headers.
#include <fcntl.h>

#include "platform/net/sockettable.h"

namespace vorn::test {

bool SocketIsCloseOnExec(uintptr_t s) {
    std::shared_ptr<net::NetSocket> socket = net::SocketTable::Instance().Lookup(s);
    if (!socket) return false;
    const int flags = fcntl(socket->Descriptor(), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace vorn::test
