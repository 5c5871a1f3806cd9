/*
 * Wraps an inner connection so that every packet crossing it carries the RC4 layer under the
 * matching key: Send copies bytes into a write buffer and SendPackets transforms and forwards each
 * whole packet, sharing the caller's time window among them by size. Recv pulls inner bytes
 * through ReadPacket, which keeps a current packet whose payload Recv then copies out, removing it
 * when used up. The key copies live only as long as the object and are wiped on destruction.
 */
#include "netsnk/cryptconnection.h"

#include <cstring>

#include "kernel.h"
#include "filtercommon/rc4packet.h"
#include "wincrypt.h"

namespace {
// Bytes asked of the inner connection per read; ReadPacket reserves exactly this much tail, and
// the count taken in is clamped to it.
constexpr LONG kReadSize = 1024;
const HRESULT kNoPackets = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
}  // namespace

// The read buffer is sized by the handshake payload bound.
CCryptConnection::CCryptConnection(IQVNetConnection* pInner, const BYTE writeKey[16], const BYTE readKey[16])
    : m_ReadBuffer(kcbHandshakeMaxPayload),
      m_cbUnheard(0),
      m_pbCurrent(NULL),
      m_cbCurrent(0),
      m_cbPending(0),
      m_tPendingStart(0),
      m_tPendingStop(0),
      m_nPendingTimeout(0),
      m_pInner(pInner),
      m_lRef(1) {
    m_pInner->AddRef();
    std::memcpy(m_abWriteKey, writeKey, sizeof m_abWriteKey);
    std::memcpy(m_abReadKey, readKey, sizeof m_abReadKey);
}

CCryptConnection::~CCryptConnection() {
    m_pInner->Release();
    SecureZeroMemory(m_abWriteKey, sizeof m_abWriteKey);
    SecureZeroMemory(m_abReadKey, sizeof m_abReadKey);
}

STDMETHODIMP CCryptConnection::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == NULL) return E_POINTER;
    *ppv = NULL;
    if (riid == IID_IUnknown || riid == IID_IQVNetConnection1) {
        *ppv = static_cast<IQVNetConnection1*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CCryptConnection::AddRef() { return (ULONG)InterlockedIncrement(&m_lRef); }

STDMETHODIMP_(ULONG) CCryptConnection::Release() {
    const LONG l = InterlockedDecrement(&m_lRef);
    if (l == 0) delete this;
    return (ULONG)l;
}

STDMETHODIMP CCryptConnection::Send(BYTE* pb, ULONG cb, ULONG* pcbSent, ULONG nTimeout, LONGLONG tStart,
                                    LONGLONG tStop) {
    if (pcbSent != NULL) *pcbSent = 0;
    // ReserveTail and m_cbUsed take a LONG, so a larger count cannot be buffered.
    if (cb > 0x7fffffffUL) return E_OUTOFMEMORY;
    BYTE* pbTail = m_WriteBuffer.ReserveTail((LONG)cb);
    if (pbTail == NULL && cb > 0) return E_OUTOFMEMORY;
    // An empty buffer starts a new timing window; bytes still waiting keep their start and the
    // longest time-out asked for.
    if (m_WriteBuffer.m_cbUsed == 0) {
        m_tPendingStart = tStart;
        m_nPendingTimeout = nTimeout;
    } else if (nTimeout > m_nPendingTimeout) {
        m_nPendingTimeout = nTimeout;
    }
    m_cbPending += cb;
    m_tPendingStop = tStop;
    if (cb > 0) {
        std::memcpy(pbTail, pb, cb);
        m_WriteBuffer.m_cbUsed += (LONG)cb;
    }
    const HRESULT hr = SendPackets();
    // The whole count is reported as taken even when forwarding fails, since the bytes are already
    // buffered.
    if (pcbSent != NULL) *pcbSent = cb;
    return hr;
}

HRESULT CCryptConnection::SendPackets() {
    for (;;) {
        const LONG cbBefore = m_WriteBuffer.m_cbUsed;
        const int found = m_WriteBuffer.FindPacket();
        const ULONG dropped = (ULONG)(cbBefore - m_WriteBuffer.m_cbUsed);
        // Bytes FindPacket skipped move the window's start by their share. Example: 100 bytes
        // pending over 0..1000, 10 dropped: start becomes 100, 90 pending.
        if (m_cbPending != 0 && dropped > 0) {
            m_tPendingStart += (m_tPendingStop - m_tPendingStart) * (LONGLONG)dropped / (LONGLONG)m_cbPending;
            m_cbPending = dropped < m_cbPending ? m_cbPending - dropped : 0;
        }
        // No whole packet yet: the tail waits for the next Send.
        if (found != 0) return S_OK;
        BYTE* pbPacket = m_WriteBuffer.m_pData;
        // Transforms the packet in place within the write buffer before it goes out.
        ApplyRC4PacketLayer(pbPacket, m_abWriteKey);
        const ULONG size = (ULONG)NetPacketSize(NetPacketReadLE32(pbPacket + PacketHeaderPayloadLengthOffset));
        // The packet's share of what is left of the window. Example: 90 pending over 100..1000 and
        // a 30-byte packet: it is sent for 100..400.
        const LONGLONG part =
            m_cbPending != 0 ? (m_tPendingStop - m_tPendingStart) * (LONGLONG)size / (LONGLONG)m_cbPending : 0;
        const HRESULT hr =
            m_pInner->Send(pbPacket, size, NULL, m_nPendingTimeout, m_tPendingStart, m_tPendingStart + part);
        if (FAILED(hr)) return hr;
        m_cbPending = size < m_cbPending ? m_cbPending - size : 0;
        m_tPendingStart += part;
        m_WriteBuffer.RemovePacket();
        // S_FALSE: the inner connection had no queue to take the packet (its
        // socket is closing). The caller must hear it, or a dead client would
        // stay listed as one that takes everything at once.
        if (hr == S_FALSE) return S_FALSE;
    }
}

STDMETHODIMP CCryptConnection::Recv(BYTE* pb, ULONG cb, ULONG* pcbReceived, ULONG nTimeout) {
    if (pcbReceived == NULL) return E_POINTER;
    ULONG done = 0;
    HRESULT hr = S_OK;
    bool first = true;
    while (done < cb) {
        if (m_pbCurrent == NULL) {
            // Only the first read may wait; later ones take only what the inner connection yields
            // at once.
            hr = ReadPacket(first ? nTimeout : 0);
            first = false;
            if (hr != S_OK) break;
            continue;
        }
        const ULONG take = m_cbCurrent < cb - done ? m_cbCurrent : cb - done;
        std::memcpy(pb + done, m_pbCurrent, take);
        done += take;
        m_pbCurrent += take;
        m_cbCurrent -= take;
        // A used-up packet leaves the buffer so the next FindPacket starts past it.
        if (m_cbCurrent == 0) {
            m_ReadBuffer.RemovePacket();
            m_pbCurrent = NULL;
        }
    }
    *pcbReceived = done;
    // The end of the inner connection's data reads as S_OK with what there
    // was (0 bytes at the end), as the inner connection reports it.
    if (hr == S_FALSE) return S_OK;
    // A time-out after some bytes yields those bytes as a success.
    if (hr == QVNET_E_TIMEDOUT && done > 0) return S_OK;
    return hr;
}

HRESULT CCryptConnection::ReadPacket(ULONG nTimeout) {
    const DWORD t0 = GetTickCount();
    bool read = false;
    for (;;) {
        while (m_ReadBuffer.FindPacket() == 0) {
            BYTE* pbPacket = m_ReadBuffer.m_pData;
            // Packets without the RC4 flag are thrown away unread.
            if ((pbPacket[PacketHeaderTypeOffset] & RC4PayloadFlag) == 0) {
                m_ReadBuffer.RemovePacket();
                continue;
            }
            RemoveRC4PacketLayer(pbPacket, m_abReadKey);
            // Reading restarts the unheard count only when a packet is handed out, so discarded
            // packets still count against the bound.
            m_cbUnheard = 0;
            m_pbCurrent = pbPacket;
            m_cbCurrent = (ULONG)NetPacketSize(NetPacketReadLE32(pbPacket + PacketHeaderPayloadLengthOffset));
            return S_OK;
        }
        if (m_cbUnheard > kcbHandshakeMaxUnheard) return kNoPackets;
        const DWORD elapsed = GetTickCount() - t0;
        // The time-out is checked only after one inner read, so a zero time-out still takes one
        // read.
        if (read && elapsed >= nTimeout) return QVNET_E_TIMEDOUT;
        BYTE* pbTail = m_ReadBuffer.ReserveTail(kReadSize);
        if (pbTail == NULL) return E_OUTOFMEMORY;
        // What is left of nTimeout, zero once it has passed.
        const ULONG wait = nTimeout - (elapsed < nTimeout ? elapsed : nTimeout);
        ULONG received = 0;
        const HRESULT hr = m_pInner->Recv(pbTail, kReadSize, &received, wait);
        read = true;
        if (hr == S_FALSE) return S_FALSE;
        if (FAILED(hr) && hr != QVNET_E_TIMEDOUT) return hr;
        if (SUCCEEDED(hr) && received == 0 && wait > 0 && wait < 0x80000000UL) {
            // A waiting read that returns nothing: the peer has closed. Going
            // round again would spin until the time-out.
            return S_FALSE;
        }
        if (received > (ULONG)kReadSize) received = kReadSize;
        m_ReadBuffer.m_cbUsed += (LONG)received;
        m_cbUnheard += received;
    }
}
