// The process's table of open key handles. An HKEY of an opened key is a
// number this table hands out; numbers are never reused, so a handle closed
// twice, or a stale copy of one, is reported as ERROR_INVALID_HANDLE and can
// never reach a key opened later.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "registry.h"
#include "annotatedmutex.h"

namespace vorn::reg {

struct KeyHandle {
    int64_t key = 0;  // the key's row id in the database
    REGSAM access = 0;
    // Which database the row id belongs to (see Session::DatabaseId); 0 for the
    // hive roots, whose rows have the same ids in every database.
    uint64_t database = 0;
};

class HandleTable {
public:
    // One table per process; never destroyed, so that registry calls made
    // by threads still running at exit find it intact.
    static HandleTable& Instance();

    LSTATUS Lookup(HKEY hkey, KeyHandle* handle);
    HKEY Add(const KeyHandle& handle);
    LSTATUS Close(HKEY hkey);

private:
    HandleTable() = default;
    static void LockForFork();
    static void UnlockAfterFork();

    // Guards m_handles and m_next. A leaf lock: nothing else is locked while
    // it is held. Held across fork() so the child inherits a consistent table.
    vorn::Mutex m_lock;
    std::unordered_map<uintptr_t, KeyHandle> m_handles VORN_GUARDED_BY(m_lock);
    uintptr_t m_next VORN_GUARDED_BY(m_lock) = 0x1000;
};

}  // namespace vorn::reg
