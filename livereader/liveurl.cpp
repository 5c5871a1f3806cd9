/*
 * Turns a zksf URL into a LiveAddress. The UTF-16 URL is converted to UTF-8 and cracked by WinINet
 * into fixed buffers. It is then checked in turn for its length, the scheme, credentials and a
 * dotted IPv4 host. Each rejection sets a reason for the caller's log and returns its own HRESULT,
 * and only full success writes *pAddress.
 */
#include "livereader/liveurl.h"

#include <cstring>

#include "kernel.h"
#include "wininet.h"
#include "winsock2.h"

namespace {

// The reason is optional: a caller that passes no string gets only the HRESULT.
void Say(std::string* pWhy, const std::string& text) {
    if (pWhy) *pWhy = text;
}

}  // namespace

HRESULT CLiveUrl::Parse(LPCWSTR pszUrl, LiveAddress* pAddress, std::string* pWhy) {
    if (!pszUrl || !pAddress) return E_POINTER;
    const std::string url = vorn::Utf16ToUtf8(pszUrl);
    if (url.size() > INTERNET_MAX_URL_LENGTH) {
        Say(pWhy, "the URL is longer than " + std::to_string(INTERNET_MAX_URL_LENGTH) + " characters");
        return HRESULT_FROM_WIN32(ERROR_INTERNET_INVALID_URL);
    }
    // The buffer sizes the connection server cracks its URLs with.
    char scheme[INTERNET_MAX_SCHEME_LENGTH] = {};
    char host[INTERNET_MAX_HOST_NAME_LENGTH] = {};
    char user[INTERNET_MAX_USER_NAME_LENGTH] = {};
    char password[INTERNET_MAX_PASSWORD_LENGTH] = {};
    char path[INTERNET_MAX_PATH_LENGTH] = {};
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme;
    parts.dwSchemeLength = sizeof(scheme);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.lpszUserName = user;
    parts.dwUserNameLength = sizeof(user);
    parts.lpszPassword = password;
    parts.dwPasswordLength = sizeof(password);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof(path);
    const BOOL cracked = InternetCrackUrlA(url.c_str(), 0, ICU_ESCAPE, &parts);
    // GetLastError is read at once, before any later call can change it.
    const DWORD error = cracked ? 0 : GetLastError();
    // The password buffer is not needed beyond the check below.
    const bool hasCredentials =
        cracked && (user[0] != 0 || password[0] != 0 || parts.dwUserNameLength != 0 || parts.dwPasswordLength != 0);
    // Credentials count if either buffer or either reported length is non-empty. Both buffers are
    // wiped whatever the outcome, so no copy outlives this call on the stack.
    std::memset(password, 0, sizeof(password));
    std::memset(user, 0, sizeof(user));
    if (!cracked) {
        if (error == ERROR_INTERNET_UNRECOGNIZED_SCHEME) {
            Say(pWhy, "not a zksf:// URL");
            return HRESULT_FROM_WIN32(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        }
        Say(pWhy, "the URL cannot be split into host and port");
        return HRESULT_FROM_WIN32(ERROR_INTERNET_INVALID_URL);
    }
    if (lstrcmpiA(scheme, "zksf") != 0) {
        Say(pWhy, "not a zksf:// URL");
        return HRESULT_FROM_WIN32(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    }
    if (hasCredentials) {
        Say(pWhy, "a user name or password in the URL is not taken");
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    }
    // An empty host skips inet_addr and is treated like its failure, so both cases meet one check
    // with their own message.
    const ULONG ipv4 = host[0] ? inet_addr(host) : INADDR_NONE;
    // inet_addr cannot tell 255.255.255.255 from a failure; a broadcast
    // address is no stream server either.
    if (ipv4 == INADDR_NONE) {
        Say(pWhy,
            host[0] ? "the host '" + std::string(host) + "' is not a dotted IPv4 address" : "the URL names no host");
        return HRESULT_FROM_WIN32(ERROR_INTERNET_NAME_NOT_RESOLVED);
    }
    pAddress->ipv4 = static_cast<uint32_t>(ipv4);
    pAddress->port = parts.nPort == 0 ? kDefaultPort : parts.nPort;
    const auto* b = reinterpret_cast<const unsigned char*>(&pAddress->ipv4);
    pAddress->text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                     std::to_string(b[3]) + ":" + std::to_string(pAddress->port);
    return S_OK;
}
