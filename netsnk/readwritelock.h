// CReadWriteLock: the sink's connection-list lock. Many threads may hold it
// shared (the streaming thread's fan-out, automation readers, the
// multiplexer's fastest-queue query); one holds it exclusively (adding,
// removing and closing connections).
//
// Rules the sink relies on:
// - a thread that holds the lock exclusively may take it shared and
//   exclusively again (both critical sections are recursive);
// - shared holds of one thread nest; UnlockShared without a hold returns 1
//   and changes nothing;
// - the only reader may take the exclusive lock (an upgrade) and keeps its
//   shared hold; with other readers it waits until they have left.
// Two readers that both try to upgrade wait for each other for ever: nothing
// upgrades any more (the fan-out delivers outside the lock), and a reader
// must not take the exclusive lock.
//
// For clang's thread-safety analysis the lock is a capability with a shared
// mode; fields guarded by it say VORN_GUARDED_BY, and the scoped holders
// below tell the analysis which mode they hold. The analysis knows neither
// re-entry nor the upgrade: a function that holds the lock must not take it
// again in the same scope.
#pragma once

#include "filtercommon/buffer.h"
#include "threadsafety.h"
#include "windows.h"

class VORN_CAPABILITY("mutex") CReadWriteLock {
public:
    CReadWriteLock();
    ~CReadWriteLock();
    CReadWriteLock(const CReadWriteLock&) = delete;
    CReadWriteLock& operator=(const CReadWriteLock&) = delete;

    // S_OK, or E_OUTOFMEMORY without holding the lock when the reader table
    // cannot grow.
    HRESULT LockShared() VORN_TRY_ACQUIRE_SHARED(S_OK);
    // 0 released, 1 the caller held nothing.
    int UnlockShared() VORN_RELEASE_SHARED();
    void LockExclusive() VORN_ACQUIRE();
    void UnlockExclusive() VORN_RELEASE();
    // Whether a thread other than the caller holds the lock shared.
    BOOL HasOtherReaders();

private:
    // Index of the caller's entry, or where it would be inserted, with
    // *pbFound telling which. Under m_csTable.
    LONG FindReader(DWORD dwThreadId, BOOL* pbFound);

    // Held for the whole of an exclusive hold and entered briefly by every
    // shared lock and unlock, so a shared lock waits while another thread
    // holds the lock exclusively. Outermost of the two; taken before the
    // transport's own locks.
    CRITICAL_SECTION m_csWriter;
    // Manual reset, set whenever a thread's last shared hold ends.
    HANDLE m_hReaderLeft;
    // Guards m_ReaderTable; innermost, taken after m_csWriter or alone.
    CRITICAL_SECTION m_csTable;
    // Packed {DWORD thread id, LONG count} entries sorted by thread id; a
    // thread has an entry exactly while it holds the lock shared.
    CBuffer m_ReaderTable;
};

// Scope guard for a shared hold. The reader table may fail to grow: then the
// lock is not held, and the holder must check IsHeld before it touches what
// the lock guards (the analysis cannot see that branch, so it counts the
// lock as held in the whole scope).
class VORN_SCOPED_CAPABILITY CAutoSharedLock {
public:
    explicit CAutoSharedLock(CReadWriteLock* pLock) VORN_ACQUIRE_SHARED(pLock);
    ~CAutoSharedLock() VORN_RELEASE();
    CAutoSharedLock(const CAutoSharedLock&) = delete;
    CAutoSharedLock& operator=(const CAutoSharedLock&) = delete;

    BOOL IsHeld() const { return m_bHeld; }

private:
    CReadWriteLock* m_pLock;
    // A shared lock that could not be taken is not released.
    BOOL m_bHeld;
};

// Scope guard for an exclusive hold.
class VORN_SCOPED_CAPABILITY CAutoExclusiveLock {
public:
    explicit CAutoExclusiveLock(CReadWriteLock* pLock) VORN_ACQUIRE(pLock) : m_pLock(pLock) {
        m_pLock->LockExclusive();
    }
    ~CAutoExclusiveLock() VORN_RELEASE() { m_pLock->UnlockExclusive(); }
    CAutoExclusiveLock(const CAutoExclusiveLock&) = delete;
    CAutoExclusiveLock& operator=(const CAutoExclusiveLock&) = delete;

private:
    CReadWriteLock* m_pLock;
};
