#include "filtercommon/codenames.h"

#include <cstdio>

#include "filtercommon/traceflags.h"

const CodeName* FindCodeName(DWORD code, const CodeName* pTable, int cRows) {
    if (pTable == NULL || cRows <= 0) return NULL;
    if (code == pTable[0].code) return &pTable[0];
    if (code == pTable[cRows - 1].code) return &pTable[cRows - 1];
    if (code < pTable[0].code || code > pTable[cRows - 1].code) return NULL;
    // Both ends are known not to match, so the loop only looks strictly
    // between them and stops once no row is left there.
    int lo = 0;
    int hi = cRows - 1;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (mid == lo) return NULL;
        if (pTable[mid].code == code) return &pTable[mid];
        if (pTable[mid].code < code)
            lo = mid;
        else
            hi = mid;
    }
    return NULL;
}

const char* WinsockErrorName(int error) {
    // Per thread: socket threads and streaming threads trace at once.
    static thread_local char s_szUnknown[100];
    const CodeName* pRow = FindCodeName((DWORD)error & 0xFFFF, WinsockErrorTable, WinsockErrorTableRows);
    if (pRow != NULL) return pRow->text;
    snprintf(s_szUnknown, sizeof(s_szUnknown), "Unknown Winsock error (%d=0x%08X)", error, (unsigned)error);
    return s_szUnknown;
}

const char* HResultName(HRESULT hr) {
    static thread_local char s_szHex[30];
    if (hr >= (HRESULT)0x80072710 && hr <= (HRESULT)0x80072EDF) return WinsockErrorName(hr & 0xFFFF);
    const CodeName* pRow = FindCodeName((DWORD)hr, HResultTable, HResultTableRows);
    if (pRow != NULL) return pRow->text;
    snprintf(s_szHex, sizeof(s_szHex), "0x%08X", (unsigned)hr);
    return s_szHex;
}

const char* TraceHResultName(HRESULT hr) { return (TraceFlags & TRACE_ON) ? HResultName(hr) : ""; }

const char* FormatSize64(LONGLONG value) {
    // Eight texts per thread, so that one trace line can hold several.
    static thread_local char s_aszText[8][30];
    static thread_local unsigned s_iNext;
    char* pszText = s_aszText[s_iNext++ % 8];

    if (value == 0x7FFFFFFFFFFFFFFFLL) return "MAX_INT64";
    if (value >= 0x3FFFFFFFFFFFFFFFLL) return "MAX_INT64/2+";
    if (value >= 0x1FFFFFFFFFFFFFFFLL) return "MAX_INT64/4+";
    if (value == -0x7FFFFFFFFFFFFFFFLL) return "MIN_INT64";
    if (value <= -0x3FFFFFFFFFFFFFFFLL) return "MIN_INT64/2-";

    // From here on |value| < 2^62, so negating it cannot overflow.
    LONGLONG magnitude = value < 0 ? -value : value;
    const char* pszSign = value < 0 ? "-" : "";
    if (TraceFlags & TRACE_DIGIT_GROUPS) {
        // The thousands quotient is kept in 64 bits: from 2 147 483 648 000 on
        // it would not fit 32, and everything above 10^9 then stays in the
        // leading group, as it already does for smaller values.
        LONGLONG q = magnitude / 1000;
        int r = (int)(magnitude % 1000);
        LONGLONG t = q / 1000;
        int u = (int)(q % 1000);
        if (t >= 1000)
            snprintf(pszText, 30, "%s%lld %03d %03d %03d", pszSign, (long long)(t / 1000), (int)(t % 1000), u, r);
        else if (t != 0)
            snprintf(pszText, 30, "%s%d %03d %03d", pszSign, (int)t, u, r);
        else if (u != 0)
            snprintf(pszText, 30, "%s%d %03d", pszSign, u, r);
        else
            snprintf(pszText, 30, "%d", (int)value);
        return pszText;
    }

    // The negative side switches to MB only at -1048576, not at -1024000.
    bool bBytes = value >= 0 ? value <= 9999 : value >= -10000;
    bool bKilo = value >= 0 ? value < 1024000 : value >= -1048576;
    if (bBytes) {
        snprintf(pszText, 30, "%d bytes", (int)value);
    } else if (bKilo) {
        snprintf(pszText, 30, "%s%lldKB", pszSign, (long long)(magnitude / 1024));
    } else {
        LONGLONG k = magnitude / 1024;
        snprintf(pszText, 30, "%s%lld.%03dMB", pszSign, (long long)(k / 1024), (int)((k % 1024) * 1000 / 1024));
    }
    return pszText;
}
