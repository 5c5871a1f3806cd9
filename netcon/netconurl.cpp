#include "netcon/netconurl.h"

#include <cstring>
#include <string>

namespace {

HRESULT LastErrorFailure() {
    const DWORD error = GetLastError();
    return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

HRESULT CrackNetConUrl(LPCWSTR pszURL, NetConUrlParts* pParts) {
    std::memset(pParts, 0, sizeof(*pParts));
    std::string url;
    if (pszURL != NULL) {
        const int cb = WideCharToMultiByte(CP_ACP, 0, pszURL, -1, NULL, 0, NULL, NULL);
        if (cb <= 0) return LastErrorFailure();
        url.resize((size_t)cb);
        if (WideCharToMultiByte(CP_ACP, 0, pszURL, -1, url.data(), cb, NULL, NULL) <= 0) return LastErrorFailure();
    }
    char szUserName[kcchUrlUserName];
    char szPassword[kcchUrlPassword];
    char szPath[kcchUrlPath];
    URL_COMPONENTSA parts;
    std::memset(&parts, 0, sizeof(parts));
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = pParts->szScheme;
    parts.dwSchemeLength = kcchUrlScheme;
    parts.lpszHostName = pParts->szHost;
    parts.dwHostNameLength = kcchUrlHost;
    parts.lpszUserName = szUserName;
    parts.dwUserNameLength = kcchUrlUserName;
    parts.lpszPassword = szPassword;
    parts.dwPasswordLength = kcchUrlPassword;
    parts.lpszUrlPath = szPath;
    parts.dwUrlPathLength = kcchUrlPath;
    // A NULL URL reaches the cracker as NULL, which it refuses.
    if (!InternetCrackUrlA(pszURL != NULL ? url.c_str() : NULL, 0, ICU_ESCAPE, &parts)) {
        HRESULT hr = LastErrorFailure();
        std::memset(pParts, 0, sizeof(*pParts));
        return hr;
    }
    pParts->nPort = parts.nPort;
    return S_OK;
}
