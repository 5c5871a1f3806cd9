// UTF-8/UTF-16 conversions, the lstr* functions and debug output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/platform/kernel/kerneltest.h"

namespace {

struct Utf8Case {
    std::string utf8;
    std::u16string utf16;
    bool valid;
};

// Worked examples; ill-formed input becomes one U+FFFD per maximal subpart.
const Utf8Case kUtf8Cases[] = {
    {"", u"", true},
    {"abc", u"abc", true},
    {std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
    {"\xC3\xA9", u"\u00E9", true},
    {"\xE2\x82\xAC", u"\u20AC", true},
    {"\xEF\xBF\xBF", u"\uFFFF", true},
    {"\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
    {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", true},
    {"\x80", u"\uFFFD", false},
    {"\xFF"
     "a",
     u"\uFFFD"
     "a",
     false},
    {"\xC3", u"\uFFFD", false},
    {"\xE2\x82", u"\uFFFD", false},
    {"\xE2\x82"
     "A",
     u"\uFFFD"
     "A",
     false},
    {"\xC0\xAF", u"\uFFFD\uFFFD", false},                      // overlong
    {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},            // overlong
    {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},            // an encoded surrogate
    {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
    {"\xF0\x9F\x98", u"\uFFFD", false},
    {"\xF0\x9F\x98"
     "\xC3\xA9",
     u"\uFFFD\u00E9", false},
};

TEST(Text, Utf8ToUtf16) {
    for (const Utf8Case& c : kUtf8Cases) {
        EXPECT_EQ(vorn::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        if (c.valid) {
            EXPECT_EQ(vorn::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
        }
    }
}

TEST(Text, Utf16ToUtf8ReplacesLoneSurrogates) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    const Case cases[] = {
        {u"\xD83D", "\xEF\xBF\xBD"},
        {u"\xDE00", "\xEF\xBF\xBD"},
        {u"\xD83D"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"x\xD83D\xDE00y", "x\xF0\x9F\x98\x80y"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::Utf16ToUtf8(c.utf16), c.utf8);
}

TEST(Text, MultiByteToWideCharCountsAndChecks) {
    // -1 converts and counts the terminating NUL; 0 asks for the size.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
    WCHAR buf[8];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "h\xC3\xA9", -1, buf, 3), 3);
    // The thread's ANSI code page is the same UTF-8.
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "h\xC3\xA9", -1, buf, 3), 3);
    EXPECT_EQ(std::u16string(buf), u"h\u00E9");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", 3, buf, 8), 2);  // no NUL added
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, buf, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", -1, buf, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", -1, buf, 8), 3);
    EXPECT_EQ(buf[1], 0xFFFD);

    struct Bad {
        UINT codePage;
        LPCSTR text;
        int size;
        int cap;
    };
    const Bad bad[] = {{1252, "a", -1, 8},
                       {CP_UTF8, nullptr, -1, 8},
                       {CP_UTF8, "a", 0, 8},
                       {CP_UTF8, "a", -2, 8},
                       {CP_UTF8, "a", -1, -1}};
    for (const Bad& b : bad) {
        EXPECT_EQ(MultiByteToWideChar(b.codePage, 0, b.text, b.size, buf, b.cap), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(Text, WideCharToMultiByteCountsAndChecks) {
    const WCHAR text[] = u"\u20AC\xD83D\xDE00";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 8);
    char buf[16];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, 8, nullptr, nullptr), 8);
    EXPECT_STREQ(buf, "\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, buf, 7, nullptr, nullptr), 7);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, 7, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    const WCHAR lone[] = u"a\xD800";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, buf, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    BOOL used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, buf, 16, "?", &used), 5);
    EXPECT_STREQ(buf, "a\xEF\xBF\xBD");
    EXPECT_FALSE(used);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, buf, 16, nullptr, &used), 0);  // not for UTF-8
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Text, StringFunctions) {
    EXPECT_EQ(lstrlenA("abc"), 3);
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrlenW(u"abcd"), 4);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    WCHAR buf[8];
    EXPECT_EQ(lstrcpyW(buf, u"hello"), buf);
    EXPECT_EQ(std::u16string(buf), u"hello");
    EXPECT_EQ(lstrcpynW(buf, u"world", 3), buf);
    EXPECT_EQ(std::u16string(buf), u"wo");  // cut to the size with its NUL
    lstrcpynW(buf, u"ab", 8);
    EXPECT_EQ(std::u16string(buf), u"ab");

    struct Case {
        const char16_t *a, *b;
        int cmp, cmpi;
    };
    const Case cases[] = {
        {u"abc", u"abc", 0, 0},
        {u"ABC", u"abc", -1, 0},
        {u"abc", u"abd", -1, -1},
        {u"ab", u"abc", -1, -1},
        {u"b", u"A", 1, 1},
        {u"_", u"a", -1, -1},
        {u"\u00C4x", u"\u00E4X", -1, 0},
        {u"\u00D7", u"\u00F7", -1, -1},  // no case for the signs
        {nullptr, u"a", -1, -1},
        {nullptr, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lstrcmpW(c.a, c.b), c.cmp);
        EXPECT_EQ(lstrcmpW(c.b, c.a), -c.cmp);
        EXPECT_EQ(lstrcmpiW(c.a, c.b), c.cmpi);
        std::string a = c.a ? vorn::Utf16ToUtf8(c.a) : "", b = c.b ? vorn::Utf16ToUtf8(c.b) : "";
        EXPECT_EQ(lstrcmpiA(c.a ? a.c_str() : nullptr, c.b ? b.c_str() : nullptr), c.cmpi);
    }
}

// Runs `write` with stderr redirected and returns what reached it.
template <class F>
std::string CaptureStderr(F write) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    write();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

TEST(DebugOutput, GoesToStderrOnlyWhenAskedFor) {
    unsetenv("VORN_DEBUG_OUTPUT");
    EXPECT_EQ(CaptureStderr([] { OutputDebugStringA("hidden\n"); }), "");
    setenv("VORN_DEBUG_OUTPUT", "1", 1);
    EXPECT_EQ(CaptureStderr([] {
                  OutputDebugStringA("line\n");
                  OutputDebugStringW(u"\u00E9\n");
                  OutputDebugStringA(nullptr);
              }),
              "line\n\xC3\xA9\n");
    unsetenv("VORN_DEBUG_OUTPUT");
}

}  // namespace
