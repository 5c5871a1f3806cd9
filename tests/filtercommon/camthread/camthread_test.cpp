// CAMThread: the request protocol between a controlling thread and the
// worker, restart after Close, and destruction on the worker itself.
#include <gtest/gtest.h>

#include <functional>

#include "filtercommon/camthread.h"
#include "objbase.h"

namespace {

const DWORD kExit = 3;
const DWORD kLongWait = 10000;  // generous bound for anything that should happen at once

// A worker whose loop is a script given by the test. What the script sees is
// recorded in members that the controller reads after the reply (the reply
// event orders them).
class CScriptedThread : public CAMThread {
public:
    std::function<DWORD(CScriptedThread&)> m_script;
    DWORD m_dwSeen[4] = {};
    BOOL m_bSeen[4] = {};
    volatile LONG m_cTaken = 0;
    HANDLE m_hMark = CreateEventA(NULL, TRUE, FALSE, NULL);  // set by a script at a point of its choice

    ~CScriptedThread() override { CloseHandle(m_hMark); }

    DWORD ThreadProc() override { return m_script ? m_script(*this) : 0; }
    HANDLE Handle() const { return m_hThread; }

    // Answers requests until the exit request.
    DWORD Serve() {
        for (;;) {
            DWORD dw = GetRequest();
            InterlockedIncrement(&m_cTaken);
            Reply(dw == kExit ? 0 : dw + 1);
            if (dw == kExit) return 0;
        }
    }

    bool WaitForEnd() { return WaitForSingleObject(m_hThread, kLongWait) == WAIT_OBJECT_0; }
};

TEST(CAMThread, RequestProtocolCases) {
    struct Case {
        const char* name;
        std::function<DWORD(CScriptedThread&)> worker;
        std::function<void(CScriptedThread&)> controller;
    };
    const Case cases[] = {
        {"CallWorker before Create fails and posts nothing", nullptr,
         [](CScriptedThread& t) {
             EXPECT_EQ(t.CallWorker(5), (DWORD)E_FAIL);
             EXPECT_FALSE(t.CheckRequest(NULL, 0));
         }},
        {"requests are answered in turn and the worker knows its identifier",
         [](CScriptedThread& t) {
             t.m_bSeen[0] = t.GetThreadId() == GetCurrentThreadId();
             return t.Serve();
         },
         [](CScriptedThread& t) {
             ASSERT_TRUE(t.Create());
             EXPECT_EQ(t.CallWorker(10), 11u);
             EXPECT_EQ(t.CallWorker(20), 21u);
             EXPECT_TRUE(t.m_bSeen[0]);
             EXPECT_EQ(t.CallWorker(kExit), 0u);
         }},
        {"CheckRequest sees a request twice without taking it",
         [](CScriptedThread& t) {
             t.m_bSeen[0] = t.CheckRequest(&t.m_dwSeen[0], kLongWait);
             t.m_bSeen[1] = t.CheckRequest(&t.m_dwSeen[1], 0);
             t.m_bSeen[2] = t.CheckRequest(NULL, 0);
             t.m_dwSeen[2] = t.GetRequest();
             t.Reply(0);
             return t.Serve();
         },
         [](CScriptedThread& t) {
             ASSERT_TRUE(t.Create());
             EXPECT_EQ(t.CallWorker(42), 0u);
             EXPECT_TRUE(t.m_bSeen[0] && t.m_bSeen[1] && t.m_bSeen[2]);
             EXPECT_EQ(t.m_dwSeen[0], 42u);
             EXPECT_EQ(t.m_dwSeen[1], 42u);
             EXPECT_EQ(t.m_dwSeen[2], 42u);
             EXPECT_EQ(t.CallWorker(kExit), 0u);
         }},
        {"Reply consumes a request seen only by CheckRequest",
         [](CScriptedThread& t) {
             DWORD dw = 0;
             if (t.CheckRequest(&dw, kLongWait)) t.Reply(dw * 2);
             t.m_bSeen[0] = t.CheckRequest(NULL, 100);
             SetEvent(t.m_hMark);
             return t.Serve();
         },
         [](CScriptedThread& t) {
             ASSERT_TRUE(t.Create());
             EXPECT_EQ(t.CallWorker(21), 42u);
             ASSERT_EQ(WaitForSingleObject(t.m_hMark, kLongWait), WAIT_OBJECT_0);
             EXPECT_FALSE(t.m_bSeen[0]);
             // The worker now sits in GetRequest: nothing is taken until we send.
             Sleep(50);
             EXPECT_EQ(t.m_cTaken, 0);
             EXPECT_EQ(t.CallWorker(kExit), 0u);
             EXPECT_EQ(t.m_cTaken, 1);
         }},
        {"the worker runs with COM initialised",
         [](CScriptedThread& t) {
             // A second initialisation in the same apartment only counts.
             HRESULT hr = CoInitializeEx(NULL, COINIT_DISABLE_OLE1DDE);
             t.m_dwSeen[0] = (DWORD)hr;
             if (SUCCEEDED(hr)) CoUninitialize();
             return t.Serve();
         },
         [](CScriptedThread& t) {
             ASSERT_TRUE(t.Create());
             EXPECT_EQ(t.CallWorker(1), 2u);
             EXPECT_EQ(t.m_dwSeen[0], (DWORD)S_FALSE);
             EXPECT_EQ(t.CallWorker(kExit), 0u);
         }},
        {"a second Create fails, also after the thread has ended", [](CScriptedThread& t) { return t.Serve(); },
         [](CScriptedThread& t) {
             ASSERT_TRUE(t.Create());
             EXPECT_FALSE(t.Create());
             EXPECT_EQ(t.CallWorker(kExit), 0u);
             ASSERT_TRUE(t.WaitForEnd());
             EXPECT_FALSE(t.Create());
         }},
        {"ThreadProc's result is the exit code",
         [](CScriptedThread& t) {
             t.Serve();
             return (DWORD)0xC0DE;
         },
         [](CScriptedThread& t) {
             ASSERT_TRUE(t.Create());
             EXPECT_EQ(t.CallWorker(kExit), 0u);
             ASSERT_TRUE(t.WaitForEnd());
             DWORD dwExitCode = 0;
             ASSERT_TRUE(GetExitCodeThread(t.Handle(), &dwExitCode));
             EXPECT_EQ(dwExitCode, 0xC0DEu);
         }},
        {"a request to a worker that ended without answering fails instead of hanging",
         [](CScriptedThread&) { return (DWORD)0; },
         [](CScriptedThread& t) {
             ASSERT_TRUE(t.Create());
             ASSERT_TRUE(t.WaitForEnd());
             EXPECT_EQ(t.CallWorker(1), (DWORD)E_FAIL);
             EXPECT_EQ(t.CallWorker(2), (DWORD)E_FAIL);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedThread thread;
        thread.m_script = c.worker;
        c.controller(thread);
        // After a failed expectation the worker may still wait for requests;
        // let it go so that destruction does not wait forever.
        if (thread.ThreadExists() && WaitForSingleObject(thread.Handle(), 0) == WAIT_TIMEOUT) thread.CallWorker(kExit);
    }
}

TEST(CAMThread, ConstructorReportsSuccess) {
    HRESULT hr = S_OK;
    struct CIdle : CAMThread {
        using CAMThread::CAMThread;
        DWORD ThreadProc() override { return 0; }
    } thread(&hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_FALSE(thread.ThreadExists());
    thread.Close();
}

TEST(CAMThread, CloseLetsAStoppedWorkerBeCreatedAgain) {
    CScriptedThread thread;
    int cRuns = 0;
    thread.m_script = [&cRuns](CScriptedThread& t) {
        ++cRuns;
        // The first run ends without taking anything, so the controller's
        // request stays pending when it goes.
        if (cRuns == 1) return (DWORD)1;
        t.m_bSeen[0] = t.CheckRequest(NULL, 0);
        SetEvent(t.m_hMark);
        return t.Serve();
    };
    ASSERT_TRUE(thread.Create());
    EXPECT_EQ(thread.CallWorker(7), (DWORD)E_FAIL);
    thread.Close();
    EXPECT_FALSE(thread.ThreadExists());
    EXPECT_EQ(thread.GetThreadId(), 0u);
    EXPECT_EQ(thread.CallWorker(7), (DWORD)E_FAIL);

    ASSERT_TRUE(thread.Create());
    ASSERT_EQ(WaitForSingleObject(thread.m_hMark, kLongWait), WAIT_OBJECT_0);
    // The request left from the first run was cleared by Create.
    EXPECT_FALSE(thread.m_bSeen[0]);
    EXPECT_EQ(thread.CallWorker(7), 8u);
    EXPECT_EQ(thread.CallWorker(kExit), 0u);
    thread.Close();
    thread.Close();

    ASSERT_TRUE(thread.Create());
    EXPECT_EQ(thread.CallWorker(1), 2u);
    EXPECT_EQ(thread.CallWorker(kExit), 0u);
    EXPECT_EQ(cRuns, 3);
}

TEST(CAMThread, DestructionOnTheWorkerItselfDoesNotWait) {
    DWORD cHandlesBefore = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &cHandlesBefore));
    HANDLE hGo = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE hDone = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(hGo, nullptr);
    ASSERT_NE(hDone, nullptr);

    CScriptedThread* pThread = new CScriptedThread;
    pThread->m_script = [hGo, hDone](CScriptedThread& t) {
        WaitForSingleObject(hGo, kLongWait);
        // This closure lives in the object: keep what is needed on the stack.
        HANDLE hSignal = hDone;
        delete &t;
        SetEvent(hSignal);
        return (DWORD)0;
    };
    ASSERT_TRUE(pThread->Create());
    SetEvent(hGo);
    ASSERT_EQ(WaitForSingleObject(hDone, kLongWait), WAIT_OBJECT_0);

    // The thread handle and both events went with the object.
    DWORD cHandlesAfter = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &cHandlesAfter));
    EXPECT_EQ(cHandlesAfter, cHandlesBefore + 2);
    CloseHandle(hGo);
    CloseHandle(hDone);
}

}  // namespace
