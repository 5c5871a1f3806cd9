// CCritSec, the base classes' recursive lock, and CAutoLock, its scoped
// holder. A CCritSec is a platform critical section: the same thread may take
// it again, and each Lock needs one Unlock.
//
// Both carry clang's thread-safety attributes: a field declared
// VORN_GUARDED_BY(m_csX) may be touched only with m_csX held, a function
// declared VORN_REQUIRES(m_csX) only called with it held. The analysis does
// not model re-entry, so code that re-takes a lock it already holds in the
// same function must be written so that it takes it once.
#pragma once

#include "kernel.h"
#include "threadsafety.h"

class VORN_CAPABILITY("mutex") CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_CritSec); }
    ~CCritSec() { DeleteCriticalSection(&m_CritSec); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() VORN_ACQUIRE() { EnterCriticalSection(&m_CritSec); }
    void Unlock() VORN_RELEASE() { LeaveCriticalSection(&m_CritSec); }

    // Whether the calling thread holds the lock (for assertions of the
    // lock order; another thread's hold reads as FALSE).
    BOOL IsHeldByCurrentThread() const;

    // Tells the analysis that the calling thread holds this lock where it
    // cannot see the acquisition (a caller took it through another object's
    // pointer to it); debug builds check the claim.
    void AssertHeld() const VORN_ASSERT_CAPABILITY(this);

private:
    CRITICAL_SECTION m_CritSec;
};

class VORN_SCOPED_CAPABILITY CAutoLock {
public:
    explicit CAutoLock(CCritSec* plock) VORN_ACQUIRE(plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() VORN_RELEASE() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

protected:
    CCritSec* m_pLock;
};
