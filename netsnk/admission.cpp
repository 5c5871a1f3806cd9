#include "netsnk/admission.h"

#include <cmath>
#include <new>

#include "filtercommon/codenames.h"
#include "filtercommon/trace.h"
#include "netsnk/netsnk.h"
#include "platform/atl/comptr.h"

namespace {

// A handshake thread waits on the socket, hashes a few dozen bytes and
// traces: small frames only. The hundreds that may be alive would reserve
// gigabytes of address space at the default 8 MiB.
const SIZE_T kcbHandshakeStack = 256 * 1024;

}  // namespace

// One client's handshake on its own thread. The thread owns the client's
// reference until it adds the client to the list or drops it.
class CAdmission::CHandshake : public CAMThread {
public:
    CHandshake(CAdmission* pOwner, CNetSnkConnection* pConnection, BOOL bEncrypt, BOOL bLogon, HRESULT* phr)
        : CAMThread(phr), m_pOwner(pOwner), m_pConnection(pConnection), m_bEncrypt(bEncrypt), m_bLogon(bLogon) {}

    CHandshakeLimit* Limit() { return &m_limit; }
    // Whether the thread has ended, so that joining it waits for nothing.
    BOOL Exited() {
        HANDLE h = __atomic_load_n(&m_hThread, __ATOMIC_ACQUIRE);
        return h == NULL || WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    }
    // Releases the client when the thread never ran.
    void Drop() {
        if (m_pConnection != NULL) m_pConnection->Interface()->Release();
        m_pConnection = NULL;
    }

protected:
    DWORD ThreadProc() override {
        CNetSnkConnection* p = m_pConnection;
        m_pConnection = NULL;
        HRESULT hr = S_OK;
        if (m_bEncrypt) hr = p->NegotiateEncryption(&m_limit);
        if (SUCCEEDED(hr) && m_bEncrypt) m_limit.SetAnswered();
        if (SUCCEEDED(hr) && m_bLogon) hr = p->Logon(m_pOwner->m_pSink, &m_limit);
        if (SUCCEEDED(hr) && (m_limit.Cancelled() || !m_pOwner->Claim(this))) hr = E_ABORT;
        if (SUCCEEDED(hr)) {
            // The list takes over the first reference.
            p->Add(m_pOwner->m_pSink);
        } else {
            TracePrint("\nCAdmission: connection(%d) dropped %s", (int)p->ID(), TraceHResultName(hr));
            p->Interface()->Release();
        }
        // Nothing of this object is touched after this: the accept worker may
        // delete it as soon as it sees it finished.
        m_pOwner->Finished(this);
        return 0;
    }

private:
    CAdmission* const m_pOwner;
    CNetSnkConnection* m_pConnection;
    const BOOL m_bEncrypt;
    const BOOL m_bLogon;
    CHandshakeLimit m_limit;
};

CAdmission::CAdmission(CNetSnk* pSink) : m_pSink(pSink) {}

CAdmission::~CAdmission() { EndAll(); }

BOOL CAdmission::Claim(CHandshake* pHandshake) {
    CAutoLock lock(&m_cs);
    for (Entry& e : m_entries) {
        if (e.pHandshake != pHandshake) continue;
        if (e.bCancelled) return FALSE;
        e.bClaimed = true;
        return TRUE;
    }
    return FALSE;
}

void CAdmission::Finished(CHandshake* pHandshake) {
    CAutoLock lock(&m_cs);
    for (Entry& e : m_entries) {
        if (e.pHandshake == pHandshake) e.bFinished = true;
    }
}

void CAdmission::Reap() {
    std::vector<CHandshake*> finished;
    std::vector<IQVNetAbort*> aborts;
    {
        CAutoLock lock(&m_cs);
        // A thread that has said its last word may not have run to its end
        // yet (on a busy machine it waits for a processor): it is left for a
        // later call, so that the accept worker never waits for it.
        for (size_t i = 0; i < m_entries.size();) {
            if (m_entries[i].bFinished && m_entries[i].pHandshake->Exited()) {
                finished.push_back(m_entries[i].pHandshake);
                if (m_entries[i].pAbort != NULL) aborts.push_back(m_entries[i].pAbort);
                m_entries.erase(m_entries.begin() + (ptrdiff_t)i);
            } else {
                i++;
            }
        }
    }
    // Close joins the thread, which has ended.
    for (CHandshake* p : finished) {
        p->Close();
        delete p;
    }
    // Each thread has dropped (and so disconnected) or listed its client:
    // a last reference let go here frees memory only, it waits on no socket
    // thread.
    for (IQVNetAbort* p : aborts) p->Release();
}

void CAdmission::EndLocked(Entry* pEntry) {
    pEntry->bCancelled = true;
    pEntry->pHandshake->Limit()->Cancel();
    if (pEntry->pAbort != NULL) pEntry->pAbort->Abort();
}

double CAdmission::RecentScoreLocked(const std::u16string& address, DWORD tNow) {
    auto it = m_recent.find(address);
    if (it == m_recent.end()) return 0.0;
    const DWORD age = tNow - it->second.tLast;
    return it->second.score * std::exp2(-(double)age / kRecentHalfLifeMs);
}

void CAdmission::CountConnectionLocked(const std::u16string& address, DWORD tNow) {
    if (m_recent.size() >= kMaxTrackedAddresses && m_recent.find(address) == m_recent.end()) {
        // Addresses that opened about one connection in the last few
        // half-lives tell nothing apart; a flood from more addresses than
        // this forgets its oldest history instead of growing the table.
        for (auto it = m_recent.begin(); it != m_recent.end();) {
            if (RecentScoreLocked(it->first, tNow) < 1.0)
                it = m_recent.erase(it);
            else
                ++it;
        }
        if (m_recent.size() >= kMaxTrackedAddresses) m_recent.clear();
    }
    const double score = RecentScoreLocked(address, tNow) + 1.0;
    m_recent[address] = Recent{score, tNow};
}

BOOL CAdmission::EvictLocked(DWORD tNow) {
    // Ranked by: not yet answered before answered, higher recent score,
    // more slots held now, older (the first met, oldest first, on a tie).
    struct Rank {
        bool bAnswered;
        double score;
        size_t slots;
    };
    Entry* pVictim = NULL;
    Rank best = {true, 0.0, 0};
    std::unordered_map<std::u16string, size_t> slots;
    for (const Entry& e : m_entries) {
        if (!e.bCancelled && !e.bClaimed && !e.bFinished) slots[e.address]++;
    }
    std::unordered_map<std::u16string, double> scores;
    for (Entry& e : m_entries) {
        if (e.bCancelled || e.bClaimed || e.bFinished) continue;
        auto it = scores.find(e.address);
        if (it == scores.end()) it = scores.emplace(e.address, RecentScoreLocked(e.address, tNow)).first;
        const Rank r = {e.pHandshake->Limit()->Answered(), it->second, slots[e.address]};
        bool better = pVictim == NULL;
        if (!better && r.bAnswered != best.bAnswered)
            better = !r.bAnswered;
        else if (!better && r.score != best.score)
            better = r.score > best.score;
        else if (!better)
            better = r.slots > best.slots;
        if (better) {
            best = r;
            pVictim = &e;
        }
    }
    // The newcomer has sent nothing: it takes no slot from one that has
    // answered.
    if (pVictim == NULL || best.bAnswered) return FALSE;
    EndLocked(pVictim);
    return TRUE;
}

HRESULT CAdmission::Admit(CNetSnkConnection* pConnection, BOOL bEncrypt, BOOL bLogon) {
    Reap();
    BSTR bstrAddress = pConnection->AddressText();
    const std::u16string address = bstrAddress != NULL ? std::u16string(bstrAddress, SysStringLen(bstrAddress)) : u"";
    const DWORD tNow = GetTickCount();
    BOOL bRoom = TRUE;
    {
        CAutoLock lock(&m_cs);
        CountConnectionLocked(address, tNow);
        size_t live = 0;
        for (const Entry& e : m_entries) {
            if (!e.bCancelled && !e.bClaimed && !e.bFinished) live++;
        }
        if (live >= kMaxHandshakes) bRoom = EvictLocked(tNow);
        // Ended threads on their way out still count; none is waited for.
        if (m_entries.size() >= kMaxThreads) bRoom = FALSE;
    }
    if (!bRoom) {
        TracePrint("\nCAdmission: connection(%d) dropped: no handshake slot", (int)pConnection->ID());
        pConnection->Interface()->Release();
        return E_OUTOFMEMORY;
    }

    HRESULT hr = S_OK;
    CHandshake* p = new (std::nothrow) CHandshake(this, pConnection, bEncrypt, bLogon, &hr);
    if (p == NULL) {
        pConnection->Interface()->Release();
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        p->Drop();
        delete p;
        return hr;
    }
    // Asked before the thread runs: the handshake replaces the connection's
    // transport with its encrypting layer, while this keeps the socket's own.
    IQVNetAbort* pAbort = NULL;
    IQVNetConnection* pTransport = pConnection->Transport();
    if (pTransport != NULL) pTransport->QueryInterface(IID_PPV_ARGS(&pAbort));
    Entry entry = {p, address, pAbort, false, false, false};
    {
        CAutoLock lock(&m_cs);
        m_entries.push_back(entry);
    }
    // From here the thread owns the client; its entry is in place before it
    // can finish.
    if (!p->Create(kcbHandshakeStack)) {
        {
            CAutoLock lock(&m_cs);
            m_entries.pop_back();
        }
        p->Drop();
        delete p;
        if (pAbort != NULL) pAbort->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CAdmission::EndAll() {
    {
        CAutoLock lock(&m_cs);
        for (Entry& e : m_entries) {
            if (!e.bClaimed && !e.bFinished) EndLocked(&e);
        }
    }
    // Only the accept worker adds entries, and it is here: each thread ends
    // at once (its transport aborted) or within one read slice.
    std::vector<CHandshake*> all;
    std::vector<IQVNetAbort*> aborts;
    {
        CAutoLock lock(&m_cs);
        for (const Entry& e : m_entries) {
            all.push_back(e.pHandshake);
            if (e.pAbort != NULL) aborts.push_back(e.pAbort);
        }
        m_entries.clear();
    }
    for (CHandshake* p : all) {
        p->Close();
        delete p;
    }
    for (IQVNetAbort* p : aborts) p->Release();
}
