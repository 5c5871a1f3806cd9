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
// Two readers that both try to upgrade wait for each other for ever: only
// the streaming thread upgrades.
#pragma once

#include "filtercommon/buffer.h"
#include "windows.h"

class CReadWriteLock {
public:
    CReadWriteLock();
    ~CReadWriteLock();
    CReadWriteLock(const CReadWriteLock&) = delete;
    CReadWriteLock& operator=(const CReadWriteLock&) = delete;

    // S_OK, or E_OUTOFMEMORY without holding the lock when the reader table
    // cannot grow.
    HRESULT LockShared();
    // 0 released, 1 the caller held nothing.
    int UnlockShared();
    void LockExclusive();
    void UnlockExclusive();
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

// Scope guard: takes the lock shared or exclusively (nothing for a NULL
// lock) and releases the same kind.
class CAutoReadWriteLock {
public:
    CAutoReadWriteLock(CReadWriteLock* pLock, BOOL bExclusive = FALSE);
    ~CAutoReadWriteLock();
    CAutoReadWriteLock(const CAutoReadWriteLock&) = delete;
    CAutoReadWriteLock& operator=(const CAutoReadWriteLock&) = delete;

    // FALSE when a shared lock could not be taken: the caller must not touch
    // what the lock guards.
    BOOL IsHeld() const { return m_bHeld; }

private:
    CReadWriteLock* m_pLock;
    BOOL m_bExclusive;
    // A shared lock that could not be taken is not released.
    BOOL m_bHeld;
};
