// CCryptConnection: an IQVNetConnection on top of another one that applies
// the RC4 packet layer (rc4packet.h) to everything passing through. Send
// collects bytes into whole packets and passes each on, transformed, in one
// inner Send; Recv takes whole packets from the inner connection, drops the
// unmarked ones and hands out plain packets.
//
// Recv serves only the client's handshake, whose packets are small: it
// holds to the handshake's payload bound, so a header that announces more
// is treated as damaged instead of being waited for, and gives the peer up
// (ERROR_INVALID_DATA) once it has taken in kcbHandshakeMaxUnheard bytes
// without a plain packet to hand out.
//
// No lock of its own: Send is called by one thread at a time (the handshake
// on the client's admission thread, then the fan-out under the sink's list
// lock), Recv only by the handshake. The forwarded operations rely on the
// inner connection's own locking.
#pragma once

#include "filtercommon/netparse.h"
#include "interfaces/qvnetcon.h"

// The handshake's packets are a few dozen bytes; a longer user name than this
// bound allows is not one any user table holds.
inline constexpr DWORD kcbHandshakeMaxPayload = 4096;
// What a handshake reader takes in without finding a packet it can use
// before it gives the client up: two of the largest packets it accepts.
inline constexpr ULONG kcbHandshakeMaxUnheard = 2 * (NetPacketHeaderSize + kcbHandshakeMaxPayload + NetPacketCrcSize);

class CCryptConnection final : public IQVNetConnection {
public:
    // Takes its own reference to pInner; the new object has one reference.
    CCryptConnection(IQVNetConnection* pInner, const BYTE writeKey[16], const BYTE readKey[16]);
    CCryptConnection(const CCryptConnection&) = delete;
    CCryptConnection& operator=(const CCryptConnection&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP Send(BYTE* pb, ULONG cb, ULONG* pcbSent, ULONG nTimeout, LONGLONG tStart, LONGLONG tStop) override;
    STDMETHODIMP Recv(BYTE* pb, ULONG cb, ULONG* pcbReceived, ULONG nTimeout) override;
    STDMETHODIMP Disconnect() override { return m_pInner->Disconnect(); }
    STDMETHODIMP IsConnected() override { return m_pInner->IsConnected(); }
    STDMETHODIMP GetPeerName(LPWSTR* ppszPeer) override { return m_pInner->GetPeerName(ppszPeer); }
    STDMETHODIMP CancelBlockingCall() override { return m_pInner->CancelBlockingCall(); }
    STDMETHODIMP GetQueuedDuration(double* p) override { return m_pInner->GetQueuedDuration(p); }
    STDMETHODIMP FlushBuffers() override { return m_pInner->FlushBuffers(); }

private:
    ~CCryptConnection();
    HRESULT SendPackets();
    // S_OK: a current packet stands ready. S_FALSE: the inner connection
    // reported the end of its data (or was disconnected).
    HRESULT ReadPacket(ULONG nTimeout);

    CNetParse m_ReadBuffer;
    // Bytes taken from the inner connection since the last packet handed
    // out (or since construction).
    ULONG m_cbUnheard;
    BYTE m_abReadKey[16];
    BYTE* m_pbCurrent;
    ULONG m_cbCurrent;
    CNetParse m_WriteBuffer;
    BYTE m_abWriteKey[16];
    ULONG m_cbPending;
    LONGLONG m_tPendingStart;
    LONGLONG m_tPendingStop;
    ULONG m_nPendingTimeout;
    IQVNetConnection* m_pInner;
    volatile LONG m_lRef;
};
