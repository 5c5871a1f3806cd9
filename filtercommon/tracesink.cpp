#include "filtercommon/tracesink.h"

#include <climits>
#include <new>

#include "filtercommon/traceflags.h"

extern const WCHAR g_wszTraceFile[] = u"c:\\VORNTrace.txt";

namespace {

constexpr DWORD kFlushPeriodMs = 500;
constexpr DWORD kFlushAgeMs = 50;
constexpr DWORD kFileRetryMs = 1000;
constexpr DWORD kShutdownPollMs = 100;
const BYTE kUtf8Bom[] = {0xEF, 0xBB, 0xBF};

// This component's identity as timer owner.
const void* ThisComponent() { return &TraceFlags; }

BOOL WriteAll(HANDLE hFile, const BYTE* pb, DWORD cb) {
    while (cb > 0) {
        DWORD cbWritten = 0;
        if (!WriteFile(hFile, pb, cb, &cbWritten, NULL) || cbWritten == 0) return FALSE;
        pb += cbWritten;
        cb -= cbWritten;
    }
    return TRUE;
}

}  // namespace

CTraceSink::CTraceSink()
    : m_pText(NULL), m_cRef(0), m_hTimerQueue(NULL), m_hTimer(NULL), m_pTimerOwner(NULL), m_cTimerEntries(0) {}

// Only the last Release gets here, after its Shutdown: no component holds the
// sink, so nothing can append any more.
CTraceSink::~CTraceSink() {
    if (m_pText != NULL) {
        if (m_pText->m_cbUsed > 0) WriteToFile(m_pText->m_pData, m_pText->m_cbUsed);
        delete m_pText;
    }
}

CTraceSink* CTraceSink::Create() {
    void* pv = HeapAlloc(GetProcessHeap(), 0, sizeof(CTraceSink));
    return pv != NULL ? new (pv) CTraceSink() : NULL;
}

LONG CTraceSink::Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    Shutdown();
    if (cRef == 0) {
        this->~CTraceSink();
        HeapFree(GetProcessHeap(), 0, this);
    }
    return cRef;
}

void CTraceSink::Append(const char* pszLine) {
    if (pszLine == NULL) return;
    COwnedAutoLock lock(&m_Lock);
    if (m_pText == NULL) {
        m_pText = new CHeapBuffer;
        if (m_pText == NULL) return;
    }
    AppendNormalised(pszLine);
    StartFlushTimer();
}

// CR LF stays, a lone CR or LF becomes CR LF; no NUL is stored.
void CTraceSink::AppendNormalised(const char* pszLine) {
    size_t cbNeeded = 0;
    for (const char* p = pszLine; *p != '\0'; ++p) {
        if (*p == '\r' && p[1] == '\n') ++p;
        cbNeeded += (*p == '\r' || *p == '\n') ? 2 : 1;
        if (cbNeeded > INT_MAX / 2) return;
    }
    BYTE* pb = NULL;
    if (FAILED(m_pText->GetWritePointer(&pb, (LONG)cbNeeded)) || pb == NULL) return;
    BYTE* pbOut = pb;
    for (const char* p = pszLine; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') {
            if (*p == '\r' && p[1] == '\n') ++p;
            *pbOut++ = '\r';
            *pbOut++ = '\n';
        } else {
            *pbOut++ = (BYTE)*p;
        }
    }
    m_pText->m_cbUsed += (LONG)(pbOut - pb);
}

HRESULT CTraceSink::StartFlushTimer() {
    if (__atomic_load_n(&m_hTimerQueue, __ATOMIC_ACQUIRE) != NULL) return S_OK;
    HANDLE hQueue = CreateTimerQueue();
    if (hQueue == NULL) return E_OUTOFMEMORY;
    if (InterlockedCompareExchangePointer(&m_hTimerQueue, hQueue, NULL) != NULL) {
        DeleteTimerQueueEx(hQueue, INVALID_HANDLE_VALUE);
        return S_OK;
    }
    HANDLE hTimer = NULL;
    if (!CreateTimerQueueTimer(&hTimer, hQueue, TraceFlushTimerProc, this, kFlushPeriodMs, kFlushPeriodMs,
                               WT_EXECUTEDEFAULT)) {
        DeleteTimerQueueEx(hQueue, INVALID_HANDLE_VALUE);
        InterlockedCompareExchangePointer(&m_hTimerQueue, NULL, hQueue);
        return E_OUTOFMEMORY;
    }
    InterlockedExchangePointer(&m_hTimer, hTimer);
    InterlockedExchangePointer((PVOID volatile*)&m_pTimerOwner, (PVOID)ThisComponent());
    return S_OK;
}

void CTraceSink::Flush(CTraceSink* pSink, BOOL bOnlyIfOld) {
    // Same memory functions as m_pText, so the two can swap blocks.
    CHeapBuffer text;
    {
        COwnedAutoLock lock(&pSink->m_Lock);
        if (pSink->m_pText == NULL || pSink->m_pText->m_cbUsed <= 0) return;
        if (bOnlyIfOld && pSink->m_FlushWatch.GetElapsedMs() <= kFlushAgeMs) return;
        pSink->m_pText->Swap(&text);
    }
    WriteToFile(text.m_pData, text.m_cbUsed);
    text.Empty();
    COwnedAutoLock lock(&pSink->m_Lock);
    pSink->m_FlushWatch.Restart();
}

void CTraceSink::WriteToFile(const BYTE* pb, LONG cb) {
    if (pb == NULL || cb <= 0) return;
    DWORD dwFirstTry = GetTickCount();
    HANDLE hFile;
    for (;;) {
        hFile = CreateFileW(g_wszTraceFile, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
        if (hFile != INVALID_HANDLE_VALUE) break;
        DWORD dwError = GetLastError();
        if (GetTickCount() - dwFirstTry >= kFileRetryMs) return;
        if (dwError != ERROR_ACCESS_DENIED && dwError != ERROR_SHARING_VIOLATION && dwError != ERROR_LOCK_VIOLATION) {
            return;
        }
        Sleep(1);
    }
    LARGE_INTEGER liSize;
    BOOL bOk = GetFileSizeEx(hFile, &liSize);
    if (bOk && liSize.QuadPart == 0) bOk = WriteAll(hFile, kUtf8Bom, sizeof(kUtf8Bom));
    if (bOk) {
        LARGE_INTEGER liZero;
        liZero.QuadPart = 0;
        if (SetFilePointerEx(hFile, liZero, NULL, FILE_END)) WriteAll(hFile, pb, (DWORD)cb);
    }
    CloseHandle(hFile);
}

void CTraceSink::WritePendingLocked() {
    if (m_pText->m_cbUsed > 0) {
        WriteToFile(m_pText->m_pData, m_pText->m_cbUsed);
        m_pText->Empty();
        m_FlushWatch.Restart();
    }
}

void CTraceSink::Shutdown() {
    // Polled rather than waited for, as a component being unloaded must not
    // block on a lock that a thread of another component holds.
    while (!m_Lock.TryLock()) Sleep(kShutdownPollMs);
    if (m_pText != NULL) {
        WritePendingLocked();
        // Its vtable and memory functions belong to the component that made
        // it, which may be the one going away: the next Append makes a new
        // one with code of a component still loaded.
        delete m_pText;
        m_pText = NULL;
    }
    m_Lock.Unlock();
    DeleteTimer();
}

// The callback runs code of the component that started the timer, so only
// that component deletes it, and waits (INVALID_HANDLE_VALUE) for a callback
// that is running: when this returns, no code of the component runs on the
// timer thread any more.
void CTraceSink::DeleteTimer() {
    if (__atomic_load_n(&m_pTimerOwner, __ATOMIC_ACQUIRE) != ThisComponent()) return;
    HANDLE hQueue = __atomic_load_n(&m_hTimerQueue, __ATOMIC_ACQUIRE);
    if (hQueue == NULL) return;
    HANDLE hTimer = InterlockedExchangePointer(&m_hTimer, NULL);
    if (hTimer != NULL) DeleteTimerQueueTimer(hQueue, hTimer, INVALID_HANDLE_VALUE);
    InterlockedCompareExchangePointer((PVOID volatile*)&m_pTimerOwner, NULL, (PVOID)ThisComponent());
    DeleteTimerQueueEx(hQueue, INVALID_HANDLE_VALUE);
    InterlockedCompareExchangePointer(&m_hTimerQueue, NULL, hQueue);
}

void CALLBACK TraceFlushTimerProc(PVOID pvSink, BOOLEAN /*bTimerFired*/) {
    CTraceSink* pSink = (CTraceSink*)pvSink;
    if (InterlockedIncrement(&pSink->m_cTimerEntries) == 1) CTraceSink::Flush(pSink, TRUE);
    InterlockedDecrement(&pSink->m_cTimerEntries);
}
