// Critical sections: a recursive pthread mutex, with the owner and the
// recursion count kept in the structure as Windows does. Both fields are
// written only by the owning thread while it holds the mutex.
#include "kernel/kinternal.h"

using namespace vorn::kernel;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lpCriticalSection->Mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    lpCriticalSection->OwningThread = 0;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_destroy(&lpCriticalSection->Mutex); }

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_lock(&lpCriticalSection->Mutex);
    lpCriticalSection->OwningThread = CurrentThreadId();
    lpCriticalSection->RecursionCount = lpCriticalSection->RecursionCount + 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    // Leaving a section one does not own is a caller bug; ignoring it keeps
    // the owner's fields intact.
    if (lpCriticalSection->OwningThread != CurrentThreadId()) return;
    LONG count = lpCriticalSection->RecursionCount - 1;
    lpCriticalSection->RecursionCount = count;
    if (count == 0) lpCriticalSection->OwningThread = 0;
    pthread_mutex_unlock(&lpCriticalSection->Mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (pthread_mutex_trylock(&lpCriticalSection->Mutex) != 0) return FALSE;
    lpCriticalSection->OwningThread = CurrentThreadId();
    lpCriticalSection->RecursionCount = lpCriticalSection->RecursionCount + 1;
    return TRUE;
}
