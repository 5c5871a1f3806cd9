// InternetCrackUrlA and InternetCreateUrlA with the buffers and flags the
// network sink and the connection server use: scheme 32, host 256, user and
// password 128, path 2048 characters, no extra-information buffer, ICU_ESCAPE;
// the URL composed again into 1024 bytes without user name and password.
#include <gtest/gtest.h>

#include <string>

#include "kernel.h"
#include "wininet.h"

namespace vorn::test {
namespace {

struct Cracked {
    BOOL ok = FALSE;
    DWORD error = 0;
    URL_COMPONENTSA parts{};
    char scheme[32];
    char host[256];
    char user[128];
    char password[128];
    char path[2048];
};

// Cracks as the components do; the structure points into the result.
void CrackLikeTheComponents(const char* url, Cracked* out) {
    URL_COMPONENTSA& c = out->parts;
    c = URL_COMPONENTSA{};
    c.dwStructSize = sizeof c;
    c.lpszScheme = out->scheme;
    c.dwSchemeLength = sizeof out->scheme;
    c.lpszHostName = out->host;
    c.dwHostNameLength = sizeof out->host;
    c.lpszUserName = out->user;
    c.dwUserNameLength = sizeof out->user;
    c.lpszPassword = out->password;
    c.dwPasswordLength = sizeof out->password;
    c.lpszUrlPath = out->path;
    c.dwUrlPathLength = sizeof out->path;
    SetLastError(0);
    out->ok = InternetCrackUrlA(url, 0, ICU_ESCAPE, &c);
    out->error = GetLastError();
}

struct CrackCase {
    const char* url;
    const char* scheme;
    INTERNET_SCHEME number;
    const char* host;
    INTERNET_PORT port;
    const char* user;
    const char* password;
    const char* path;
};

TEST(InternetCrackUrl, SplitsTheUrlsTheComponentsUse) {
    const CrackCase cases[] = {
        {"qvtcpip://127.0.0.1:27015", "qvtcpip", INTERNET_SCHEME_UNKNOWN, "127.0.0.1", 27015, "", "", ""},
        {"qvtcpip://127.0.0.1", "qvtcpip", INTERNET_SCHEME_UNKNOWN, "127.0.0.1", 0, "", "", ""},
        {"qvtcpip://0.0.0.0:5000/live/stream", "qvtcpip", INTERNET_SCHEME_UNKNOWN, "0.0.0.0", 5000, "", "",
         "/live/stream"},
        {"qvtcpip://joe:secret@10.0.0.5:9000", "qvtcpip", INTERNET_SCHEME_UNKNOWN, "10.0.0.5", 9000, "joe", "secret",
         ""},
        {"qvtcpip://", "qvtcpip", INTERNET_SCHEME_UNKNOWN, "", 0, "", "", ""},
        {"qvtcpip://:5000", "qvtcpip", INTERNET_SCHEME_UNKNOWN, "", 5000, "", "", ""},
        {"QvTcpIp://h:1", "QvTcpIp", INTERNET_SCHEME_UNKNOWN, "h", 1, "", "", ""},
        {"zksf://10.0.0.5:9000", "zksf", INTERNET_SCHEME_UNKNOWN, "10.0.0.5", 9000, "", "", ""},
        {"qvtcpip://h/a%20b%2525", "qvtcpip", INTERNET_SCHEME_UNKNOWN, "h", 0, "", "", "/a b%25"},
        {"qvtcpip://h/x%00y%zz", "qvtcpip", INTERNET_SCHEME_UNKNOWN, "h", 0, "", "", "/x%00y%zz"},
        {"http://example.com", "http", INTERNET_SCHEME_HTTP, "example.com", 80, "", "", ""},
        {"HTTPS://example.com:8443/p?q=1#f", "HTTPS", INTERNET_SCHEME_HTTPS, "example.com", 8443, "", "", "/p?q=1#f"},
        {"mailto:someone@example.com", "mailto", INTERNET_SCHEME_MAILTO, "", 0, "", "", "someone@example.com"},
        {"qvtcpip://[::1]:7/", "qvtcpip", INTERNET_SCHEME_UNKNOWN, "[::1]", 7, "", "", "/"},
    };
    for (const CrackCase& c : cases) {
        SCOPED_TRACE(c.url);
        Cracked r;
        CrackLikeTheComponents(c.url, &r);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_STREQ(c.scheme, r.scheme);
        EXPECT_EQ(c.number, r.parts.nScheme);
        EXPECT_STREQ(c.host, r.host);
        EXPECT_EQ(c.port, r.parts.nPort);
        EXPECT_STREQ(c.user, r.user);
        EXPECT_STREQ(c.password, r.password);
        EXPECT_STREQ(c.path, r.path);
        // The lengths are the parts' lengths, without the NUL.
        EXPECT_EQ(std::string(c.host).size(), r.parts.dwHostNameLength);
        EXPECT_EQ(std::string(c.path).size(), r.parts.dwUrlPathLength);
    }
}

TEST(InternetCrackUrl, RefusesWithDefinedErrors) {
    const std::string longHost(256, 'h');
    const std::string tooLong = "qvtcpip://" + longHost + ":27015";
    const std::string justFits = "qvtcpip://" + longHost.substr(1) + ":27015";
    struct Case {
        const char* what;
        const char* url;
        DWORD error;
    };
    const Case cases[] = {
        {"no scheme at all", "garbage", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"empty", "", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"empty scheme", "://127.0.0.1:1", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"scheme starting with a digit", "1qv://h", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"port beyond 65535", "qvtcpip://h:99999", ERROR_INTERNET_INVALID_URL},
        {"port with letters", "qvtcpip://h:12ab", ERROR_INTERNET_INVALID_URL},
        {"unclosed address literal", "qvtcpip://[::1:5", ERROR_INTERNET_INVALID_URL},
        {"http without host", "http://", ERROR_INTERNET_INVALID_URL},
        {"http without //", "http:example.com", ERROR_INTERNET_INVALID_URL},
        {"host of 256 characters", tooLong.c_str(), ERROR_INSUFFICIENT_BUFFER},
        {"NULL", nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        Cracked r;
        CrackLikeTheComponents(c.url, &r);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(c.error, r.error) << c.what;
    }

    Cracked r;
    CrackLikeTheComponents(tooLong.c_str(), &r);
    EXPECT_EQ(257u, r.parts.dwHostNameLength) << "the size the host needs, NUL included";
    CrackLikeTheComponents(justFits.c_str(), &r);
    EXPECT_TRUE(r.ok) << "255 characters fit the 256-character buffer";
    EXPECT_EQ(255u, r.parts.dwHostNameLength);
}

TEST(InternetCrackUrl, PointsIntoTheUrlWithoutBuffers) {
    const char* url = "qvtcpip://joe@127.0.0.1:27015/path?query";
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof c;
    c.dwSchemeLength = 1;
    c.dwHostNameLength = 1;
    c.dwUserNameLength = 1;
    c.dwPasswordLength = 1;
    c.dwUrlPathLength = 1;
    c.dwExtraInfoLength = 1;
    ASSERT_TRUE(InternetCrackUrlA(url, 0, 0, &c));
    EXPECT_EQ(url, c.lpszScheme);
    EXPECT_EQ(7u, c.dwSchemeLength);
    EXPECT_EQ("127.0.0.1", std::string(c.lpszHostName, c.dwHostNameLength));
    EXPECT_EQ("joe", std::string(c.lpszUserName, c.dwUserNameLength));
    EXPECT_EQ(nullptr, c.lpszPassword);
    EXPECT_EQ(0u, c.dwPasswordLength);
    EXPECT_EQ("/path", std::string(c.lpszUrlPath, c.dwUrlPathLength)) << "extra information asked for apart";
    EXPECT_EQ("?query", std::string(c.lpszExtraInfo, c.dwExtraInfoLength));
    EXPECT_EQ(27015, c.nPort);

    // Only so much of the text as dwUrlLength says.
    URL_COMPONENTSA d{};
    d.dwStructSize = sizeof d;
    d.dwHostNameLength = 1;
    ASSERT_TRUE(InternetCrackUrlA(url, 19, 0, &d));
    EXPECT_EQ("127.0", std::string(d.lpszHostName, d.dwHostNameLength));

    // Decoding needs buffers to decode into.
    d.lpszHostName = nullptr;
    EXPECT_FALSE(InternetCrackUrlA(url, 0, ICU_ESCAPE, &d));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    d.dwStructSize = sizeof d - 1;
    EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &d));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// Composes as the sink does: from the cracked parts, without user name and
// password, ICU_ESCAPE, into 1024 bytes.
std::string ComposeLikeTheSink(Cracked* r, DWORD* error) {
    r->parts.lpszUserName = nullptr;
    r->parts.dwUserNameLength = 0;
    r->parts.lpszPassword = nullptr;
    r->parts.dwPasswordLength = 0;
    char url[1024];
    DWORD length = sizeof url;
    SetLastError(0);
    const BOOL ok = InternetCreateUrlA(&r->parts, ICU_ESCAPE, url, &length);
    *error = GetLastError();
    if (!ok) return {};
    EXPECT_EQ(std::string(url).size(), length);
    return std::string(url, length);
}

TEST(InternetCreateUrl, ComposesWhatWasCracked) {
    struct Case {
        const char* url;
        const char* composed;
    };
    const Case cases[] = {
        {"qvtcpip://127.0.0.1:27015", "qvtcpip://127.0.0.1:27015"},
        {"qvtcpip://127.0.0.1", "qvtcpip://127.0.0.1"},
        {"qvtcpip://joe:secret@10.0.0.5:9000", "qvtcpip://10.0.0.5:9000"},
        {"qvtcpip://0.0.0.0:5000/live/stream", "qvtcpip://0.0.0.0:5000/live/stream"},
        {"qvtcpip://h/a%20b?x=%7B1%7D", "qvtcpip://h/a%20b?x=%7B1%7D"},
        {"qvtcpip://:5000", "qvtcpip://:5000"},
        {"http://example.com:80/", "http://example.com/"},
        {"http://example.com:8080/index.html", "http://example.com:8080/index.html"},
    };
    for (const Case& c : cases) {
        Cracked r;
        CrackLikeTheComponents(c.url, &r);
        ASSERT_TRUE(r.ok) << c.url;
        DWORD error = 0;
        EXPECT_EQ(c.composed, ComposeLikeTheSink(&r, &error)) << c.url << " error " << error;
    }
}

TEST(InternetCreateUrl, ReportsTheSizeItNeeds) {
    char host[] = "127.0.0.1";
    char scheme[] = "qvtcpip";
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof c;
    c.lpszScheme = scheme;
    c.lpszHostName = host;
    c.nPort = 27015;
    const std::string expected = "qvtcpip://127.0.0.1:27015";

    DWORD length = 0;
    EXPECT_FALSE(InternetCreateUrlA(&c, 0, nullptr, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(expected.size() + 1, length);

    char small[10] = "untouched";
    length = sizeof small;
    EXPECT_FALSE(InternetCreateUrlA(&c, 0, small, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(expected.size() + 1, length);
    EXPECT_STREQ("untouched", small);

    std::string exact(expected.size() + 1, 'x');
    length = static_cast<DWORD>(exact.size());
    ASSERT_TRUE(InternetCreateUrlA(&c, 0, exact.data(), &length));
    EXPECT_EQ(expected.size(), length);
    EXPECT_STREQ(expected.c_str(), exact.c_str());
}

TEST(InternetCreateUrl, NamesTheSchemeFromItsNumberOrRefuses) {
    char host[] = "example.com";
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof c;
    c.nScheme = INTERNET_SCHEME_HTTP;
    c.lpszHostName = host;
    c.nPort = INTERNET_DEFAULT_HTTP_PORT;
    char url[64];
    DWORD length = sizeof url;
    ASSERT_TRUE(InternetCreateUrlA(&c, 0, url, &length));
    EXPECT_STREQ("http://example.com", url);

    c.nScheme = INTERNET_SCHEME_UNKNOWN;
    length = sizeof url;
    EXPECT_FALSE(InternetCreateUrlA(&c, 0, url, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_UNRECOGNIZED_SCHEME), GetLastError());

    EXPECT_FALSE(InternetCreateUrlA(nullptr, 0, url, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(InternetCreateUrlA(&c, 0, url, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

}  // namespace
}  // namespace vorn::test
