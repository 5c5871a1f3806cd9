#include "filtercommon/trace.h"

#include <cstdio>

#include "filtercommon/stopwatch.h"
#include "filtercommon/traceflags.h"
#include "filtercommon/tracesink.h"
#include "filtercommon/tracesinkholder.h"

namespace {

constexpr LONG kMsPerDay = 86400000;
constexpr LONG kBurstGapMs = 100;

// The prefix state of this component. It is read and written without a lock
// (relaxed atomics): a race only affects the blank line and the time text.
//
// The time base is made when the component is loaded, before its other
// statics, whose constructors may trace.
CStopwatch g_TimeBaseWatch __attribute__((init_priority(101)));
SYSTEMTIME g_stTimeBase;
bool g_bTimeBaseSet;
LONG g_tLastStamp = -1;

// The length of the first cch bytes of a text that was cut there, less a
// UTF-8 sequence left incomplete at the end.
size_t WholeUtf8Length(const char* psz, size_t cch) {
    size_t i = cch;
    size_t cContinuation = 0;
    while (i > 0 && cContinuation < 3 && ((unsigned char)psz[i - 1] & 0xC0) == 0x80) {
        --i;
        ++cContinuation;
    }
    if (i == 0) return cch;
    unsigned char lead = (unsigned char)psz[i - 1];
    size_t cbSequence = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return (cbSequence > 1 && cContinuation + 1 < cbSequence) ? i - 1 : cch;
}

// Formats at *pcb in a buffer of cb bytes, advancing *pcb; output that does
// not fit is cut, and *pcb never passes cb - 1.
void AppendFormat(char* psz, size_t cb, size_t* pcb, const char* pszFormat, ...) __attribute__((format(printf, 4, 5)));
void AppendFormat(char* psz, size_t cb, size_t* pcb, const char* pszFormat, ...) {
    if (*pcb + 1 >= cb) return;
    va_list args;
    va_start(args, pszFormat);
    int cch = vsnprintf(psz + *pcb, cb - *pcb, pszFormat, args);
    va_end(args);
    if (cch > 0) *pcb += ((size_t)cch < cb - *pcb) ? (size_t)cch : cb - *pcb - 1;
}

}  // namespace

void TracePrint(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    TraceVPrint(pszFormat, args);
    va_end(args);
}

void TraceVPrint(const char* pszFormat, va_list args) {
    if (!(TraceFlags & TRACE_ON) || pszFormat == NULL) return;
    char szLine[kcbTraceLine];
    int cch = vsnprintf(szLine, sizeof(szLine), pszFormat, args);
    if (cch < 0) return;
    if ((size_t)cch >= sizeof(szLine)) szLine[WholeUtf8Length(szLine, sizeof(szLine) - 1)] = '\0';
    TraceOutput(szLine);
}

void TraceOutput(const char* pszLine) {
    if (pszLine == NULL) return;
    char szOut[kcbTraceLine];
    const char* pszText = FormatTracePrefix(szOut, sizeof(szOut), pszLine);
    DWORD dwFlags = TraceFlags;
    if (dwFlags & TRACE_DEBUGGER) OutputDebugStringA(pszText);
    if (dwFlags & TRACE_FILE) {
        CTraceSink* pSink = g_TraceSinkHolder.GetSink();
        if (pSink != NULL) pSink->Append(pszText);
    } else if (dwFlags & TRACE_DEBUGGER) {
        Sleep(0);
    }
}

const char* FormatTracePrefix(char* pszOut, size_t cbOut, const char* pszLine) {
    if (pszLine == NULL || pszLine[0] != '\n' || pszOut == NULL || cbOut == 0) return pszLine;

    char szPrefix[kcbTracePrefix];
    size_t cbPrefix = 0;
    const char* pszRest = pszLine;
    for (int cBreaks = 0; *pszRest == '\n'; ++pszRest) {
        if (cBreaks++ < kMaxTraceLineBreaks) {
            szPrefix[cbPrefix++] = '\r';
            szPrefix[cbPrefix++] = '\n';
        }
    }
    szPrefix[cbPrefix] = '\0';

    DWORD dwFlags = TraceFlags;
    if (dwFlags & TRACE_TIME) {
        LONG t = TraceTimeOfDayMs();
        LONG tLast = __atomic_load_n(&g_tLastStamp, __ATOMIC_RELAXED);
        if (tLast != -1 && t - tLast > kBurstGapMs) AppendFormat(szPrefix, sizeof(szPrefix), &cbPrefix, "\n");
        cbPrefix += FormatTraceTimeStamp(szPrefix + cbPrefix, sizeof(szPrefix) - cbPrefix, t);
        __atomic_store_n(&g_tLastStamp, t, __ATOMIC_RELAXED);
    }
    if (dwFlags & TRACE_HANDLES) {
        DWORD dwHandles = 0;
        int cHandles = GetProcessHandleCount(GetCurrentProcess(), &dwHandles) ? (int)dwHandles : -1;
        AppendFormat(szPrefix, sizeof(szPrefix), &cbPrefix, "%4d ", cHandles);
    }
    if (dwFlags & TRACE_THREAD) {
        AppendFormat(szPrefix, sizeof(szPrefix), &cbPrefix, "%08x: ", (unsigned)GetCurrentThreadId());
    }

    int cch = snprintf(pszOut, cbOut, "%s%s", szPrefix, pszRest);
    if (cch >= 0 && (size_t)cch >= cbOut) pszOut[WholeUtf8Length(pszOut, cbOut - 1)] = '\0';
    return pszOut;
}

LONG TraceTimeOfDayFrom(const SYSTEMTIME& stStart, DWORD dwElapsedMs) {
    LONGLONG ms = (LONGLONG)stStart.wMilliseconds + dwElapsedMs;
    LONGLONG s = stStart.wSecond + ms / 1000;
    ms %= 1000;
    LONGLONG m = stStart.wMinute + s / 60;
    s %= 60;
    LONGLONG h = stStart.wHour + m / 60;
    m %= 60;
    if (h >= 24) h -= 24;
    LONGLONG t = ((h * 60 + m) * 60 + s) * 1000 + ms;
    // Only the tick-count fallback of the stopwatch, which wraps rather than
    // stops at 24.8 days, can get here.
    return t > 0x7FFFFFFF ? 0x7FFFFFFF : (LONG)t;
}

LONG TraceTimeOfDayMs() {
    if (!__atomic_load_n(&g_bTimeBaseSet, __ATOMIC_ACQUIRE)) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        g_TimeBaseWatch.Restart();
        g_stTimeBase = st;
        __atomic_store_n(&g_bTimeBaseSet, true, __ATOMIC_RELEASE);
        return TraceTimeOfDayFrom(st, 0);
    }
    return TraceTimeOfDayFrom(g_stTimeBase, g_TimeBaseWatch.GetElapsedMs());
}

int FormatTraceTimeStamp(char* pszOut, size_t cbOut, LONG t) {
    if (pszOut == NULL || cbOut == 0) return 0;
    if (t < 0) t = 0;
    LONG days = t > kMsPerDay ? t / kMsPerDay : 0;
    LONG rest = t - days * kMsPerDay;
    int hours = rest / 3600000;
    int minutes = rest / 60000 % 60;
    int seconds = rest / 1000 % 60;
    int ms = rest % 1000;
    size_t cb = 0;
    if (days == 0) {
        AppendFormat(pszOut, cbOut, &cb, "%02d:%02d:%02d.%03d: ", hours, minutes, seconds, ms);
    } else {
        AppendFormat(pszOut, cbOut, &cb, "+%dd %02d:%02d:%02d.%03d: ", (int)days, hours, minutes, seconds, ms);
    }
    return (int)cb;
}
