// CAdmission: the handshakes (encryption offer, logon) of the clients the
// sink's accept worker has taken in, driven from a few threads beside the
// accept loop, so that a silent, slow or hostile client costs only its own
// slot and never holds up the admission of the others. A client whose
// handshake succeeds is added to the sink's list by its driver; any other is
// dropped without a word.
//
// A driver thread serves up to kHandshakesPerDriver handshakes: it waits on
// their transports' receive events (IQVNetRecvEvent) and on its own wake-up
// event at once, and takes each client's handshake a step further when its
// bytes come (CNetSnkConnection::ContinueHandshake with polls). A transport
// without receive events is polled every kHandshakeSliceMs. Drivers start as
// handshakes need them, up to kMaxDrivers, and end with EndAll; a handshake
// costs a slot and no thread of its own.
//
// At most kMaxHandshakes run at once. A client accepted while all of them
// are taken gets the slot of an older one, chosen so that a flood pushes out
// its own sockets and not a viewer that is getting on: first a handshake
// that has not yet answered the offer (one that has is kept while any has
// not), then of the peer address that opened the most connections lately
// (a score that decays with a half-life of kRecentHalfLifeMs, so that a host
// opening sockets by the hundred loses even when each lasts too short to
// hold many slots at once), then of the address holding the most slots, the
// oldest. When every handshake has answered the offer, the newcomer (which
// has sent nothing yet) is dropped instead.
//
// The ended handshake's transport is aborted from here (IQVNetAbort), so
// the client sees the close at once, and its driver is woken to let it go.
// Admit never waits on a driver: while every driver has its full count of
// handshakes (ended ones not yet let go among them), the newcomer is
// dropped at once, and the accept worker goes back to the listen queue.
//
// Lives on the accept worker's stack for one run of its loop; Admit and
// EndAll are the accept worker's. EndAll (and the destructor) ends every
// handshake and waits for the drivers, so that no client is added to the
// list after it returns.
#pragma once

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "filtercommon/camthread.h"
#include "interfaces/qvnetcon.h"
#include "netsnk/netsnkconnection.h"
#include "streams.h"

class CNetSnk;

class CAdmission {
public:
    static constexpr size_t kMaxHandshakes = 256;
    // A driver's wait takes its wake-up event and one receive event per
    // handshake, MAXIMUM_WAIT_OBJECTS in all.
    static constexpr size_t kHandshakesPerDriver = MAXIMUM_WAIT_OBJECTS - 1;
    // Room for every slot twice over: handshakes ended but not yet let go
    // by their driver never keep a newcomer out.
    static constexpr size_t kMaxDrivers = (2 * kMaxHandshakes + kHandshakesPerDriver - 1) / kHandshakesPerDriver;
    static constexpr DWORD kRecentHalfLifeMs = 2000;
    // Addresses whose recent score is kept; beyond it the faded ones go.
    static constexpr size_t kMaxTrackedAddresses = 4096;

    explicit CAdmission(CNetSnk* pSink);
    ~CAdmission();
    CAdmission(const CAdmission&) = delete;
    CAdmission& operator=(const CAdmission&) = delete;

    // Takes over the first reference to the accepted client and starts its
    // handshake with the steps asked for. A failure (no slot may be given up
    // for it, no driver has room or could be started): the client is
    // dropped.
    HRESULT Admit(CNetSnkConnection* pConnection, BOOL bEncrypt, BOOL bLogon);
    // Ends every handshake in progress and waits for the drivers.
    void EndAll();
    // Driver threads running now.
    size_t DriverCount();

private:
    class CHandshake;
    class CDriver;
    // What is known of one peer address. Its handshakes point at it, so it
    // stays while it holds a slot.
    struct Address {
        // Connections opened lately, decayed to tLast.
        double score = 0.0;
        DWORD tLast = 0;
        // The score decayed to tNow, halving every kRecentHalfLifeMs.
        double ScoreAt(DWORD tNow) const { return score * std::exp2(-(double)(tNow - tLast) / kRecentHalfLifeMs); }
        // Slots its handshakes hold now (not ended).
        size_t slots = 0;
        // The score at the eviction numbered stamp.
        double scoreNow = 0.0;
        ULONG stamp = 0;
    };

    // The driver's end of a handshake: under the lock, out of every list
    // (and, when it succeeded and was not ended meanwhile, claimed for the
    // list); then, outside it, the client added to the sink's list or
    // dropped.
    void Finish(CHandshake* pHandshake, HRESULT hr);
    // Ends the handshake whose slot a new client takes; FALSE when none may
    // be given up for a client that has sent nothing.
    BOOL EvictLocked(DWORD tNow) VORN_REQUIRES(m_cs);
    // Cancels the handshake, aborts its transport and wakes its driver.
    void EndLocked(CHandshake* pHandshake) VORN_REQUIRES(m_cs);
    // A driver with room for one more handshake, started when needed; NULL
    // when every driver is full and no more may start.
    CDriver* DriverWithRoomLocked() VORN_REQUIRES(m_cs);
    // One more connection counted for the address; its entry.
    Address* CountConnectionLocked(const std::u16string& address, DWORD tNow) VORN_REQUIRES(m_cs);
    // The handshake's slot no longer held (it ended or finished).
    void LeaveSlotLocked(CHandshake* pHandshake) VORN_REQUIRES(m_cs);

    CNetSnk* const m_pSink;
    // Guards the handshake and driver lists, each handshake's ended flag and
    // address, and the address table. Before the transports' own locks (an eviction aborts a
    // transport under it); a driver adds its client to the sink's list (the
    // list lock) only after it has left this lock.
    CCritSec m_cs;
    // Every handshake not yet let go by its driver, oldest first.
    std::vector<CHandshake*> m_handshakes VORN_GUARDED_BY(m_cs);
    std::vector<CDriver*> m_drivers VORN_GUARDED_BY(m_cs);
    std::unordered_map<std::u16string, Address> m_addresses VORN_GUARDED_BY(m_cs);
    // Handshakes that hold a slot (not ended).
    size_t m_cLive VORN_GUARDED_BY(m_cs) = 0;
    ULONG m_evictionStamp VORN_GUARDED_BY(m_cs) = 0;
};
