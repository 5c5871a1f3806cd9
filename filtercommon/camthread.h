// CAMThread: a worker thread that takes numbered requests one at a time and
// answers each.
//
// The controlling thread sends a request with CallWorker and waits for the
// reply; the worker takes it with GetRequest, or notices it with CheckRequest
// without taking it (a poll inside long work), and answers with Reply. The
// request event is manual-reset: a request stays pending until the worker
// takes or answers it. The worker initialises COM on its own thread.
//
// Lifecycle: no thread -> running (Create) -> ended (ThreadProc returned) ->
// closed (Close or destruction). While the handle is held, Create refuses, so
// a derived class sends its exit request, lets ThreadProc reply and return,
// and calls Close before it may Create again.
#pragma once

#include "windows.h"

class CAMThread {
public:
    explicit CAMThread(HRESULT* phr = NULL);
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Virtual slots in this order: ThreadProc, then the deleting destructor.
    // ThreadProc is the worker loop; its result is the thread's exit code.
    virtual DWORD ThreadProc() = 0;
    // May run on the worker itself: it then closes the handle without waiting
    // for its own end.
    virtual ~CAMThread();

    // cbStackReserve: the worker's whole stack (a reservation, as
    // STACK_SIZE_PARAM_IS_A_RESERVATION gives it); 0 for the default.
    BOOL Create(SIZE_T cbStackReserve = 0);
    // E_FAIL (as a DWORD) when there is no worker, or when it ends without
    // answering; otherwise the worker's reply.
    DWORD CallWorker(DWORD dwRequest);
    // Takes the handle out (only one caller gets it), waits for the worker to
    // end unless called on the worker itself, and closes the handle, so that
    // Create may start a new worker. Nothing when there is no handle. The
    // owner does not call Create while a Close runs.
    void Close();

    // For the worker.
    DWORD GetRequest();
    BOOL CheckRequest(DWORD* pParam, DWORD dwMilliseconds);
    void Reply(DWORD dwResult);

    BOOL ThreadExists() const { return __atomic_load_n(&m_hThread, __ATOMIC_ACQUIRE) != NULL; }
    DWORD GetThreadId() const { return __atomic_load_n(&m_dwThreadId, __ATOMIC_ACQUIRE); }

    // Serialises Create and CallWorker: requests strictly one at a time. The
    // outermost lock of this object; CallWorker holds it while it waits for
    // the worker, so the worker must never take it. Close does not take it.
    CRITICAL_SECTION m_AccessLock;
    // Free for the derived class's own use, which sets its place in the lock
    // order; nothing here takes it.
    CRITICAL_SECTION m_WorkerLock;

protected:
    // The request and the reply pass between the threads under the
    // happens-before of the two events.
    DWORD m_dwParam;
    DWORD m_dwReturnVal;
    HANDLE m_EventSend;      // manual-reset: set while a request is pending
    HANDLE m_EventComplete;  // auto-reset: set by Reply
    // Set by Create, taken out by Close with an interlocked exchange.
    HANDLE m_hThread;
    // Written by the worker when it starts, 0 before and after Close.
    DWORD m_dwThreadId;

private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);
    // Waits for m_EventComplete, or for the worker's end when it can no
    // longer answer; TRUE when the reply came.
    BOOL WaitForReply(HANDLE hThread);
};
