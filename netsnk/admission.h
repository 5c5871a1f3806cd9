// CAdmission: the handshakes (encryption offer, logon) of the clients the
// sink's accept worker has taken in, each on a thread of its own, so that a
// silent, slow or hostile client costs only its own slot and never holds up
// the admission of the others. A client whose handshake succeeds is added to
// the sink's list by its thread; any other is dropped without a word.
//
// At most kMaxHandshakes run at once. A client accepted while all of them
// are taken gets the slot of an older one: the oldest handshake of the peer
// address holding the most slots is ended and its client dropped, so a host
// that opens sockets by the hundred pushes out its own first. An ended
// handshake leaves within one read slice; until then its thread still
// counts, and Admit waits (bounded) only while kMaxThreads threads are alive.
//
// Lives on the accept worker's stack for one run of its loop; Admit and
// EndAll are the accept worker's. EndAll (and the destructor) ends every
// handshake and waits for its thread, so that no client is added to the list
// after it returns.
#pragma once

#include <string>
#include <vector>

#include "filtercommon/camthread.h"
#include "netsnk/netsnkconnection.h"
#include "streams.h"

class CNetSnk;

class CAdmission {
public:
    static constexpr size_t kMaxHandshakes = 64;
    static constexpr size_t kMaxThreads = 2 * kMaxHandshakes;

    explicit CAdmission(CNetSnk* pSink);
    ~CAdmission();
    CAdmission(const CAdmission&) = delete;
    CAdmission& operator=(const CAdmission&) = delete;

    // Takes over the first reference to the accepted client and starts its
    // handshake with the steps asked for. A failure (no thread could be
    // started, or none ended in time to make room): the client is dropped.
    HRESULT Admit(CNetSnkConnection* pConnection, BOOL bEncrypt, BOOL bLogon);
    // Ends every handshake in progress and waits for their threads.
    void EndAll();

private:
    class CHandshake;
    struct Entry {
        CHandshake* pHandshake;
        std::u16string address;
        bool bCancelled;
        bool bFinished;
    };

    // The thread's last word: its handshake may be joined and deleted.
    void Finished(CHandshake* pHandshake);
    // Joins and deletes the finished handshakes.
    void Reap();
    // Ends the handshake whose slot a new client takes.
    void EvictLocked() VORN_REQUIRES(m_cs);
    size_t ThreadCount();

    CNetSnk* const m_pSink;
    // Guards m_entries. A leaf: a handshake's thread adds its client to the
    // sink's list (the list lock) only after it has left this lock.
    CCritSec m_cs;
    // Oldest first.
    std::vector<Entry> m_entries VORN_GUARDED_BY(m_cs);
    // Auto-reset; set by each handshake thread as it finishes.
    HANDLE m_hFinished;
};
