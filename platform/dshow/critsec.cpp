#include "critsec.h"

BOOL CCritSec::IsHeldByCurrentThread() const {
    return m_CritSec.RecursionCount > 0 && m_CritSec.OwningThread == GetCurrentThreadId();
}
