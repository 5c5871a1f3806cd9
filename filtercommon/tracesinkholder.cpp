#include "filtercommon/tracesinkholder.h"

#include "filtercommon/buffer.h"
#include "filtercommon/tracesink.h"

// Made before and destroyed after the component's other statics (and its
// DllMain, dllmaincaller.h), so that their constructors and destructors can
// trace.
CTraceSinkHolder g_TraceSinkHolder __attribute__((init_priority(101)));

HRESULT FormatTraceMappingName(CBaseBuffer* pName) {
    if (pName == NULL) return E_POINTER;
    // The run-time's printf has no wide "%S", so the path goes in as UTF-8.
    char szPath[64];
    if (WideCharToMultiByte(CP_UTF8, 0, g_wszTraceFile, -1, szPath, sizeof(szPath), NULL, NULL) == 0) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    HRESULT hr = pName->Printf("%08X.%d.%s", (unsigned)GetCurrentProcessId(), 322, szPath);
    if (FAILED(hr)) return hr;
    for (LONG i = 0; i < pName->m_cbUsed; ++i) {
        if (pName->m_pData[i] == '\\') pName->m_pData[i] = '/';
    }
    return S_OK;
}

// A loser backs off before it sleeps, so that it does not keep the winner's
// successor out for the length of its sleep.
void LockTraceMapping(TraceMappingView* pView) {
    while (InterlockedIncrement(&pView->cSpinLock) > 1) {
        InterlockedDecrement(&pView->cSpinLock);
        Sleep(10);
    }
}

void UnlockTraceMapping(TraceMappingView* pView) { InterlockedDecrement(&pView->cSpinLock); }

static TraceMappingView* MapTraceView(HANDLE hMapping) {
    return (TraceMappingView*)MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TraceMappingView));
}

CTraceSinkHolder::CTraceSinkHolder() : m_hMapping(NULL), m_pTraceSink(NULL), m_bClosed(false) {
    InitializeCriticalSection(&m_cs);
}

// Runs when no other code of the component runs any more, so m_cs is not
// taken: the sink's lock, which Release takes, must never be held with it.
CTraceSinkHolder::~CTraceSinkHolder() {
    m_bClosed = true;
    if (m_hMapping != NULL && m_pTraceSink != NULL) {
        TraceMappingView* pView = MapTraceView(m_hMapping);
        ReleaseSink(pView);
        if (pView != NULL) UnmapViewOfFile(pView);
    }
    if (m_hMapping != NULL) CloseHandle(m_hMapping);
    m_hMapping = NULL;
    DeleteCriticalSection(&m_cs);
}

void CTraceSinkHolder::ReleaseSink(TraceMappingView* pView) {
    CTraceSink* pSink = m_pTraceSink;
    if (pSink == NULL) return;
    m_pTraceSink = NULL;
    if (pView == NULL) {
        pSink->Shutdown();
        return;
    }
    LockTraceMapping(pView);
    // Compared by address only: after the last Release the sink is gone.
    if (pSink->Release() == 0 && pView->pSink == pSink) pView->pSink = NULL;
    UnlockTraceMapping(pView);
}

CTraceSink* CTraceSinkHolder::GetSink() {
    CTraceSink* pSink = __atomic_load_n(&m_pTraceSink, __ATOMIC_ACQUIRE);
    if (pSink != NULL || m_bClosed) return pSink;
    EnterCriticalSection(&m_cs);
    if (m_pTraceSink == NULL) Attach();
    pSink = m_pTraceSink;
    LeaveCriticalSection(&m_cs);
    return pSink;
}

void CTraceSinkHolder::Attach() {
    CBuffer name;
    if (FAILED(FormatTraceMappingName(&name))) return;
    m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(TraceMappingView),
                                    (const char*)name.m_pData);
    if (m_hMapping == NULL) return;
    // A mapping of that name that is too small (not one of ours) cannot be
    // mapped at our size, so it is never read beyond its end.
    TraceMappingView* pView = MapTraceView(m_hMapping);
    if (pView == NULL) {
        CloseHandle(m_hMapping);
        m_hMapping = NULL;
        return;
    }
    LockTraceMapping(pView);
    if (pView->pSink == NULL) pView->pSink = CTraceSink::Create();
    CTraceSink* pSink = pView->pSink;
    if (pSink != NULL) pSink->AddRef();
    UnlockTraceMapping(pView);
    UnmapViewOfFile(pView);
    if (pSink == NULL) {
        CloseHandle(m_hMapping);
        m_hMapping = NULL;
    }
    __atomic_store_n(&m_pTraceSink, pSink, __ATOMIC_RELEASE);
}
