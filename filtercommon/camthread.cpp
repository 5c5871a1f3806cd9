#include "filtercommon/camthread.h"

#include "objbase.h"

// COM is looked up at run time in the COM library that the process has
// already loaded: a worker must not load it, and runs without COM when it is
// not there.
typedef decltype(&CoInitializeEx) PFN_CO_INITIALIZE_EX;
typedef decltype(&CoUninitialize) PFN_CO_UNINITIALIZE;

static FARPROC GetOle32Proc(LPCSTR pszName) {
    HMODULE hOle32 = GetModuleHandleA("ole32.dll");
    return hOle32 != NULL ? GetProcAddress(hOle32, pszName) : NULL;
}

// FARPROC to a typed entry point, through void(*)(void), which converts to
// any function type without a cast-function-type warning.
template <typename PFN>
static PFN EntryPoint(FARPROC pfn) {
    return reinterpret_cast<PFN>(reinterpret_cast<void (*)(void)>(pfn));
}

CAMThread::CAMThread(HRESULT* phr)
    : m_dwParam(0), m_dwReturnVal(0), m_EventSend(NULL), m_EventComplete(NULL), m_hThread(NULL), m_dwThreadId(0) {
    InitializeCriticalSection(&m_AccessLock);
    InitializeCriticalSection(&m_WorkerLock);
    m_EventSend = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (m_EventSend == NULL && phr != NULL && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
    m_EventComplete = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (m_EventComplete == NULL && phr != NULL && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CAMThread::~CAMThread() {
    Close();
    DeleteCriticalSection(&m_WorkerLock);
    DeleteCriticalSection(&m_AccessLock);
    if (m_EventComplete != NULL) CloseHandle(m_EventComplete);
    if (m_EventSend != NULL) CloseHandle(m_EventSend);
}

void CAMThread::Close() {
    HANDLE hThread = InterlockedExchangePointer(&m_hThread, NULL);
    if (hThread == NULL) return;
    if (GetCurrentThreadId() != GetThreadId()) {
        WaitForSingleObject(hThread, INFINITE);
        // The worker has ended: its identifier may be reused by a new thread.
        __atomic_store_n(&m_dwThreadId, (DWORD)0, __ATOMIC_RELEASE);
    }
    CloseHandle(hThread);
}

BOOL CAMThread::Create(SIZE_T cbStackReserve) {
    EnterCriticalSection(&m_AccessLock);
    BOOL bCreated = FALSE;
    if (!ThreadExists() && m_EventSend != NULL && m_EventComplete != NULL) {
        // A request left pending by a worker that never took it must not reach
        // the new one.
        ResetEvent(m_EventSend);
        __atomic_store_n(&m_dwThreadId, (DWORD)0, __ATOMIC_RELEASE);
        HANDLE hThread = CreateThread(NULL, cbStackReserve, InitialThreadProc, this,
                                      cbStackReserve != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, NULL);
        __atomic_store_n(&m_hThread, hThread, __ATOMIC_RELEASE);
        bCreated = hThread != NULL;
    }
    LeaveCriticalSection(&m_AccessLock);
    return bCreated;
}

BOOL CAMThread::WaitForReply(HANDLE hThread) {
    // The reply comes first in the array: a worker that answered and then
    // ended (the exit request) still yields its answer.
    HANDLE ahWait[2] = {m_EventComplete, hThread};
    return WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) == WAIT_OBJECT_0;
}

DWORD CAMThread::CallWorker(DWORD dwRequest) {
    EnterCriticalSection(&m_AccessLock);
    DWORD dwResult = (DWORD)E_FAIL;
    HANDLE hThread = __atomic_load_n(&m_hThread, __ATOMIC_ACQUIRE);
    if (hThread != NULL) {
        bool bAlive = true;
        if (WaitForSingleObject(m_EventSend, 0) == WAIT_OBJECT_0)
            bAlive = WaitForReply(hThread);  // settle the request still pending
        else
            ResetEvent(m_EventComplete);  // drop a reply that nobody waited for
        if (bAlive) {
            m_dwParam = dwRequest;
            SetEvent(m_EventSend);
            if (WaitForReply(hThread)) dwResult = m_dwReturnVal;
        }
    }
    LeaveCriticalSection(&m_AccessLock);
    return dwResult;
}

DWORD CAMThread::GetRequest() {
    WaitForSingleObject(m_EventSend, INFINITE);
    DWORD dwRequest = m_dwParam;
    ResetEvent(m_EventSend);
    return dwRequest;
}

BOOL CAMThread::CheckRequest(DWORD* pParam, DWORD dwMilliseconds) {
    if (WaitForSingleObject(m_EventSend, dwMilliseconds) != WAIT_OBJECT_0) return FALSE;
    if (pParam != NULL) *pParam = m_dwParam;
    return TRUE;
}

void CAMThread::Reply(DWORD dwResult) {
    m_dwReturnVal = dwResult;
    // Also consumes a request that the worker only saw through CheckRequest.
    ResetEvent(m_EventSend);
    SetEvent(m_EventComplete);
}

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
    CAMThread* pThread = (CAMThread*)pv;
    HRESULT hrCom = E_FAIL;
    PFN_CO_INITIALIZE_EX pfnInit = EntryPoint<PFN_CO_INITIALIZE_EX>(GetOle32Proc("CoInitializeEx"));
    if (pfnInit != NULL) hrCom = pfnInit(NULL, COINIT_DISABLE_OLE1DDE);

    __atomic_store_n(&pThread->m_dwThreadId, GetCurrentThreadId(), __ATOMIC_RELEASE);
    // ThreadProc may destroy the object (destruction on the worker itself):
    // nothing below touches it.
    DWORD dwExitCode = pThread->ThreadProc();

    if (SUCCEEDED(hrCom)) {
        PFN_CO_UNINITIALIZE pfnUninit = EntryPoint<PFN_CO_UNINITIALIZE>(GetOle32Proc("CoUninitialize"));
        if (pfnUninit != NULL) pfnUninit();
    }
    return dwExitCode;
}
