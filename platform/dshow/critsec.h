// CCritSec, the base classes' recursive lock, and CAutoLock, its scoped
// holder. A CCritSec is a platform critical section: the same thread may take
// it again, and each Lock needs one Unlock.
#pragma once

#include "kernel.h"

class CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_CritSec); }
    ~CCritSec() { DeleteCriticalSection(&m_CritSec); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() { EnterCriticalSection(&m_CritSec); }
    void Unlock() { LeaveCriticalSection(&m_CritSec); }

    // Whether the calling thread holds the lock (for assertions of the
    // lock order; another thread's hold reads as FALSE).
    BOOL IsHeldByCurrentThread() const;

private:
    CRITICAL_SECTION m_CritSec;
};

class CAutoLock {
public:
    explicit CAutoLock(CCritSec* plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

protected:
    CCritSec* m_pLock;
};

inline BOOL CritCheckIn(const CCritSec* pcCrit) { return pcCrit->IsHeldByCurrentThread(); }
inline BOOL CritCheckOut(const CCritSec* pcCrit) { return !pcCrit->IsHeldByCurrentThread(); }
