#include "netsnk/readwritelock.h"

#include <cstring>

namespace {

struct ReaderEntry {
    DWORD dwThreadId;
    LONG cHolds;
};
static_assert(sizeof(ReaderEntry) == 8);

// How long an upgrading writer sleeps between looks at the reader table. The
// event ends the wait as soon as a reader leaves; the bound only covers a
// reader that leaves between the look and the reset.
constexpr DWORD kReaderPollMs = 5;

}  // namespace

CReadWriteLock::CReadWriteLock() {
    InitializeCriticalSection(&m_csWriter);
    InitializeCriticalSection(&m_csTable);
    m_hReaderLeft = CreateEvent(NULL, TRUE, FALSE, NULL);
}

CReadWriteLock::~CReadWriteLock() {
    if (m_hReaderLeft != NULL) CloseHandle(m_hReaderLeft);
    DeleteCriticalSection(&m_csTable);
    DeleteCriticalSection(&m_csWriter);
}

LONG CReadWriteLock::FindReader(DWORD dwThreadId, BOOL* pbFound) {
    const ReaderEntry* p = (const ReaderEntry*)m_ReaderTable.m_pData;
    const LONG n = m_ReaderTable.m_cbUsed / (LONG)sizeof(ReaderEntry);
    LONG i = 0;
    for (; i < n; i++) {
        if (p[i].dwThreadId == dwThreadId) {
            *pbFound = TRUE;
            return i;
        }
        if (p[i].dwThreadId > dwThreadId) break;
    }
    *pbFound = FALSE;
    return i;
}

HRESULT CReadWriteLock::LockShared() {
    EnterCriticalSection(&m_csWriter);
    EnterCriticalSection(&m_csTable);
    HRESULT hr = S_OK;
    BOOL bFound = FALSE;
    const DWORD dwSelf = GetCurrentThreadId();
    const LONG i = FindReader(dwSelf, &bFound);
    if (bFound) {
        ((ReaderEntry*)m_ReaderTable.m_pData)[i].cHolds++;
    } else {
        const LONG cbOld = m_ReaderTable.m_cbUsed;
        BYTE* pb = NULL;
        hr = m_ReaderTable.GetWritePointer(&pb, sizeof(ReaderEntry));
        if (SUCCEEDED(hr)) {
            ReaderEntry* p = (ReaderEntry*)m_ReaderTable.m_pData;
            const LONG n = cbOld / (LONG)sizeof(ReaderEntry);
            std::memmove((void*)&p[i + 1], (void*)&p[i], sizeof(ReaderEntry) * (size_t)(n - i));
            p[i].dwThreadId = dwSelf;
            p[i].cHolds = 1;
            m_ReaderTable.m_cbUsed = cbOld + (LONG)sizeof(ReaderEntry);
        }
    }
    LeaveCriticalSection(&m_csTable);
    LeaveCriticalSection(&m_csWriter);
    return hr;
}

int CReadWriteLock::UnlockShared() {
    EnterCriticalSection(&m_csWriter);
    EnterCriticalSection(&m_csTable);
    BOOL bFound = FALSE;
    const LONG i = FindReader(GetCurrentThreadId(), &bFound);
    if (bFound) {
        ReaderEntry* p = (ReaderEntry*)m_ReaderTable.m_pData;
        if (--p[i].cHolds == 0) {
            const LONG n = m_ReaderTable.m_cbUsed / (LONG)sizeof(ReaderEntry);
            std::memmove((void*)&p[i], (void*)&p[i + 1], sizeof(ReaderEntry) * (size_t)(n - i - 1));
            m_ReaderTable.m_cbUsed -= (LONG)sizeof(ReaderEntry);
            SetEvent(m_hReaderLeft);
        }
    }
    LeaveCriticalSection(&m_csTable);
    LeaveCriticalSection(&m_csWriter);
    return bFound ? 0 : 1;
}

BOOL CReadWriteLock::HasOtherReaders() {
    EnterCriticalSection(&m_csTable);
    const LONG n = m_ReaderTable.m_cbUsed / (LONG)sizeof(ReaderEntry);
    BOOL bOthers = n > 1;
    if (n == 1) bOthers = ((const ReaderEntry*)m_ReaderTable.m_pData)[0].dwThreadId != GetCurrentThreadId();
    LeaveCriticalSection(&m_csTable);
    return bOthers;
}

void CReadWriteLock::LockExclusive() {
    EnterCriticalSection(&m_csWriter);
    while (HasOtherReaders()) {
        // Reset while holding m_csWriter: every unlock passes through it, so
        // a reader that leaves after this point sets the event again.
        ResetEvent(m_hReaderLeft);
        LeaveCriticalSection(&m_csWriter);
        WaitForSingleObject(m_hReaderLeft, kReaderPollMs);
        EnterCriticalSection(&m_csWriter);
    }
}

void CReadWriteLock::UnlockExclusive() { LeaveCriticalSection(&m_csWriter); }

// The analysis cannot follow a hold that depends on the table's growth:
// IsHeld tells the holder, and the release matches what was taken.
CAutoSharedLock::CAutoSharedLock(CReadWriteLock* pLock) VORN_NO_THREAD_SAFETY_ANALYSIS : m_pLock(pLock),
                                                                                         m_bHeld(FALSE) {
    m_bHeld = SUCCEEDED(m_pLock->LockShared());
}

CAutoSharedLock::~CAutoSharedLock() VORN_NO_THREAD_SAFETY_ANALYSIS {
    if (m_bHeld) m_pLock->UnlockShared();
}
