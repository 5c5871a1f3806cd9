// InternetCrackUrlA and InternetCreateUrlA. Neither allocates: cracking
// points into the URL or copies into the caller's buffers, and creating
// measures the URL before it writes it.
#include "wininet.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "kernel.h"

namespace {

struct SchemeInfo {
    const char* name;
    INTERNET_SCHEME scheme;
    INTERNET_PORT defaultPort;
    bool hierarchical;  // always "scheme://host..."
};

constexpr SchemeInfo kSchemes[] = {
    {"ftp", INTERNET_SCHEME_FTP, INTERNET_DEFAULT_FTP_PORT, true},
    {"gopher", INTERNET_SCHEME_GOPHER, INTERNET_DEFAULT_GOPHER_PORT, true},
    {"http", INTERNET_SCHEME_HTTP, INTERNET_DEFAULT_HTTP_PORT, true},
    {"https", INTERNET_SCHEME_HTTPS, INTERNET_DEFAULT_HTTPS_PORT, true},
    {"file", INTERNET_SCHEME_FILE, INTERNET_INVALID_PORT_NUMBER, false},
    {"news", INTERNET_SCHEME_NEWS, INTERNET_INVALID_PORT_NUMBER, false},
    {"mailto", INTERNET_SCHEME_MAILTO, INTERNET_INVALID_PORT_NUMBER, false},
    {"socks", INTERNET_SCHEME_SOCKS, INTERNET_DEFAULT_SOCKS_PORT, true},
    {"javascript", INTERNET_SCHEME_JAVASCRIPT, INTERNET_INVALID_PORT_NUMBER, false},
    {"vbscript", INTERNET_SCHEME_VBSCRIPT, INTERNET_INVALID_PORT_NUMBER, false},
    {"res", INTERNET_SCHEME_RES, INTERNET_INVALID_PORT_NUMBER, false},
};

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

const SchemeInfo* SchemeByName(std::string_view name) {
    for (const SchemeInfo& info : kSchemes) {
        if (EqualNoCase(name, info.name)) return &info;
    }
    return nullptr;
}

const SchemeInfo* SchemeByNumber(INTERNET_SCHEME scheme) {
    for (const SchemeInfo& info : kSchemes) {
        if (info.scheme == scheme) return &info;
    }
    return nullptr;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte a %xx escape at text[i] stands for, or -1 when there is none
// there. %00 stays as written, so that a decoded part never holds a NUL.
int EscapeAt(std::string_view text, size_t i) {
    if (text[i] != '%' || i + 2 >= text.size()) return -1;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return -1;
    return hi * 16 + lo;
}

// Copies text, decoding escapes when asked, into out (room for at most
// capacity characters, NUL not counted) and returns the length it has or
// needs.
size_t CopyPart(std::string_view text, bool decode, char* out, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i, ++n) {
        int c = decode ? EscapeAt(text, i) : -1;
        if (c >= 0) {
            i += 2;
        } else {
            c = static_cast<unsigned char>(text[i]);
        }
        if (out && n < capacity) out[n] = static_cast<char>(c);
    }
    return n;
}

struct UrlPart {
    std::string_view text;
    bool present = false;
};

struct CrackedUrl {
    UrlPart scheme, user, password, host, path, extra;
    const SchemeInfo* info = nullptr;
    INTERNET_PORT port = INTERNET_INVALID_PORT_NUMBER;
};

// 0 or the WinINet error for a URL that cannot be split.
DWORD Split(std::string_view url, bool pathTakesExtra, CrackedUrl* out) {
    size_t i = 0;
    if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    while (i < url.size() &&
           (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.')) {
        ++i;
    }
    if (i == url.size() || url[i] != ':') return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    out->scheme = {url.substr(0, i), true};
    out->info = SchemeByName(out->scheme.text);
    ++i;

    bool havePort = false;
    if (url.substr(i, 2) == "//") {
        i += 2;
        const size_t end = std::min(url.find_first_of("/?#", i), url.size());
        std::string_view authority = url.substr(i, end - i);
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            const size_t colon = userInfo.find(':');
            out->user = {userInfo.substr(0, colon), true};
            if (colon != std::string_view::npos) out->password = {userInfo.substr(colon + 1), true};
            authority.remove_prefix(at + 1);
        }
        std::string_view portText;
        if (!authority.empty() && authority[0] == '[') {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) return ERROR_INTERNET_INVALID_URL;
            out->host = {authority.substr(0, close + 1), true};
            std::string_view rest = authority.substr(close + 1);
            if (!rest.empty() && rest[0] != ':') return ERROR_INTERNET_INVALID_URL;
            if (!rest.empty()) portText = rest.substr(1);
        } else {
            const size_t colon = authority.rfind(':');
            out->host = {authority.substr(0, colon), true};
            if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
        }
        if (!portText.empty()) {
            uint32_t port = 0;
            for (char c : portText) {
                if (c < '0' || c > '9') return ERROR_INTERNET_INVALID_URL;
                port = port * 10 + static_cast<uint32_t>(c - '0');
                if (port > INTERNET_MAX_PORT_NUMBER_VALUE) return ERROR_INTERNET_INVALID_URL;
            }
            out->port = static_cast<INTERNET_PORT>(port);
            havePort = true;
        }
        if (out->info && out->info->hierarchical && out->host.text.empty()) return ERROR_INTERNET_INVALID_URL;
        i = end;
    } else if (out->info && out->info->hierarchical) {
        return ERROR_INTERNET_INVALID_URL;
    }
    if (!havePort && out->info) out->port = out->info->defaultPort;

    std::string_view rest = url.substr(i);
    const size_t extra = pathTakesExtra ? std::string_view::npos : rest.find_first_of("?#");
    out->path = {rest.substr(0, extra), true};
    if (extra != std::string_view::npos) out->extra = {rest.substr(extra), true};
    return 0;
}

bool Wanted(LPSTR pointer, DWORD length) { return pointer || length != 0; }

// Hands a part out as the caller asked for it; false when its buffer is too
// small (the length then says what it needs).
bool Deliver(const UrlPart& part, bool decode, LPSTR* pointer, DWORD* length) {
    if (!Wanted(*pointer, *length)) return true;
    if (!*pointer) {
        *pointer = part.present ? const_cast<char*>(part.text.data()) : nullptr;
        *length = part.present ? static_cast<DWORD>(part.text.size()) : 0;
        return true;
    }
    const size_t needed = CopyPart(part.text, decode, nullptr, 0);
    if (needed >= *length) {
        *length = static_cast<DWORD>(needed + 1);
        return false;
    }
    CopyPart(part.text, decode, *pointer, needed);
    (*pointer)[needed] = '\0';
    *length = static_cast<DWORD>(needed);
    return true;
}

// ---------------------------------------------------------------------------

// Measures, and writes while there is room, the URL being created.
class UrlWriter {
public:
    UrlWriter(char* out, size_t capacity) : m_out(out), m_capacity(capacity) {}
    void Put(char c) {
        if (m_out && m_length < m_capacity) m_out[m_length] = c;
        ++m_length;
    }
    void Put(std::string_view text) {
        for (char c : text) Put(c);
    }
    void PutEscaped(std::string_view text) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (char c : text) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7F || std::strchr("\"%<>\\^`{|}", c)) {
                Put('%');
                Put(kHex[u >> 4]);
                Put(kHex[u & 15]);
            } else {
                Put(c);
            }
        }
    }
    uint64_t Length() const { return m_length; }

private:
    char* m_out;
    size_t m_capacity;
    uint64_t m_length = 0;
};

std::string_view CreatePart(LPCSTR text, DWORD length) {
    if (!text) return {};
    return std::string_view(text, length ? length : std::strlen(text));
}

void Compose(const URL_COMPONENTSA& c, std::string_view scheme, const SchemeInfo* info, bool escape, UrlWriter* w) {
    const std::string_view host = CreatePart(c.lpszHostName, c.dwHostNameLength);
    const std::string_view user = CreatePart(c.lpszUserName, c.dwUserNameLength);
    const std::string_view password = CreatePart(c.lpszPassword, c.dwPasswordLength);
    const std::string_view path = CreatePart(c.lpszUrlPath, c.dwUrlPathLength);
    const std::string_view extra = CreatePart(c.lpszExtraInfo, c.dwExtraInfoLength);
    const bool writePort = c.nPort != INTERNET_INVALID_PORT_NUMBER && !(info && c.nPort == info->defaultPort);
    const bool authority = !host.empty() || !user.empty() || writePort || (info && info->hierarchical) ||
                           (info && info->scheme == INTERNET_SCHEME_FILE);

    w->Put(scheme);
    w->Put(':');
    if (authority) {
        w->Put("//");
        if (!user.empty()) {
            w->Put(user);
            if (!password.empty()) {
                w->Put(':');
                w->Put(password);
            }
            w->Put('@');
        }
        w->Put(host);
        if (writePort) {
            char port[8];
            const int n = std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(c.nPort));
            w->Put(std::string_view(port, static_cast<size_t>(n)));
        }
        if (!path.empty() && path[0] != '/') w->Put('/');
    }
    if (escape) {
        w->PutEscaped(path);
        w->PutEscaped(extra);
    } else {
        w->Put(path);
        w->Put(extra);
    }
}

}  // namespace

BOOL InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTSA lpUrlComponents) {
    URL_COMPONENTSA* c = lpUrlComponents;
    if (!lpszUrl || !c || c->dwStructSize != sizeof(URL_COMPONENTSA)) return Fail(ERROR_INVALID_PARAMETER);
    const bool decode = (dwFlags & (ICU_DECODE | ICU_ESCAPE)) != 0;
    if (decode) {
        // Decoding is only offered into buffers of the caller.
        const std::pair<LPSTR, DWORD> parts[] = {
            {c->lpszScheme, c->dwSchemeLength},     {c->lpszHostName, c->dwHostNameLength},
            {c->lpszUserName, c->dwUserNameLength}, {c->lpszPassword, c->dwPasswordLength},
            {c->lpszUrlPath, c->dwUrlPathLength},   {c->lpszExtraInfo, c->dwExtraInfoLength},
        };
        for (const auto& [pointer, length] : parts) {
            if (!pointer && length != 0) return Fail(ERROR_INVALID_PARAMETER);
        }
    }
    const size_t length = dwUrlLength ? strnlen(lpszUrl, dwUrlLength) : std::strlen(lpszUrl);
    CrackedUrl url;
    const bool pathTakesExtra = !Wanted(c->lpszExtraInfo, c->dwExtraInfoLength);
    if (const DWORD error = Split(std::string_view(lpszUrl, length), pathTakesExtra, &url)) return Fail(error);

    c->nScheme = url.info ? url.info->scheme : INTERNET_SCHEME_UNKNOWN;
    c->nPort = url.port;
    bool fits = Deliver(url.scheme, false, &c->lpszScheme, &c->dwSchemeLength);
    fits &= Deliver(url.host, false, &c->lpszHostName, &c->dwHostNameLength);
    fits &= Deliver(url.user, false, &c->lpszUserName, &c->dwUserNameLength);
    fits &= Deliver(url.password, false, &c->lpszPassword, &c->dwPasswordLength);
    fits &= Deliver(url.path, decode, &c->lpszUrlPath, &c->dwUrlPathLength);
    fits &= Deliver(url.extra, decode, &c->lpszExtraInfo, &c->dwExtraInfoLength);
    if (!fits) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return TRUE;
}

BOOL InternetCreateUrlA(LPURL_COMPONENTSA lpUrlComponents, DWORD dwFlags, LPSTR lpszUrl, LPDWORD lpdwUrlLength) {
    const URL_COMPONENTSA* c = lpUrlComponents;
    if (!c || c->dwStructSize != sizeof(URL_COMPONENTSA) || !lpdwUrlLength) return Fail(ERROR_INVALID_PARAMETER);
    std::string_view scheme = CreatePart(c->lpszScheme, c->dwSchemeLength);
    const SchemeInfo* info = nullptr;
    if (scheme.empty()) {
        info = SchemeByNumber(c->nScheme);
        if (!info) return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        scheme = info->name;
    } else {
        info = SchemeByName(scheme);
    }
    const bool escape = (dwFlags & ICU_ESCAPE) != 0;

    UrlWriter measure(nullptr, 0);
    Compose(*c, scheme, info, escape, &measure);
    const uint64_t needed = measure.Length() + 1;
    if (needed > 0xFFFFFFFFu) return Fail(ERROR_INTERNET_INVALID_URL);
    if (!lpszUrl || needed > *lpdwUrlLength) {
        *lpdwUrlLength = static_cast<DWORD>(needed);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    UrlWriter write(lpszUrl, *lpdwUrlLength);
    Compose(*c, scheme, info, escape, &write);
    lpszUrl[needed - 1] = '\0';
    *lpdwUrlLength = static_cast<DWORD>(needed - 1);
    return TRUE;
}
