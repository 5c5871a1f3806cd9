#include "netsnk/fanoutpool.h"

#include <algorithm>
#include <thread>

CFanOutPool::CFanOutPool()
    : m_helpers(),
      m_cHelpers(0),
      m_cHelpersMax(0),
      m_hDone(CreateEventW(NULL, FALSE, FALSE, NULL)),
      m_pfn(NULL),
      m_pContext(NULL),
      m_cShares(0),
      m_cBusy(0),
      m_bExit(false) {
    // The caller's own thread is one of the processors.
    const LONG cProcessors = (LONG)std::thread::hardware_concurrency();
    m_cHelpersMax = std::clamp<LONG>(cProcessors - 1, 0, kMaxHelpers);
}

CFanOutPool::~CFanOutPool() {
    End();
    if (m_hDone != NULL) CloseHandle(m_hDone);
}

DWORD WINAPI CFanOutPool::HelperProc(LPVOID pv) {
    Helper* pHelper = (Helper*)pv;
    CFanOutPool* pPool = pHelper->pPool;
    for (;;) {
        // The handle lives until End has joined this thread, so the wait
        // only returns for a pass or for the end.
        WaitForSingleObject(pHelper->hGo, INFINITE);
        if (pPool->m_bExit.load(std::memory_order_acquire)) return 0;
        pPool->Work(pHelper->iShare);
        // The last one out lets Run return; after this the helper touches
        // nothing of the pass.
        if (pPool->m_cBusy.fetch_sub(1, std::memory_order_acq_rel) == 1) SetEvent(pPool->m_hDone);
    }
}

void CFanOutPool::Work(LONG iShare) {
    for (LONG k = 0; k < m_cShares; k++) {
        Share& share = m_shares[(iShare + k) % m_cShares];
        for (;;) {
            const LONG i = share.iNext.fetch_add(kStripe, std::memory_order_relaxed);
            if (i >= share.iEnd) break;
            m_pfn(m_pContext, i, std::min(i + kStripe, share.iEnd));
        }
    }
}

void CFanOutPool::Grow(LONG cWanted) {
    while (m_cHelpers < cWanted) {
        Helper& h = m_helpers[m_cHelpers];
        h.pPool = this;
        h.iShare = m_cHelpers + 1;
        h.hGo = CreateEventW(NULL, FALSE, FALSE, NULL);
        if (h.hGo == NULL) return;
        h.hThread = CreateThread(NULL, 0, HelperProc, &h, 0, NULL);
        if (h.hThread == NULL) {
            CloseHandle(h.hGo);
            h.hGo = NULL;
            return;
        }
        m_cHelpers++;
    }
}

void CFanOutPool::Run(LONG n, PFNSLICE pfn, void* pContext) {
    if (n <= 0) return;
    const LONG cWanted = std::min(n / kClientsPerThread - 1, m_cHelpersMax);
    if (cWanted > m_cHelpers && m_hDone != NULL) Grow(cWanted);
    const LONG cUse = std::min(cWanted, m_cHelpers);
    if (cUse <= 0) {
        pfn(pContext, 0, n);
        return;
    }
    m_pfn = pfn;
    m_pContext = pContext;
    m_cShares = cUse + 1;
    for (LONG k = 0; k < m_cShares; k++) {
        m_shares[k].iNext.store((LONG)((LONGLONG)n * k / m_cShares), std::memory_order_relaxed);
        m_shares[k].iEnd = (LONG)((LONGLONG)n * (k + 1) / m_cShares);
    }
    m_cBusy.store(cUse, std::memory_order_relaxed);
    // Setting an event orders what was written before it with what its
    // waiter reads after the wait: the pass above reaches the helpers.
    for (LONG i = 0; i < cUse; i++) SetEvent(m_helpers[i].hGo);
    Work(0);
    // A helper's last stripe may still be running after this thread has run
    // out of stripes: the pass ends with the last helper.
    WaitForSingleObject(m_hDone, INFINITE);
}

void CFanOutPool::End() {
    if (m_cHelpers == 0) return;
    m_bExit.store(true, std::memory_order_release);
    for (LONG i = 0; i < m_cHelpers; i++) SetEvent(m_helpers[i].hGo);
    for (LONG i = 0; i < m_cHelpers; i++) {
        Helper& h = m_helpers[i];
        WaitForSingleObject(h.hThread, INFINITE);
        CloseHandle(h.hThread);
        CloseHandle(h.hGo);
        h.hThread = h.hGo = NULL;
    }
    m_cHelpers = 0;
    m_bExit.store(false, std::memory_order_relaxed);
}
