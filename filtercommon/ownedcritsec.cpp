/*
 * Tracks the holding thread and recursion depth of a critical section, written only under it, so
 * TryLock can refuse without entering.
 */
#include "filtercommon/ownedcritsec.h"

COwnedCritSec::COwnedCritSec() : m_dwOwner(0), m_cLocks(0) { InitializeCriticalSection(&m_cs); }

COwnedCritSec::~COwnedCritSec() { DeleteCriticalSection(&m_cs); }

void COwnedCritSec::Acquired(DWORD dwThread) {
    // Only the outermost acquisition records the owner; nested ones just count.
    if (m_cLocks++ == 0) __atomic_store_n(&m_dwOwner, dwThread, __ATOMIC_RELAXED);
}

void COwnedCritSec::Lock() {
    DWORD dwThread = GetCurrentThreadId();
    EnterCriticalSection(&m_cs);
    Acquired(dwThread);
}

BOOL COwnedCritSec::TryLock() {
    DWORD dwThread = GetCurrentThreadId();
    DWORD dwOwner = __atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED);
    if (dwOwner != 0 && dwOwner != dwThread) return FALSE;
    if (!TryEnterCriticalSection(&m_cs)) return FALSE;
    Acquired(dwThread);
    return TRUE;
}

void COwnedCritSec::Unlock() {
    // Cleared before leaving while still held, so the next owner's store always comes later.
    if (--m_cLocks == 0) __atomic_store_n(&m_dwOwner, (DWORD)0, __ATOMIC_RELAXED);
    LeaveCriticalSection(&m_cs);
}
