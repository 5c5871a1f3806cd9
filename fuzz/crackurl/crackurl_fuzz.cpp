// InternetCrackUrlA over arbitrary URLs, each part asked for in one of its
// three ways (not wanted, a pointer into the URL, a buffer of the caller's
// of a size the input picks), with and without decoding; a NUL-terminated
// URL cracked into pointers is put together again with InternetCreateUrlA,
// measured first. Parts pointed at lie inside the URL, parts copied end with
// their NUL inside their buffer, and nothing is read or written beyond
// either.
//
// Input: a mode byte per part (low two bits: the way; the rest: the buffer
// size), a flags byte (bit 0 decode, bit 1 escape, bit 2 a URL length
// instead of a NUL), then the URL.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzzinput.h"
#include "kernel.h"
#include "wininet.h"

namespace {

constexpr int kParts = 6;

struct Part {
    LPSTR* ppsz;
    DWORD* pcch;
};

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "crackurl", pszWhat); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    BYTE modes[kParts];
    for (BYTE& m : modes) m = in.Byte();
    const BYTE control = in.Byte();
    size_t cbUrl = 0;
    const uint8_t* pbUrl = in.Rest(&cbUrl);
    // Exactly the URL's bytes (and its NUL when it is counted by one), so
    // that a read past them is seen.
    const bool bCounted = control & 4;
    std::unique_ptr<char[]> url(new char[cbUrl + (bCounted ? 0 : 1)]);
    if (cbUrl) std::memcpy(url.get(), pbUrl, cbUrl);
    if (!bCounted) url[cbUrl] = 0;
    if (bCounted && cbUrl == 0) return 0;  // a length of 0 means "NUL-terminated"
    const char* pszEnd = url.get() + (bCounted ? cbUrl : std::strlen(url.get()));

    URL_COMPONENTSA c = {};
    c.dwStructSize = sizeof(c);
    const Part parts[kParts] = {{&c.lpszScheme, &c.dwSchemeLength},     {&c.lpszHostName, &c.dwHostNameLength},
                                {&c.lpszUserName, &c.dwUserNameLength}, {&c.lpszPassword, &c.dwPasswordLength},
                                {&c.lpszUrlPath, &c.dwUrlPathLength},   {&c.lpszExtraInfo, &c.dwExtraInfoLength}};
    std::vector<std::unique_ptr<char[]>> buffers(kParts);
    DWORD sizes[kParts] = {};
    bool bAllPointers = true;
    for (int i = 0; i < kParts; i++) {
        switch (modes[i] & 3) {
            case 0:
                bAllPointers = false;
                break;
            case 1:
            case 2:
                *parts[i].pcch = 1;
                break;
            case 3:
                sizes[i] = modes[i] >> 2;
                buffers[i].reset(new char[sizes[i] ? sizes[i] : 1]);
                *parts[i].ppsz = sizes[i] ? buffers[i].get() : nullptr;
                *parts[i].pcch = sizes[i];
                bAllPointers = false;
                break;
        }
    }
    DWORD dwFlags = 0;
    if (control & 1) dwFlags |= ICU_DECODE;
    if (control & 2) dwFlags |= ICU_ESCAPE;
    if (!InternetCrackUrlA(url.get(), bCounted ? (DWORD)cbUrl : 0, dwFlags, &c)) return 0;

    for (int i = 0; i < kParts; i++) {
        const char* psz = *parts[i].ppsz;
        const DWORD cch = *parts[i].pcch;
        if ((modes[i] & 3) == 1 || (modes[i] & 3) == 2) {
            if (!psz) {
                Check(cch == 0, "a part without a pointer has no length");
                continue;
            }
            Check(psz >= url.get() && psz <= pszEnd && cch <= (size_t)(pszEnd - psz), "a part lies inside the URL");
        } else if ((modes[i] & 3) == 3 && sizes[i] > 0) {
            Check(cch < sizes[i], "a copied part and its NUL fit the buffer");
            Check(psz[cch] == 0, "a copied part ends with its NUL");
            Check(std::strlen(psz) == cch || std::memchr(psz, 0, cch), "a copied part's length");
        }
    }
    // Parts given with a length of 0 are read up to a NUL: only a URL that
    // has one is put together again.
    if (!bAllPointers || bCounted) return 0;

    // What was cracked is put together again: measured, then written into
    // exactly that much.
    DWORD cchNeeded = 0;
    if (InternetCreateUrlA(&c, 0, nullptr, &cchNeeded)) return 0;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || cchNeeded == 0 || cchNeeded > (1u << 20)) return 0;
    std::unique_ptr<char[]> made(new char[cchNeeded]);
    DWORD cchMade = cchNeeded;
    Check(InternetCreateUrlA(&c, 0, made.get(), &cchMade) != FALSE, "a measured URL is written");
    Check(cchMade + 1 == cchNeeded && made[cchMade] == 0, "the written URL has the measured length");
    return 0;
}
