#include "netsnk/admission.h"

#include <new>

#include "filtercommon/codenames.h"
#include "filtercommon/trace.h"
#include "netsnk/netsnk.h"
#include "platform/atl/comptr.h"
#include "winsock2.h"

namespace {

// A driver waits on sockets and hashes a few dozen bytes: small frames only.
const SIZE_T kcbDriverStack = 256 * 1024;
const HRESULT kPeerClosed = HRESULT_FROM_WIN32(WSAEDISCON);
// How often a handshake without receive events is polled.
constexpr DWORD kSliceMs = CNetSnkConnection::kHandshakeSliceMs;

}  // namespace

// One client's handshake. The fields up to pDriver are set before it is
// shared; bEnded and pAddress are the admission lock's; its driver alone
// runs the handshake and touches the last three.
class CAdmission::CHandshake {
public:
    CHandshake(CNetSnkConnection* p, std::u16string addressText, BOOL bEncryptStep, BOOL bLogonStep)
        : pConnection(p), address(std::move(addressText)), bEncrypt(bEncryptStep), bLogon(bLogonStep) {
        // Asked before the handshake runs: it replaces the connection's
        // transport with its encrypting layer, while these stay the socket's.
        IQVNetConnection* pTransport = p->Transport();
        if (pTransport != NULL) {
            pTransport->QueryInterface(IID_PPV_ARGS(&pAbort));
            pTransport->QueryInterface(IID_PPV_ARGS(&pEvents));
        }
        if (pEvents != NULL && FAILED(pEvents->GetRecvEvent(&hEvent))) hEvent = NULL;
    }
    ~CHandshake() {
        if (pAbort != NULL) pAbort->Release();
        if (pEvents != NULL) pEvents->Release();
    }
    CHandshake(const CHandshake&) = delete;
    CHandshake& operator=(const CHandshake&) = delete;

    CNetSnkConnection* const pConnection;
    const std::u16string address;
    const BOOL bEncrypt;
    const BOOL bLogon;
    IQVNetAbort* pAbort = NULL;
    IQVNetRecvEvent* pEvents = NULL;
    HANDLE hEvent = NULL;
    CHandshakeLimit limit;
    CDriver* pDriver = NULL;
    // Under the admission lock.
    bool bEnded = false;
    Address* pAddress = NULL;

    bool bStarted = false;
    bool bPeerClosed = false;
    // The receive events could not be taken this time (another thread held
    // the socket's events): polled at the next slice instead of waited on.
    bool bPollNext = false;
};

// A thread that drives up to kHandshakesPerDriver handshakes.
class CAdmission::CDriver : public CAMThread {
public:
    CDriver(CAdmission* pOwner, HRESULT* phr) : CAMThread(phr), m_pOwner(pOwner) {
        m_hWake = CreateEvent(NULL, FALSE, FALSE, NULL);
        if (m_hWake == NULL && phr != NULL && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
    }
    ~CDriver() override {
        Close();
        if (m_hWake != NULL) CloseHandle(m_hWake);
    }
    void Wake() { SetEvent(m_hWake); }

    // Under the owner's lock.
    std::vector<CHandshake*> m_mine;
    bool m_bExit = false;

protected:
    DWORD ThreadProc() override;

private:
    // Takes the client's bytes and goes on with its handshake.
    void Step(CHandshake* h);

    CAdmission* const m_pOwner;
    HANDLE m_hWake = NULL;
};

DWORD CAdmission::CDriver::ThreadProc() {
    std::vector<CHandshake*> mine, ended;
    std::vector<CHandshake*> polled;
    size_t rotate = 0;
    DWORD tLastPoll = GetTickCount();
    for (;;) {
        mine.clear();
        ended.clear();
        bool bExit = false;
        {
            CAutoLock lock(&m_pOwner->m_cs);
            if (m_bExit && m_mine.empty()) return 0;
            bExit = m_bExit;
            for (CHandshake* h : m_mine) (h->bEnded ? ended : mine).push_back(h);
        }
        for (CHandshake* h : ended) m_pOwner->Finish(h, E_ABORT);
        // EndAll ended every handshake before it asked this thread to go,
        // and woke it once: look again rather than wait.
        if (bExit) continue;

        // Begun here rather than by the accept worker, which goes straight
        // back to the listen queue.
        for (size_t i = 0; i < mine.size();) {
            CHandshake* h = mine[i];
            HRESULT hr = S_OK;
            if (!h->bStarted) {
                h->bStarted = true;
                hr = h->pConnection->BeginHandshake(h->bEncrypt, h->bLogon);
            }
            if (SUCCEEDED(hr) && h->limit.Remaining() == 0) hr = VFW_E_TIMEOUT;
            if (FAILED(hr)) {
                m_pOwner->Finish(h, hr);
                mine.erase(mine.begin() + (ptrdiff_t)i);
            } else {
                i++;
            }
        }

        // The wait: the wake-up event first, then the handshakes in an order
        // that turns each time, so that a client whose bytes keep coming
        // never keeps the others' from being seen.
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        CHandshake* who[MAXIMUM_WAIT_OBJECTS];
        DWORD n = 0;
        handles[n] = m_hWake;
        who[n++] = NULL;
        polled.clear();
        DWORD timeout = INFINITE;
        for (size_t k = 0; k < mine.size(); k++) {
            CHandshake* h = mine[(k + rotate) % mine.size()];
            const DWORD remaining = h->limit.Remaining();
            if (remaining < timeout) timeout = remaining;
            if (h->hEvent != NULL && !h->bPollNext && n < MAXIMUM_WAIT_OBJECTS) {
                handles[n] = h->hEvent;
                who[n++] = h;
            } else {
                polled.push_back(h);
            }
        }
        rotate++;
        if (!polled.empty()) {
            const DWORD sincePoll = GetTickCount() - tLastPoll;
            const DWORD untilPoll = sincePoll < kSliceMs ? kSliceMs - sincePoll : 0;
            if (untilPoll < timeout) timeout = untilPoll;
        }
        const DWORD dw = WaitForMultipleObjects(n, handles, FALSE, timeout);
        if (dw > WAIT_OBJECT_0 && dw < WAIT_OBJECT_0 + n) {
            Step(who[dw - WAIT_OBJECT_0]);
        } else if (dw == WAIT_FAILED) {
            // No handle of ours is closed while we wait; should a wait still
            // fail, every handshake is polled at each slice until it ends.
            TracePrint("\nCAdmission: a driver's wait failed %s", TraceHResultName(HRESULT_FROM_WIN32(GetLastError())));
            for (CHandshake* h : mine) h->bPollNext = true;
            Sleep(kSliceMs);
        }
        if (!polled.empty() && GetTickCount() - tLastPoll >= kSliceMs) {
            tLastPoll = GetTickCount();
            for (CHandshake* h : polled) Step(h);
        }
    }
}

void CAdmission::CDriver::Step(CHandshake* h) {
    h->bPollNext = false;
    if (h->pEvents != NULL) {
        // Reset before the reads, so that what comes after them sets the
        // event again.
        BOOL bClosed = FALSE;
        const HRESULT hr = h->pEvents->TakeRecvEvents(&bClosed);
        if (hr == QVNET_E_INPROGRESS) {
            h->bPollNext = true;
        } else if (FAILED(hr)) {
            m_pOwner->Finish(h, hr);
            return;
        }
        if (bClosed) h->bPeerClosed = true;
    }
    HRESULT hr = h->pConnection->ContinueHandshake(m_pOwner->m_pSink, &h->limit, 0);
    if (h->pConnection->HasAnsweredOffer()) h->limit.SetAnswered();
    // A poll cannot see the close; the receive events can. Whatever came
    // with it has been read by now.
    if (hr == S_FALSE && h->bPeerClosed) hr = kPeerClosed;
    if (hr != S_FALSE) m_pOwner->Finish(h, hr);
}

CAdmission::CAdmission(CNetSnk* pSink) : m_pSink(pSink) {}

CAdmission::~CAdmission() { EndAll(); }

size_t CAdmission::DriverCount() {
    CAutoLock lock(&m_cs);
    return m_drivers.size();
}

void CAdmission::Finish(CHandshake* pHandshake, HRESULT hr) {
    bool bAdd = false;
    {
        CAutoLock lock(&m_cs);
        bAdd = SUCCEEDED(hr) && !pHandshake->bEnded;
        if (SUCCEEDED(hr) && !bAdd) hr = E_ABORT;
        LeaveSlotLocked(pHandshake);
        auto drop = [pHandshake](std::vector<CHandshake*>* pList) {
            for (size_t i = 0; i < pList->size(); i++) {
                if ((*pList)[i] == pHandshake) {
                    pList->erase(pList->begin() + (ptrdiff_t)i);
                    return;
                }
            }
        };
        drop(&m_handshakes);
        drop(&pHandshake->pDriver->m_mine);
    }
    CNetSnkConnection* p = pHandshake->pConnection;
    if (bAdd) {
        // The list takes over the first reference.
        p->Add(m_pSink);
    } else {
        TracePrint("\nCAdmission: connection(%d) dropped %s", (int)p->ID(), TraceHResultName(hr));
        // The transport is disconnected here, on the driver: its socket
        // thread, which a handshake's small packets never start, is not
        // waited for.
        p->Interface()->Release();
    }
    delete pHandshake;
}

void CAdmission::LeaveSlotLocked(CHandshake* pHandshake) {
    if (pHandshake->bEnded) return;
    pHandshake->bEnded = true;
    pHandshake->pAddress->slots--;
    m_cLive--;
}

void CAdmission::EndLocked(CHandshake* pHandshake) {
    LeaveSlotLocked(pHandshake);
    pHandshake->limit.Cancel();
    if (pHandshake->pAbort != NULL) pHandshake->pAbort->Abort();
    pHandshake->pDriver->Wake();
}

CAdmission::CDriver* CAdmission::DriverWithRoomLocked() {
    CDriver* pBest = NULL;
    for (CDriver* d : m_drivers) {
        if (d->m_mine.size() < kHandshakesPerDriver && (pBest == NULL || d->m_mine.size() < pBest->m_mine.size()))
            pBest = d;
    }
    // A driver starts when those running hold half their count: a wait
    // over fewer handles costs less each time it wakes.
    if (pBest != NULL && pBest->m_mine.size() < kHandshakesPerDriver / 2) return pBest;
    if (m_drivers.size() >= kMaxDrivers) return pBest;
    HRESULT hr = S_OK;
    CDriver* d = new (std::nothrow) CDriver(this, &hr);
    if (d == NULL) return pBest;
    if (FAILED(hr) || !d->Create(kcbDriverStack)) {
        delete d;
        return pBest;
    }
    m_drivers.push_back(d);
    return d;
}

CAdmission::Address* CAdmission::CountConnectionLocked(const std::u16string& address, DWORD tNow) {
    if (m_addresses.size() >= kMaxTrackedAddresses && m_addresses.find(address) == m_addresses.end()) {
        // Addresses that opened about one connection in the last few
        // half-lives tell nothing apart; a flood from more addresses than
        // this forgets its oldest history instead of growing the table. An
        // address that holds a slot stays: its handshakes point at it.
        for (int pass = 0; pass < 2 && m_addresses.size() >= kMaxTrackedAddresses; pass++) {
            for (auto it = m_addresses.begin(); it != m_addresses.end();) {
                if (it->second.slots == 0 && (pass == 1 || it->second.ScoreAt(tNow) < 1.0))
                    it = m_addresses.erase(it);
                else
                    ++it;
            }
        }
    }
    Address& a = m_addresses[address];
    a.score = a.ScoreAt(tNow) + 1.0;
    a.tLast = tNow;
    return &a;
}

BOOL CAdmission::EvictLocked(DWORD tNow) {
    // Ranked by: not yet answered before answered, higher recent score,
    // more slots held now, older (the first met, oldest first, on a tie).
    struct Rank {
        bool bAnswered;
        double score;
        size_t slots;
    };
    // Each address's score is worked out once per eviction.
    const ULONG stamp = ++m_evictionStamp;
    CHandshake* pVictim = NULL;
    Rank best = {true, 0.0, 0};
    for (CHandshake* h : m_handshakes) {
        if (h->bEnded) continue;
        Address* a = h->pAddress;
        if (a->stamp != stamp) {
            a->scoreNow = a->ScoreAt(tNow);
            a->stamp = stamp;
        }
        const Rank r = {h->limit.Answered(), a->scoreNow, a->slots};
        bool better = pVictim == NULL;
        if (!better && r.bAnswered != best.bAnswered)
            better = !r.bAnswered;
        else if (!better && r.score != best.score)
            better = r.score > best.score;
        else if (!better)
            better = r.slots > best.slots;
        if (better) {
            best = r;
            pVictim = h;
        }
    }
    // The newcomer has sent nothing: it takes no slot from one that has
    // answered.
    if (pVictim == NULL || best.bAnswered) return FALSE;
    EndLocked(pVictim);
    return TRUE;
}

HRESULT CAdmission::Admit(CNetSnkConnection* pConnection, BOOL bEncrypt, BOOL bLogon) {
    BSTR bstrAddress = pConnection->AddressText();
    std::u16string address = bstrAddress != NULL ? std::u16string(bstrAddress, SysStringLen(bstrAddress)) : u"";
    CHandshake* p = new (std::nothrow) CHandshake(pConnection, std::move(address), bEncrypt, bLogon);
    if (p == NULL) {
        pConnection->Interface()->Release();
        return E_OUTOFMEMORY;
    }
    const DWORD tNow = GetTickCount();
    CDriver* pDriver = NULL;
    {
        CAutoLock lock(&m_cs);
        Address* pAddress = CountConnectionLocked(p->address, tNow);
        const BOOL bRoom = m_cLive < kMaxHandshakes || EvictLocked(tNow);
        // Ended handshakes not yet let go still fill their driver; none is
        // waited for.
        if (bRoom) pDriver = DriverWithRoomLocked();
        if (pDriver != NULL) {
            p->pDriver = pDriver;
            p->pAddress = pAddress;
            pAddress->slots++;
            m_cLive++;
            m_handshakes.push_back(p);
            pDriver->m_mine.push_back(p);
            pDriver->Wake();
        }
    }
    if (pDriver == NULL) {
        TracePrint("\nCAdmission: connection(%d) dropped: no handshake slot", (int)pConnection->ID());
        delete p;
        pConnection->Interface()->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CAdmission::EndAll() {
    std::vector<CDriver*> drivers;
    {
        CAutoLock lock(&m_cs);
        for (CHandshake* h : m_handshakes) {
            if (!h->bEnded) EndLocked(h);
        }
        for (CDriver* d : m_drivers) {
            d->m_bExit = true;
            d->Wake();
        }
        drivers.swap(m_drivers);
    }
    // Each driver lets its handshakes go (their transports aborted) and
    // ends; only the accept worker starts drivers, and it is here.
    for (CDriver* d : drivers) delete d;
}
