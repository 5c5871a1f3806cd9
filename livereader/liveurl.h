// The address of a live stream: zksf://host[:port], cracked as the
// connection server cracks its URLs (WinINet's InternetCrackUrlA with
// ICU_ESCAPE), the host a dotted IPv4 address as inet_addr takes it (names
// are not resolved), port 27015 when none or 0 is given. A path after the
// address is ignored, as the sink ignores it.
//
// Errors, each a distinct HRESULT so that a caller can tell them apart:
// - not a URL, or the port is not a number up to 65535:
//   HRESULT_FROM_WIN32(ERROR_INTERNET_INVALID_URL);
// - another scheme than zksf: HRESULT_FROM_WIN32(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
// - a user name or password in the URL:
//   HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED). The logon to a sink takes them
//   from the reader's properties, never from the URL, so that they are not
//   shown or stored wherever the URL is;
// - a missing host or one that is not a dotted IPv4 address:
//   HRESULT_FROM_WIN32(ERROR_INTERNET_NAME_NOT_RESOLVED).
#pragma once

#include <cstdint>
#include <string>

#include "wintypes.h"

struct LiveAddress {
    // Network byte order, as inet_addr gives it.
    uint32_t ipv4 = 0;
    uint16_t port = 0;
    // "a.b.c.d:port", for messages.
    std::string text;
};

class CLiveUrl {
public:
    static constexpr uint16_t kDefaultPort = 27015;

    // *pWhy (optional) says in words what was wrong; it never repeats a
    // user name or password.
    static HRESULT Parse(LPCWSTR pszUrl, LiveAddress* pAddress, std::string* pWhy = nullptr);
};
