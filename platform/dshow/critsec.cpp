#include "critsec.h"

#include <cassert>

BOOL CCritSec::IsHeldByCurrentThread() const {
    return m_CritSec.RecursionCount > 0 && m_CritSec.OwningThread == GetCurrentThreadId();
}

void CCritSec::AssertHeld() const {
    assert(IsHeldByCurrentThread());
}
