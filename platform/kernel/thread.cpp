// Threads, thread identifiers and priorities.
//
// Every thread that calls into the kernel gets a record on first use: a small
// identifier that never changes (and is never reused), and lazily its thread
// object (for GetCurrentThread() and threads we did not create) and wake-up
// eventfd. The record is freed by a pthread key destructor, which runs after
// the C++ thread_local destructors, so GetCurrentThreadId keeps working in
// those. A thread made by CreateThread signals its handle as soon as its start
// routine returns; any other thread when it ends.
#include <climits>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/kernel/kinternal.h"

namespace vorn::kernel {

namespace {

struct ThreadRecord {
    DWORD id;
    Thread* thread = nullptr;  // one reference, or null
    int wakeFd = -1;
    bool ended = false;
};

thread_local ThreadRecord* t_record = nullptr;

std::atomic<DWORD> g_nextThreadId{1};

DWORD NewThreadId() {
    DWORD id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return id ? id : g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
}

// Signals the record's thread object and abandons the mutexes the thread
// still owns.
void EndThread(ThreadRecord* rec, DWORD exitCode) {
    if (rec->ended) return;
    rec->ended = true;
    if (rec->thread) {
        std::lock_guard lock(rec->thread->ObjectLock());
        if (!rec->thread->exited) {
            rec->thread->exited = true;
            rec->thread->exitCode = exitCode;
            Dispatcher::Signalled(rec->thread);
        }
    }
    Mutex::AbandonAll(rec->id);
}

void FreeRecord(void* p) {
    auto* rec = static_cast<ThreadRecord*>(p);
    EndThread(rec, 0);
    if (rec->wakeFd >= 0) close(rec->wakeFd);
    if (rec->thread) rec->thread->Release();
    delete rec;
    t_record = nullptr;
}

pthread_key_t RecordKey() {
    static pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, FreeRecord);
        return k;
    }();
    return key;
}

ThreadRecord* AttachRecord(DWORD id) {
    auto* rec = new ThreadRecord{id};
    t_record = rec;
    pthread_setspecific(RecordKey(), rec);
    return rec;
}

ThreadRecord* CurrentRecord() {
    ThreadRecord* rec = t_record;
    return rec ? rec : AttachRecord(NewThreadId());
}

void* ThreadMain(void* arg) {
    auto* thread = static_cast<Thread*>(arg);  // the thread's own reference
    ThreadRecord* rec = AttachRecord(thread->id);
    rec->thread = thread;
    {
        std::unique_lock lock(thread->ObjectLock());
        thread->resumed.wait(lock, [&] { return thread->suspendCount == 0; });
    }
    DWORD code = thread->start(thread->param);
    EndThread(rec, code);
    return nullptr;
}

bool ValidPriority(int p) {
    return (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST) || p == THREAD_PRIORITY_TIME_CRITICAL ||
           p == THREAD_PRIORITY_IDLE;
}

}  // namespace

DWORD CurrentThreadId() { return CurrentRecord()->id; }

Ref<Thread> CurrentThreadObject() {
    ThreadRecord* rec = CurrentRecord();
    if (!rec->thread) rec->thread = new Thread(rec->id, nullptr, nullptr, false);
    return Ref<Thread>::Share(rec->thread);
}

int CurrentThreadWakeFd() {
    ThreadRecord* rec = CurrentRecord();
    if (rec->wakeFd < 0) rec->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return rec->wakeFd;
}

}  // namespace vorn::kernel

using namespace vorn::kernel;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread =
        MakeRef<Thread>(NewThreadId(), lpStartAddress, lpParameter, (dwCreationFlags & CREATE_SUSPENDED) != 0);
    HANDLE h = InsertHandle(thread.get());
    if (!h) return nullptr;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A plain size is a minimum: never below the default. A reservation
    // (STACK_SIZE_PARAM_IS_A_RESERVATION) is the stack's whole size, as on
    // Windows, so that a server with a thread per client does not reserve
    // the default 8 MiB for each.
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    const size_t cbRounded = (dwStackSize + 0xFFFF) & ~size_t{0xFFFF};
    if (dwStackSize > defaultSize || ((dwCreationFlags & STACK_SIZE_PARAM_IS_A_RESERVATION) && dwStackSize > 0 &&
                                      cbRounded >= (size_t)PTHREAD_STACK_MIN))
        pthread_attr_setstacksize(&attr, cbRounded);
    pthread_t tid;
    thread->AddRef();
    int rc = pthread_create(&tid, &attr, ThreadMain, thread.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        thread->Release();
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId) *lpThreadId = thread->id;
    return h;
}

DWORD ResumeThread(HANDLE hThread) {
    Ref<Thread> thread = LookupHandleAs<Thread>(hThread);
    if (!thread) return static_cast<DWORD>(-1);
    std::lock_guard lock(thread->ObjectLock());
    DWORD previous = thread->suspendCount;
    if (previous > 0 && --thread->suspendCount == 0) thread->resumed.notify_all();
    return previous;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    Ref<Thread> thread = LookupHandleAs<Thread>(hThread);
    if (!thread) return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(thread->ObjectLock());
    *lpExitCode = thread->exitCode;
    return TRUE;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    Ref<Thread> thread = LookupHandleAs<Thread>(hThread);
    if (!thread) return FALSE;
    if (!ValidPriority(nPriority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Remembered only: normal Linux threads have one static priority.
    thread->priority.store(nPriority, std::memory_order_relaxed);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    Ref<Thread> thread = LookupHandleAs<Thread>(hThread);
    if (!thread) return THREAD_PRIORITY_ERROR_RETURN;
    return thread->priority.load(std::memory_order_relaxed);
}

DWORD GetThreadId(HANDLE hThread) {
    Ref<Thread> thread = LookupHandleAs<Thread>(hThread);
    return thread ? thread->id : 0;
}

DWORD GetCurrentThreadId(void) { return CurrentThreadId(); }

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
