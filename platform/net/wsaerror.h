// Host errno values as the Winsock codes that Windows reports for the same
// condition.
#pragma once

#include "wintypes.h"

namespace vorn::net {

// EAGAIN and EINPROGRESS (a non-blocking connect under way) are
// WSAEWOULDBLOCK, EBADF is WSAENOTSOCK, EPIPE is WSAECONNRESET; a value with
// no counterpart is WSASYSCALLFAILURE. 0 stays 0.
VORNAPI_CXX int WsaErrorFromErrno(int error);

}  // namespace vorn::net
