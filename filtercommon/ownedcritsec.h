// COwnedCritSec: a recursive lock that knows its owner, so that TryLock can
// refuse at once when another thread holds it. It is the lock of the shared
// trace sink, whose shutdown must poll rather than block.
#pragma once

#include "threadsafety.h"
#include "windows.h"

class VORN_CAPABILITY("mutex") COwnedCritSec {
public:
    COwnedCritSec();
    ~COwnedCritSec();
    COwnedCritSec(const COwnedCritSec&) = delete;
    COwnedCritSec& operator=(const COwnedCritSec&) = delete;

    void Lock() VORN_ACQUIRE();
    // FALSE without touching the critical section when another thread owns
    // it; otherwise a non-blocking try.
    BOOL TryLock() VORN_TRY_ACQUIRE(TRUE);
    void Unlock() VORN_RELEASE();

    // The lock itself. It guards what its user says (the trace sink's pending
    // text) and takes its place in that user's lock order: the sink takes it
    // alone, never together with another lock. m_dwOwner and m_cLocks are
    // written only by the holder; TryLock reads m_dwOwner without the lock,
    // so that field is accessed atomically.
    CRITICAL_SECTION m_cs;
    DWORD m_dwOwner;
    LONG m_cLocks;

private:
    void Acquired(DWORD dwThread);
};

// Holds a COwnedCritSec for its lifetime.
class VORN_SCOPED_CAPABILITY COwnedAutoLock {
public:
    explicit COwnedAutoLock(COwnedCritSec* pLock) VORN_ACQUIRE(pLock) : m_pLock(pLock) { m_pLock->Lock(); }
    ~COwnedAutoLock() VORN_RELEASE() { m_pLock->Unlock(); }
    COwnedAutoLock(const COwnedAutoLock&) = delete;
    COwnedAutoLock& operator=(const COwnedAutoLock&) = delete;

private:
    COwnedCritSec* m_pLock;
};
