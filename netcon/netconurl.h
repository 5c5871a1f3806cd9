// The URLs of the connection server: qvtcpip://a.b.c.d:port, split with the
// platform's URL cracker. Only the scheme (for the protocol table), the host
// and the port are used; user name, password and path are cracked (so that a
// part too long for its buffer fails the URL) and ignored.
#pragma once

#include "windows.h"
#include "wininet.h"

inline constexpr DWORD kcchUrlScheme = 32;
inline constexpr DWORD kcchUrlHost = 256;
inline constexpr DWORD kcchUrlUserName = 128;
inline constexpr DWORD kcchUrlPassword = 128;
inline constexpr DWORD kcchUrlPath = 2048;

struct NetConUrlParts {
    char szScheme[kcchUrlScheme];
    char szHost[kcchUrlHost];
    INTERNET_PORT nPort;  // 0 when the URL gives none
};

// The URL in the ANSI code page, cracked with escapes decoded. A NULL URL, a
// URL that cannot be cracked or a part longer than its buffer fail with
// HRESULT_FROM_WIN32 of the error (E_FAIL if none was recorded).
HRESULT CrackNetConUrl(LPCWSTR pszURL, NetConUrlParts* pParts);
