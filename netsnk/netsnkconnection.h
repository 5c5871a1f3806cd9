// CNetSnkConnection: one client of the network sink. The accept worker
// creates it for each accepted socket and, once admitted, adds it to the
// sink's list (or its admission thread does, after the handshake; see
// admission.h); the streaming thread's fan-out hands it every input sample
// (Deliver), rebased to the client's own time line, and the transport's
// queue copies the bytes for the client's socket thread.
//
// Lifetime: the list holds the reference the accept worker (or admission
// thread) hands over when it adds the connection; Close drops it. The object leaves the list in its
// destructor, so a closed connection that an application still holds stays
// listed, without a transport, until the application releases it. When the
// sink goes first, its destructor detaches every listed connection: the
// members that need the sink or the transport then fail with E_UNEXPECTED,
// while ID, Address and Username still answer from the object's own copies.
//
// Locks: the fan-out delivers outside the sink's list lock (it walks a copy
// of the list holding a reference to each connection), so that adding or
// closing a client never waits for a pass over all of them. Deliver uses
// m_pConnection under m_csTransport; GetQueuedDuration reads it under the
// list lock held shared. Close clears it holding both (the list lock
// exclusively, which Close takes itself, then m_csTransport), so an
// application's Close waits for a delivery to this client in progress, and
// for nothing else. Order: the list lock, m_csTransport, then every lock
// inside the transport.
#pragma once

#include <atomic>

#include "filtercommon/filterdispatch.h"
#include "filtercommon/netparse.h"
#include "interfaces/qvnetcon.h"
#include "interfaces/qvnetsnkconnection.h"
#include "streams.h"

class CNetSnk;

// What bounds one client's whole handshake: a single deadline from the
// moment it was accepted, and a flag that ends it early (the sink stops, or
// gives the client's slot to a newer one). The flag is set by the accept
// worker and read by the handshake's thread between reads. The handshake's
// thread says, the other way, when the client has answered the encryption
// offer, which the accept worker weighs before it gives up a slot.
class CHandshakeLimit {
public:
    static constexpr DWORD kLimitMs = 15000;

    CHandshakeLimit() : m_tStart(GetTickCount()) {}
    void Cancel() { m_bCancelled.store(true, std::memory_order_relaxed); }
    bool Cancelled() const { return m_bCancelled.load(std::memory_order_relaxed); }
    void SetAnswered() { m_bAnswered.store(true, std::memory_order_relaxed); }
    bool Answered() const { return m_bAnswered.load(std::memory_order_relaxed); }
    // Milliseconds left of the deadline; 0 once it has passed.
    DWORD Remaining() const {
        const DWORD elapsed = GetTickCount() - m_tStart;
        return elapsed < kLimitMs ? kLimitMs - elapsed : 0;
    }

private:
    const DWORD m_tStart;
    std::atomic<bool> m_bCancelled{false};
    std::atomic<bool> m_bAnswered{false};
};

class CNetSnkConnection : public CUnknown,
                          public CFilterDispatchImpl<IQVNetSnkConnection, &IID_IQVNetSnkConnection>,
                          public CNetParse {
public:
    // Starts with no reference: the creator takes the first. Asks the
    // transport for its peer address.
    CNetSnkConnection(IQVNetConnection* pConnection, LONG lID);
    ~CNetSnkConnection() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IQVNetSnkConnection
    STDMETHODIMP get_PrevConnection(IQVNetSnkConnection** pVal) override;
    STDMETHODIMP get_NextConnection(IQVNetSnkConnection** pVal) override;
    STDMETHODIMP get_ID(LONG* pVal) override;
    STDMETHODIMP get_Username(BSTR* pVal) override;
    STDMETHODIMP get_Address(BSTR* pVal) override;
    STDMETHODIMP get_Enabled(VARIANT_BOOL* pVal) override;
    STDMETHODIMP put_Enabled(VARIANT_BOOL newVal) override;
    STDMETHODIMP get_Connected(VARIANT_BOOL* pVal) override;
    STDMETHODIMP Close() override;

    // One input sample to this client. S_OK when queued (or not sent because
    // the connection is disabled); an error when the client is gone, the
    // transport refused the bytes or had nothing to queue them in.
    HRESULT Deliver(IMediaSample* pSample);
    // One framed packet whose payload is pb1 followed by pb2 (the handshake's
    // packets).
    HRESULT WritePacket(BYTE type, const BYTE* pb1, ULONG cb1, const BYTE* pb2, ULONG cb2);
    HRESULT SendBytes(const BYTE* pb, ULONG cb);
    HRESULT GetQueuedDuration(double* p);

    // The handshake, run before a client is admitted: the encryption offer
    // (RC4; a valid answer puts a CCryptConnection in place of the
    // transport), then the logon (a challenge, and the client's proof
    // checked against the sink's user table; the name tried stays in
    // Username). BeginHandshake sends the first packet of the steps asked
    // for; ContinueHandshake takes in what the client has sent, checks it and
    // sends the next step's packet, as far as the bytes go: S_OK when every
    // step is done, S_FALSE when it awaits more bytes, a failure when the
    // client is to be dropped. Its reads wait at most nWaitMs for bytes (0:
    // a poll, which takes only what is there and cannot see a close; the
    // caller learns that from the transport's receive events). The limit's
    // deadline and cancellation end it at its next read; a client that sends
    // a few KiB without the awaited packet is given up as soon as they have
    // come.
    HRESULT BeginHandshake(BOOL bEncrypt, BOOL bLogon);
    HRESULT ContinueHandshake(CNetSnk* pSink, CHandshakeLimit* pLimit, ULONG nWaitMs);
    // Whether the client has answered the encryption offer validly.
    BOOL HasAnsweredOffer() const { return m_bAnsweredOffer; }
    // Each step on its own, waiting for the client on the calling thread in
    // read slices of kHandshakeSliceMs: the limit's cancellation ends them
    // within one slice, at once when the canceller also aborts the transport.
    HRESULT NegotiateEncryption(CHandshakeLimit* pLimit);
    HRESULT Logon(CNetSnk* pSink, CHandshakeLimit* pLimit);

    // The longest a handshake read waits before it looks at its limit's
    // cancellation again.
    static constexpr ULONG kHandshakeSliceMs = 100;

    // Links into (a NULL sink: only out of) a sink's list, and out of it.
    void Add(CNetSnk* pSink);
    void Remove();
    // The sink's destructor: out of the list for good.
    void Detach();

    // Newer and older neighbours with a reference, read under the shared
    // list lock; NULL when not listed or at the end.
    CNetSnkConnection* GetNextConnection();
    CNetSnkConnection* GetPrevConnection();

    IQVNetSnkConnection* Interface() { return static_cast<IQVNetSnkConnection*>(this); }
    LONG ID() const { return m_lID; }
    // The peer address held since construction; NULL when unknown.
    BSTR AddressText() const { return m_bstrAddress; }
    // The transport without a reference. Before the handshake runs it is the
    // accepted socket's own; the handshake may put its encrypting layer in
    // its place.
    IQVNetConnection* Transport() const { return m_pConnection; }

private:
    friend class CNetSnk;

    enum class HandshakeStep : BYTE { None, AwaitAnswer, AwaitResponse };
    // Each sends a step's packet with a fresh nonce, kept for the check.
    HRESULT SendOffer();
    HRESULT SendChallenge();
    // Check the client's packet at the front of the receive buffer and
    // remove it.
    HRESULT TakeAnswer();
    HRESULT TakeResponse(CNetSnk* pSink);
    // ContinueHandshake until it is no longer waiting.
    HRESULT RunHandshake(CNetSnk* pSink, CHandshakeLimit* pLimit);
    // Takes the transport away, disconnects it and drops the list's
    // reference (which may destroy this object); nothing when closed.
    void CloseTransport();

    const LONG m_lID;
    BSTR m_bstrUsername;
    BSTR m_bstrAddress;
    // A plain word written by automation and read by Deliver.
    volatile BOOL m_bEnabled;
    // List links and the owning sink, under the sink's list lock.
    CNetSnkConnection* m_pPrev;
    CNetSnkConnection* m_pNext;
    CNetSnk* m_pSink;
    // Set for good by the sink's destructor.
    volatile BOOL m_bDetached;
    BYTE m_bySequence;
    // The client's time line, used only by the thread that sends to it (its
    // admission thread before admission, after it whichever thread of the
    // fan-out pass takes this client: passes follow one another, and
    // Deliver holds m_csTransport).
    LONGLONG m_tLastStop;
    BOOL m_bHaveOffset;
    LONGLONG m_tOffset;
    // The handshake's state, used only by the thread that runs it.
    HandshakeStep m_step;
    BOOL m_bLogonNext;
    BOOL m_bAnsweredOffer;
    // The nonce of the step awaited: the offer's or the challenge's.
    BYTE m_abNonce[16];
    // What the step awaited has taken in without finding its packet.
    ULONG m_cbUnheard;
    // Held by Deliver for its whole use of the transport and by Close while
    // it takes the transport away: the transport is never released under a
    // Send. After the list lock, before the transport's locks.
    CCritSec m_csTransport;
    // See the class comment for its locks. The handshake replaces it before
    // the connection is listed, when no other thread can see it.
    IQVNetConnection* volatile m_pConnection;
};
