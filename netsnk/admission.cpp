#include "netsnk/admission.h"

#include <new>

#include "filtercommon/codenames.h"
#include "filtercommon/trace.h"
#include "netsnk/netsnk.h"

namespace {

// A handshake thread waits on the socket, hashes a few dozen bytes and
// traces: small frames only. The 128 that may be alive would reserve a
// gigabyte of address space at the default 8 MiB.
const SIZE_T kcbHandshakeStack = 256 * 1024;
// How long Admit waits for an ended handshake's thread to leave when
// kMaxThreads are alive: a few read slices, so that only a thread that is
// stuck (not merely slow to notice) makes it give up.
const DWORD kRoomWaitMs = 20 * CNetSnkConnection::kHandshakeSliceMs;

}  // namespace

// One client's handshake on its own thread. The thread owns the client's
// reference until it adds the client to the list or drops it.
class CAdmission::CHandshake : public CAMThread {
public:
    CHandshake(CAdmission* pOwner, CNetSnkConnection* pConnection, BOOL bEncrypt, BOOL bLogon, HRESULT* phr)
        : CAMThread(phr), m_pOwner(pOwner), m_pConnection(pConnection), m_bEncrypt(bEncrypt), m_bLogon(bLogon) {}

    CHandshakeLimit* Limit() { return &m_limit; }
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
        if (SUCCEEDED(hr) && m_bLogon) hr = p->Logon(m_pOwner->m_pSink, &m_limit);
        if (SUCCEEDED(hr) && m_limit.Cancelled()) hr = E_ABORT;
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

CAdmission::CAdmission(CNetSnk* pSink) : m_pSink(pSink), m_hFinished(CreateEvent(NULL, FALSE, FALSE, NULL)) {}

CAdmission::~CAdmission() {
    EndAll();
    if (m_hFinished != NULL) CloseHandle(m_hFinished);
}

void CAdmission::Finished(CHandshake* pHandshake) {
    {
        CAutoLock lock(&m_cs);
        for (Entry& e : m_entries) {
            if (e.pHandshake == pHandshake) e.bFinished = true;
        }
    }
    if (m_hFinished != NULL) SetEvent(m_hFinished);
}

void CAdmission::Reap() {
    std::vector<CHandshake*> finished;
    {
        CAutoLock lock(&m_cs);
        for (size_t i = 0; i < m_entries.size();) {
            if (m_entries[i].bFinished) {
                finished.push_back(m_entries[i].pHandshake);
                m_entries.erase(m_entries.begin() + (ptrdiff_t)i);
            } else {
                i++;
            }
        }
    }
    // Close joins the thread, which has done all it does but return.
    for (CHandshake* p : finished) {
        p->Close();
        delete p;
    }
}

size_t CAdmission::ThreadCount() {
    CAutoLock lock(&m_cs);
    return m_entries.size();
}

void CAdmission::EvictLocked() {
    // Live handshakes per address; the victim is the oldest of the address
    // with the most (the first such address met, oldest first, on a tie).
    size_t best = 0;
    Entry* pVictim = NULL;
    for (Entry& e : m_entries) {
        if (e.bCancelled || e.bFinished) continue;
        size_t same = 0;
        for (const Entry& f : m_entries) {
            if (!f.bCancelled && !f.bFinished && f.address == e.address) same++;
        }
        if (same > best) {
            best = same;
            pVictim = &e;
        }
    }
    if (pVictim == NULL) return;
    pVictim->bCancelled = true;
    pVictim->pHandshake->Limit()->Cancel();
}

HRESULT CAdmission::Admit(CNetSnkConnection* pConnection, BOOL bEncrypt, BOOL bLogon) {
    Reap();
    {
        CAutoLock lock(&m_cs);
        size_t live = 0;
        for (const Entry& e : m_entries) {
            if (!e.bCancelled && !e.bFinished) live++;
        }
        if (live >= kMaxHandshakes) EvictLocked();
    }
    // Bounded in time: each pass waits for a thread to finish or for the
    // rest of kRoomWaitMs.
    const DWORD t0 = GetTickCount();
    while (ThreadCount() >= kMaxThreads) {
        const DWORD elapsed = GetTickCount() - t0;
        if (elapsed >= kRoomWaitMs || m_hFinished == NULL) {
            pConnection->Interface()->Release();
            return E_OUTOFMEMORY;
        }
        WaitForSingleObject(m_hFinished, kRoomWaitMs - elapsed);
        Reap();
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
    BSTR bstrAddress = pConnection->AddressText();
    Entry entry = {p, bstrAddress != NULL ? std::u16string(bstrAddress, SysStringLen(bstrAddress)) : u"", false, false};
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
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CAdmission::EndAll() {
    {
        CAutoLock lock(&m_cs);
        for (Entry& e : m_entries) {
            e.bCancelled = true;
            e.pHandshake->Limit()->Cancel();
        }
    }
    // Only the accept worker adds entries, and it is here: each thread ends
    // within one read slice of its cancellation.
    std::vector<CHandshake*> all;
    {
        CAutoLock lock(&m_cs);
        for (const Entry& e : m_entries) all.push_back(e.pHandshake);
        m_entries.clear();
    }
    for (CHandshake* p : all) {
        p->Close();
        delete p;
    }
}
