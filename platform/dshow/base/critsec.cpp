#include "platform/dshow/base/critsec.h"

#include <cassert>

BOOL CCritSec::IsHeldByCurrentThread() const {
    // The owner first, atomically (another thread may be writing it): once it
    // names this thread, the count is this thread's own to read.
    if (__atomic_load_n(&m_CritSec.OwningThread, __ATOMIC_RELAXED) != GetCurrentThreadId()) return FALSE;
    return __atomic_load_n(&m_CritSec.RecursionCount, __ATOMIC_RELAXED) > 0;
}

void CCritSec::AssertHeld() const { assert(IsHeldByCurrentThread()); }
