// Critical sections: an adaptive pthread mutex (a contended lock spins a
// little before it sleeps, as Windows' critical sections do on machines with
// several processors), taken once by the outermost Enter, with the owner and
// the recursion count kept in the structure as Windows does: a thread that
// finds itself the owner only counts. Both fields are
// written only by the owning thread while it holds the mutex, but any thread
// may read them without it (LeaveCriticalSection by a non-owner, the base
// classes' "held by this thread" checks), so every access is atomic. Relaxed
// order is enough: a thread that reads its own identifier as the owner wrote
// it itself, and any other value tells it only that it is not the owner.
#include "platform/kernel/kinternal.h"

using namespace vorn::kernel;

namespace {

DWORD LoadOwner(const CRITICAL_SECTION* pcs) { return __atomic_load_n(&pcs->OwningThread, __ATOMIC_RELAXED); }
void StoreOwner(CRITICAL_SECTION* pcs, DWORD dwThread) {
    __atomic_store_n(&pcs->OwningThread, dwThread, __ATOMIC_RELAXED);
}
LONG LoadCount(const CRITICAL_SECTION* pcs) { return __atomic_load_n(&pcs->RecursionCount, __ATOMIC_RELAXED); }
void StoreCount(CRITICAL_SECTION* pcs, LONG count) { __atomic_store_n(&pcs->RecursionCount, count, __ATOMIC_RELAXED); }

// With the mutex just taken by the calling thread.
void Acquired(CRITICAL_SECTION* pcs, DWORD dwThread) {
    StoreOwner(pcs, dwThread);
    StoreCount(pcs, 1);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&lpCriticalSection->Mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    StoreOwner(lpCriticalSection, 0);
    StoreCount(lpCriticalSection, 0);
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_destroy(&lpCriticalSection->Mutex); }

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const DWORD dwThread = CurrentThreadId();
    if (LoadOwner(lpCriticalSection) == dwThread) {
        StoreCount(lpCriticalSection, LoadCount(lpCriticalSection) + 1);
        return;
    }
    pthread_mutex_lock(&lpCriticalSection->Mutex);
    Acquired(lpCriticalSection, dwThread);
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    // Leaving a section one does not own is a caller bug; ignoring it keeps
    // the owner's fields intact.
    if (LoadOwner(lpCriticalSection) != CurrentThreadId()) return;
    LONG count = LoadCount(lpCriticalSection) - 1;
    StoreCount(lpCriticalSection, count);
    if (count > 0) return;
    StoreOwner(lpCriticalSection, 0);
    pthread_mutex_unlock(&lpCriticalSection->Mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const DWORD dwThread = CurrentThreadId();
    if (LoadOwner(lpCriticalSection) == dwThread) {
        StoreCount(lpCriticalSection, LoadCount(lpCriticalSection) + 1);
        return TRUE;
    }
    if (pthread_mutex_trylock(&lpCriticalSection->Mutex) != 0) return FALSE;
    Acquired(lpCriticalSection, dwThread);
    return TRUE;
}
