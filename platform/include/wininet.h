// The URL calls of WinINet that the components use: InternetCrackUrlA splits a
// URL into its parts, InternetCreateUrlA puts parts together again. Only the
// narrow ("A") forms exist; the "ANSI" code page is UTF-8.
#pragma once

#include "wintypes.h"

typedef WORD INTERNET_PORT;
typedef INTERNET_PORT* LPINTERNET_PORT;

#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_FTP_PORT 21
#define INTERNET_DEFAULT_GOPHER_PORT 70
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443
#define INTERNET_DEFAULT_SOCKS_PORT 1080

#define INTERNET_MAX_HOST_NAME_LENGTH 256
#define INTERNET_MAX_USER_NAME_LENGTH 128
#define INTERNET_MAX_PASSWORD_LENGTH 128
#define INTERNET_MAX_PORT_NUMBER_LENGTH 5
#define INTERNET_MAX_PORT_NUMBER_VALUE 65535
#define INTERNET_MAX_PATH_LENGTH 2048
#define INTERNET_MAX_SCHEME_LENGTH 32
#define INTERNET_MAX_URL_LENGTH (INTERNET_MAX_SCHEME_LENGTH + sizeof("://") + INTERNET_MAX_PATH_LENGTH)

typedef enum {
    INTERNET_SCHEME_PARTIAL = -2,
    INTERNET_SCHEME_UNKNOWN = -1,
    INTERNET_SCHEME_DEFAULT = 0,
    INTERNET_SCHEME_FTP,
    INTERNET_SCHEME_GOPHER,
    INTERNET_SCHEME_HTTP,
    INTERNET_SCHEME_HTTPS,
    INTERNET_SCHEME_FILE,
    INTERNET_SCHEME_NEWS,
    INTERNET_SCHEME_MAILTO,
    INTERNET_SCHEME_SOCKS,
    INTERNET_SCHEME_JAVASCRIPT,
    INTERNET_SCHEME_VBSCRIPT,
    INTERNET_SCHEME_RES,
    INTERNET_SCHEME_FIRST = INTERNET_SCHEME_FTP,
    INTERNET_SCHEME_LAST = INTERNET_SCHEME_RES
} INTERNET_SCHEME,
    *LPINTERNET_SCHEME;

// Each part is a pointer and a length. For InternetCrackUrlA:
// - pointer NULL and length 0: the part is not wanted;
// - pointer NULL and length non-zero: the pointer is set to the part's first
//   character inside the URL and the length to the part's length (both 0 for
//   a part the URL does not have);
// - pointer to a buffer: the length gives the buffer's size in characters;
//   the part is copied with a terminating NUL and the length set to the
//   part's length. A part that does not fit fails the call with
//   ERROR_INSUFFICIENT_BUFFER and sets the length to the size it needs,
//   terminator included.
// When the extra information is not wanted, the path runs to the end of the
// URL, "?..." and "#..." included.
// For InternetCreateUrlA a NULL pointer leaves the part out and a length of 0
// means a NUL-terminated text.
typedef struct {
    DWORD dwStructSize;  // sizeof(URL_COMPONENTSA)
    LPSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;  // INTERNET_INVALID_PORT_NUMBER when absent and no default
    LPSTR lpszUserName;
    DWORD dwUserNameLength;
    LPSTR lpszPassword;
    DWORD dwPasswordLength;
    LPSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
} URL_COMPONENTSA, *LPURL_COMPONENTSA;
typedef URL_COMPONENTSA URL_COMPONENTS;
typedef LPURL_COMPONENTSA LPURL_COMPONENTS;

// InternetCrackUrlA: ICU_DECODE and ICU_ESCAPE both turn %xx escapes in the
// path and extra information back into characters (%00 is kept as written);
// they need buffers for every wanted part (ERROR_INVALID_PARAMETER
// otherwise). InternetCreateUrlA: ICU_ESCAPE writes unsafe characters of the
// path and extra information (controls, space, DEL, non-ASCII and "%<>\^`{|})
// as %xx escapes, so that a path cracked with ICU_ESCAPE comes back as it was
// written; '?' and '#' stay, since a path cracked without its extra
// information holds them.
#define ICU_ESCAPE 0x80000000u
#define ICU_USERNAME 0x40000000u
#define ICU_NO_ENCODE 0x20000000u
#define ICU_DECODE 0x10000000u
#define ICU_NO_META 0x08000000u
#define ICU_ENCODE_SPACES_ONLY 0x04000000u
#define ICU_BROWSER_MODE 0x02000000u
#define ICU_ENCODE_PERCENT 0x00001000u

#define INTERNET_ERROR_BASE 12000
#define ERROR_INTERNET_OUT_OF_HANDLES (INTERNET_ERROR_BASE + 1)
#define ERROR_INTERNET_TIMEOUT (INTERNET_ERROR_BASE + 2)
#define ERROR_INTERNET_EXTENDED_ERROR (INTERNET_ERROR_BASE + 3)
#define ERROR_INTERNET_INTERNAL_ERROR (INTERNET_ERROR_BASE + 4)
#define ERROR_INTERNET_INVALID_URL (INTERNET_ERROR_BASE + 5)
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME (INTERNET_ERROR_BASE + 6)
#define ERROR_INTERNET_NAME_NOT_RESOLVED (INTERNET_ERROR_BASE + 7)
#define ERROR_INTERNET_PROTOCOL_NOT_FOUND (INTERNET_ERROR_BASE + 8)
#define ERROR_INTERNET_INVALID_OPTION (INTERNET_ERROR_BASE + 9)
#define ERROR_INTERNET_BAD_OPTION_LENGTH (INTERNET_ERROR_BASE + 10)

// Splits lpszUrl (dwUrlLength characters, or up to its NUL when 0). Errors:
// ERROR_INVALID_PARAMETER for a NULL URL or components, or a wrong
// dwStructSize; ERROR_INTERNET_UNRECOGNIZED_SCHEME when the text does not
// begin with "scheme:"; ERROR_INTERNET_INVALID_URL when the rest cannot be
// split (a port that is not a number up to 65535, a missing host after "//"
// for ftp, gopher, http and https, or "http:" without "//");
// ERROR_INSUFFICIENT_BUFFER for a part longer than its buffer. A scheme that
// is not one of INTERNET_SCHEME's is cracked the same way with nScheme
// INTERNET_SCHEME_UNKNOWN and no default port.
VORNAPI BOOL InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTSA lpUrlComponents);
// Writes scheme:[//[user[:password]@]host[:port]]path[extra]. The scheme is
// lpszScheme when given, else the name of nScheme
// (ERROR_INTERNET_UNRECOGNIZED_SCHEME when there is neither). The port is
// left out when it is 0 or the scheme's default. *lpdwUrlLength: the buffer's
// size in; the URL's length without its NUL out, or with
// ERROR_INSUFFICIENT_BUFFER the size needed, NUL included.
VORNAPI BOOL InternetCreateUrlA(LPURL_COMPONENTSA lpUrlComponents, DWORD dwFlags, LPSTR lpszUrl, LPDWORD lpdwUrlLength);

#define InternetCrackUrl InternetCrackUrlA
#define InternetCreateUrl InternetCreateUrlA
