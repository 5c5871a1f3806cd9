// CAdmission: the handshakes (encryption offer, logon) of the clients the
// sink's accept worker has taken in, each on a thread of its own, so that a
// silent, slow or hostile client costs only its own slot and never holds up
// the admission of the others. A client whose handshake succeeds is added to
// the sink's list by its thread; any other is dropped without a word.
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
// its read returns at once and the client sees the close, rather than at its
// thread's next read slice. Admit never waits on handshake threads: while
// kMaxThreads of them are still alive (ended ones on their way out), the
// newcomer is dropped at once, and the accept worker goes back to the listen
// queue; it joins only threads that have ended.
//
// Lives on the accept worker's stack for one run of its loop; Admit and
// EndAll are the accept worker's. EndAll (and the destructor) ends every
// handshake and waits for its thread, so that no client is added to the list
// after it returns.
#pragma once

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
    static constexpr size_t kMaxThreads = 2 * kMaxHandshakes;
    static constexpr DWORD kRecentHalfLifeMs = 2000;
    // Addresses whose recent score is kept; beyond it the faded ones go.
    static constexpr size_t kMaxTrackedAddresses = 4096;

    explicit CAdmission(CNetSnk* pSink);
    ~CAdmission();
    CAdmission(const CAdmission&) = delete;
    CAdmission& operator=(const CAdmission&) = delete;

    // Takes over the first reference to the accepted client and starts its
    // handshake with the steps asked for. A failure (no thread could be
    // started, no slot may be given up for it, or too many ended threads
    // are still on their way out): the client is dropped.
    HRESULT Admit(CNetSnkConnection* pConnection, BOOL bEncrypt, BOOL bLogon);
    // Ends every handshake in progress and waits for their threads.
    void EndAll();

private:
    class CHandshake;
    struct Entry {
        CHandshake* pHandshake;
        std::u16string address;
        // The accepted transport's abort, with a reference; NULL when the
        // transport has none (the handshake then ends at its next slice).
        IQVNetAbort* pAbort;
        bool bCancelled;
        // The handshake succeeded and its thread adds the client: no longer
        // anyone's to end.
        bool bClaimed;
        bool bFinished;
    };
    struct Recent {
        double score;
        DWORD tLast;
    };

    // The thread's word before it adds its client: FALSE when its slot was
    // given up meanwhile (the client is dropped instead).
    BOOL Claim(CHandshake* pHandshake);
    // The thread's last word: its handshake may be joined and deleted.
    void Finished(CHandshake* pHandshake);
    // Joins and deletes the handshakes whose threads have ended.
    void Reap();
    // Ends the handshake whose slot a new client takes; FALSE when none may
    // be given up for a client that has sent nothing.
    BOOL EvictLocked(DWORD tNow) VORN_REQUIRES(m_cs);
    // Cancels the entry's handshake and aborts its transport.
    static void EndLocked(Entry* pEntry);
    // The address's recent score at tNow, and one more connection counted.
    double RecentScoreLocked(const std::u16string& address, DWORD tNow) VORN_REQUIRES(m_cs);
    void CountConnectionLocked(const std::u16string& address, DWORD tNow) VORN_REQUIRES(m_cs);

    CNetSnk* const m_pSink;
    // Guards m_entries and m_recent. Before the transports' own locks (an
    // eviction aborts a transport under it); a handshake's thread adds its
    // client to the sink's list (the list lock) only after it has left this
    // lock.
    CCritSec m_cs;
    // Oldest first.
    std::vector<Entry> m_entries VORN_GUARDED_BY(m_cs);
    std::unordered_map<std::u16string, Recent> m_recent VORN_GUARDED_BY(m_cs);
};
