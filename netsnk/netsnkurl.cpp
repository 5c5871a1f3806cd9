/*
 * Turns a sink's wide file name into the URL it listens on. The name is narrowed to the ANSI code
 * page, its leading "zksf:" prefix is rewritten, and the result is split by InternetCrackUrlA. The
 * parts are then joined again by InternetCreateUrlA with the credentials left out, and the URL is
 * widened back to UTF-16. Each failing call returns its error straight away.
 */
#include "netsnk/netsnkurl.h"

#include <vector>

#include "wininet.h"

namespace {

// The zero check matters because HRESULT_FROM_WIN32(0) is S_OK, which would turn a failed call
// into success.
HRESULT LastErrorResult() {
    const DWORD dwError = GetLastError();
    return dwError != 0 ? HRESULT_FROM_WIN32(dwError) : E_FAIL;
}

// Compares case-insensitively and stops at the first mismatch. A name shorter than five characters
// fails at its terminator, so the loop never reads past it.
bool BeginsWithScheme(const char* psz) {
    static const char kScheme[] = "zksf:";
    for (int i = 0; i < 5; i++) {
        char c = psz[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

HRESULT FormListenUrl(LPCWSTR pszFileName, std::u16string* pUrl) {
    if (pszFileName == NULL || pUrl == NULL) return E_POINTER;
    // Any failure before the final conversion leaves *pUrl empty.
    pUrl->clear();

    // Sized from the narrowed length, which for names outside ASCII exceeds
    // the count of UTF-16 units.
    const int cbName = WideCharToMultiByte(CP_ACP, 0, pszFileName, -1, NULL, 0, NULL, NULL);
    if (cbName <= 0) return LastErrorResult();
    std::vector<char> name((size_t)cbName);
    if (WideCharToMultiByte(CP_ACP, 0, pszFileName, -1, name.data(), cbName, NULL, NULL) <= 0) return LastErrorResult();
    std::string formed;
    if (!BeginsWithScheme(name.data())) {
        formed = std::string("qvtcpip://") + name.data();
    } else if (name[5] == '/' && name[6] == '/') {
        formed = std::string("qvtcpip:") + (name.data() + 5);
    } else {
        formed = name.data() + 5;
    }

    char szScheme[INTERNET_MAX_SCHEME_LENGTH];
    char szHost[INTERNET_MAX_HOST_NAME_LENGTH];
    char szUser[INTERNET_MAX_USER_NAME_LENGTH];
    char szPassword[INTERNET_MAX_PASSWORD_LENGTH];
    char szPath[INTERNET_MAX_PATH_LENGTH];
    // Each part is given a buffer and its size, so InternetCrackUrlA copies the parts into them.
    // The zero initialization leaves every other part unrequested.
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = szScheme;
    parts.dwSchemeLength = sizeof szScheme;
    parts.lpszHostName = szHost;
    parts.dwHostNameLength = sizeof szHost;
    parts.lpszUserName = szUser;
    parts.dwUserNameLength = sizeof szUser;
    parts.lpszPassword = szPassword;
    parts.dwPasswordLength = sizeof szPassword;
    parts.lpszUrlPath = szPath;
    parts.dwUrlPathLength = sizeof szPath;
    if (!InternetCrackUrlA(formed.c_str(), 0, ICU_ESCAPE, &parts)) return LastErrorResult();
    // The credentials go no further than this frame.
    parts.lpszUserName = NULL;
    parts.dwUserNameLength = 0;
    parts.lpszPassword = NULL;
    parts.dwPasswordLength = 0;
    char szComposed[1024];
    DWORD cchComposed = sizeof szComposed;
    if (!InternetCreateUrlA(&parts, ICU_ESCAPE, szComposed, &cchComposed)) return LastErrorResult();

    const int cchWide = MultiByteToWideChar(CP_ACP, 0, szComposed, -1, NULL, 0);
    if (cchWide <= 0) return LastErrorResult();
    pUrl->resize((size_t)cchWide);
    if (MultiByteToWideChar(CP_ACP, 0, szComposed, -1, pUrl->data(), cchWide) <= 0) return LastErrorResult();
    // The count includes the terminator that MultiByteToWideChar wrote. For example, "ab" gives
    // cchWide 3 and a final size of 2.
    pUrl->resize((size_t)cchWide - 1);
    return S_OK;
}
