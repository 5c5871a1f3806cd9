#include "platform/registry/handletable.h"

#include <pthread.h>
#include "annotatedmutex.h"

namespace vorn::reg {

HandleTable& HandleTable::Instance() {
    static HandleTable* table = [] {
        auto* created = new HandleTable;
        pthread_atfork(&HandleTable::LockForFork, &HandleTable::UnlockAfterFork, &HandleTable::UnlockAfterFork);
        return created;
    }();
    return *table;
}

// The fork handlers take the lock in one function and let it go in another
// (after fork, in parent and child), which the analysis cannot follow.
void HandleTable::LockForFork() VORN_NO_THREAD_SAFETY_ANALYSIS { Instance().m_lock.Lock(); }

void HandleTable::UnlockAfterFork() VORN_NO_THREAD_SAFETY_ANALYSIS { Instance().m_lock.Unlock(); }

LSTATUS HandleTable::Lookup(HKEY hkey, KeyHandle* handle) {
    vorn::MutexLock hold(m_lock);
    auto it = m_handles.find(reinterpret_cast<uintptr_t>(hkey));
    if (it == m_handles.end()) return ERROR_INVALID_HANDLE;
    *handle = it->second;
    return ERROR_SUCCESS;
}

HKEY HandleTable::Add(const KeyHandle& handle) {
    vorn::MutexLock hold(m_lock);
    const uintptr_t value = m_next;
    m_next += 4;
    m_handles.emplace(value, handle);
    return reinterpret_cast<HKEY>(value);
}

LSTATUS HandleTable::Close(HKEY hkey) {
    vorn::MutexLock hold(m_lock);
    return m_handles.erase(reinterpret_cast<uintptr_t>(hkey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace vorn::reg
