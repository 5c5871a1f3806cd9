// UTF-8 <-> UTF-16 conversion and the lstr* string functions. The "ANSI" code
// page is UTF-8.
//
// An ill-formed UTF-8 sequence becomes one U+FFFD per maximal subpart (the
// longest prefix of a well-formed sequence, or a single byte), the practice
// Unicode recommends; a lone surrogate in UTF-16 becomes U+FFFD.
#include <climits>

#include "platform/kernel/kinternal.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[*i], advancing *i; false for an ill-formed
// sequence (then *cp is U+FFFD and *i is past its maximal subpart).
bool DecodeUtf8(const unsigned char* text, size_t size, size_t* i, char32_t* cp) {
    unsigned char b = text[(*i)++];
    if (b < 0x80) {
        *cp = b;
        return true;
    }
    int more;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t value;
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
        value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        value = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        value = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *cp = kReplacement;
        return false;
    }
    for (int k = 0; k < more; ++k) {
        if (*i >= size) {
            *cp = kReplacement;
            return false;
        }
        unsigned char c = text[*i];
        if (c < lo || c > hi) {
            *cp = kReplacement;
            return false;
        }
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (c & 0x3F);
        ++*i;
    }
    *cp = value;
    return true;
}

// Decodes one code point at text[*i]; false for a lone surrogate.
bool DecodeUtf16(const char16_t* text, size_t size, size_t* i, char32_t* cp) {
    char16_t u = text[(*i)++];
    if (u < 0xD800 || u > 0xDFFF) {
        *cp = u;
        return true;
    }
    if (u <= 0xDBFF && *i < size && text[*i] >= 0xDC00 && text[*i] <= 0xDFFF) {
        *cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[(*i)++] - 0xDC00);
        return true;
    }
    *cp = kReplacement;
    return false;
}

// Converts, counting units; writes only while they fit in `out` (capacity
// `cap`). Returns the number of units needed, or -1 on an ill-formed input
// when `strict`.
long long ToUtf16(const char* in, size_t size, bool strict, char16_t* out, size_t cap) {
    size_t n = 0;
    size_t i = 0;
    auto put = [&](char16_t u) {
        if (n < cap) out[n] = u;
        ++n;
    };
    while (i < size) {
        char32_t cp;
        if (!DecodeUtf8(reinterpret_cast<const unsigned char*>(in), size, &i, &cp) && strict) return -1;
        if (cp >= 0x10000) {
            put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    return static_cast<long long>(n);
}

long long ToUtf8(const char16_t* in, size_t size, bool strict, char* out, size_t cap) {
    size_t n = 0;
    size_t i = 0;
    auto put = [&](unsigned v) {
        if (n < cap) out[n] = static_cast<char>(v);
        ++n;
    };
    while (i < size) {
        char32_t cp;
        if (!DecodeUtf16(in, size, &i, &cp) && strict) return -1;
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
    }
    return static_cast<long long>(n);
}

bool Utf8CodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// The result of a conversion call: the count, or 0 with the last error.
int Finish(long long needed, int cap) {
    if (needed < 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (needed > INT_MAX) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    if (cap != 0 && needed > cap) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<int>(needed);
}

char32_t FoldLatin1(char32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    return c;
}

int Sign(long long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
    if (!Utf8CodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminating NUL is converted and counted too.
    size_t size = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    long long needed = ToUtf16(lpMultiByteStr, size, (dwFlags & MB_ERR_INVALID_CHARS) != 0, lpWideCharStr,
                               static_cast<size_t>(cchWideChar));
    return Finish(needed, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    // Windows refuses a default character for UTF-8; for the "ANSI" page,
    // which is UTF-8 here, it is accepted and never used.
    if (!Utf8CodePage(CodePage) || (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar)) || !lpWideCharStr ||
        cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    size_t size =
        cchWideChar == -1 ? static_cast<size_t>(lstrlenW(lpWideCharStr)) + 1 : static_cast<size_t>(cchWideChar);
    long long needed = ToUtf8(lpWideCharStr, size, (dwFlags & WC_ERR_INVALID_CHARS) != 0, lpMultiByteStr,
                              static_cast<size_t>(cbMultiByte));
    return Finish(needed, cbMultiByte);
}

int lstrlenA(LPCSTR lpString) { return lpString ? static_cast<int>(std::strlen(lpString)) : 0; }

int lstrlenW(LPCWSTR lpString) {
    if (!lpString) return 0;
    const WCHAR* p = lpString;
    while (*p) ++p;
    return static_cast<int>(p - lpString);
}

LPWSTR lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return nullptr;
    LPWSTR d = lpString1;
    while ((*d++ = *lpString2++) != 0) {
    }
    return lpString1;
}

LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (!lpString1 || !lpString2) return nullptr;
    if (iMaxLength <= 0) return lpString1;
    int i = 0;
    for (; i < iMaxLength - 1 && lpString2[i]; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

// Ordinal comparisons (by code unit), not the linguistic order of Windows;
// what callers use them for is equality and stable sorting.
int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return Sign((lpString1 != nullptr) - (lpString2 != nullptr));
    while (*lpString1 && *lpString1 == *lpString2) {
        ++lpString1;
        ++lpString2;
    }
    return Sign(static_cast<long long>(*lpString1) - *lpString2);
}

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return Sign((lpString1 != nullptr) - (lpString2 != nullptr));
    for (;; ++lpString1, ++lpString2) {
        char32_t a = FoldLatin1(*lpString1), b = FoldLatin1(*lpString2);
        if (a != b || !a) return Sign(static_cast<long long>(a) - b);
    }
}

int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2) {
    if (!lpString1 || !lpString2) return Sign((lpString1 != nullptr) - (lpString2 != nullptr));
    auto* a = reinterpret_cast<const unsigned char*>(lpString1);
    auto* b = reinterpret_cast<const unsigned char*>(lpString2);
    size_t na = std::strlen(lpString1), nb = std::strlen(lpString2), i = 0, j = 0;
    for (;;) {
        char32_t ca = 0, cb = 0;
        if (i < na) DecodeUtf8(a, na, &i, &ca);
        if (j < nb) DecodeUtf8(b, nb, &j, &cb);
        ca = FoldLatin1(ca);
        cb = FoldLatin1(cb);
        if (ca != cb || !ca) return Sign(static_cast<long long>(ca) - cb);
    }
}

namespace vorn {

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out(text.size(), u'\0');  // never more units than bytes
    long long n = ToUtf16(text.data(), text.size(), false, out.data(), out.size());
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out(text.size() * 3, '\0');  // at most 3 bytes per unit
    long long n = ToUtf8(text.data(), text.size(), false, out.data(), out.size());
    out.resize(static_cast<size_t>(n));
    return out;
}

namespace kernel {

std::string NarrowArg(LPCWSTR text) {
    if (!text) return {};
    return Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(lstrlenW(text))));
}

}  // namespace kernel

}  // namespace vorn
