#include "platform/net/wsaerror.h"

#include <cerrno>

#include "winsock2.h"

namespace vorn::net {

int WsaErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return 0;
        case EAGAIN:
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case EBADF:
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EPIPE:
        case ECONNRESET:
            return WSAECONNRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        case ENOTCONN:
            return WSAENOTCONN;
        case EISCONN:
            return WSAEISCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case EINTR:
            return WSAEINTR;
        case EINVAL:
            return WSAEINVAL;
        case EFAULT:
            return WSAEFAULT;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EPFNOSUPPORT:
            return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case ETOOMANYREFS:
            return WSAETOOMANYREFS;
        case ELOOP:
            return WSAELOOP;
        case ENAMETOOLONG:
            return WSAENAMETOOLONG;
        case EDQUOT:
            return WSAEDQUOT;
        case ESTALE:
            return WSAESTALE;
        default:
            return WSASYSCALLFAILURE;
    }
}

}  // namespace vorn::net
