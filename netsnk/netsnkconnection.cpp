/*
 * Serves one client of the network sink. It links itself into the sink's doubly linked connection
 * list and answers the automation properties. It sends each media sample over its transport,
 * rebased to the client's own time line, and runs the handshake that comes before admission. The
 * handshake sends an encryption offer and/or a logon challenge built on fresh nonces, gathers the
 * client's bytes through the parse base (ReserveTail, FindPacket, RemovePacket) and checks the
 * client's MD5 proofs; a valid answer puts a CCryptConnection in place of the transport. Deliver
 * and CloseTransport both use m_pConnection under m_csTransport, and list links change only under
 * the sink's list lock, each change bumping the sink's version counter.
 */
#include "netsnk/netsnkconnection.h"

#include <cstring>
#include <new>

#include "filtercommon/codenames.h"
#include "platform/atl/comptr.h"
#include "netsnk/cryptconnection.h"
#include "filtercommon/framepacket.h"
#include "filtercommon/handshakedigest.h"
#include "kernel.h"
#include "filtercommon/md5encode.h"
#include "interfaces/netsnkhandshake.h"
#include "objbase.h"
#include "vfwmsgs.h"
#include "wincrypt.h"
#include "netsnk/netsnk.h"
#include "filtercommon/packetcrc.h"
#include "filtercommon/trace.h"
#include "winsock2.h"

namespace {

// Returned whenever the client has no transport, is no longer connected, or its transport had no
// queue for the bytes.
const HRESULT kNotConnected = HRESULT_FROM_WIN32(WSAENOTCONN);
// The time-out passed to every Send, for samples and handshake packets alike.
const ULONG kSendTimeoutMs = 15000;
// A packet up to this size is framed in one buffer and sent at once.
constexpr size_t kcbOneSendPacket = 256;

// A counted copy of a BSTR for a caller; NULL stays NULL.
HRESULT CopyBstr(BSTR bstr, BSTR* pVal) {
    *pVal = NULL;
    // A NULL source gives a NULL result with S_OK, so an unknown name or address is not an error.
    if (bstr == NULL) return S_OK;
    *pVal = SysAllocStringLen(bstr, SysStringLen(bstr));
    // The copy follows the stored length, so embedded zero characters survive.
    return *pVal == NULL ? E_OUTOFMEMORY : S_OK;
}

}  // namespace

CNetSnkConnection::CNetSnkConnection(IQVNetConnection* pConnection, LONG lID)
    : CUnknown(NAME("CNetSnkConnection"), NULL),
      m_lID(lID),
      m_bstrUsername(NULL),
      m_bstrAddress(NULL),
      m_bEnabled(TRUE),
      m_pPrev(NULL),
      m_pNext(NULL),
      m_pSink(NULL),
      m_bDetached(FALSE),
      m_bySequence(0),
      m_tLastStop(0),
      m_bHaveOffset(FALSE),
      m_tOffset(0),
      m_step(HandshakeStep::None),
      m_bLogonNext(FALSE),
      m_bAnsweredOffer(FALSE),
      m_abNonce{},
      m_cbUnheard(0),
      m_pConnection(pConnection) {
    // With no transport the object keeps m_pConnection NULL: Deliver then reports kNotConnected
    // and Connected reads false.
    if (pConnection == NULL) return;
    // This reference is given up by CloseTransport, by the destructor, or by TakeAnswer when it
    // swaps in the encrypting layer.
    pConnection->AddRef();
    // The streaming thread feeds every client in turn: a client whose queue
    // is full loses its oldest data at once instead of holding up the
    // others, and is dropped by its own send time-out.
    CComQIPtr<IQVNetQueueWait> pQueueWait(pConnection);
    if (pQueueWait != NULL) pQueueWait->SetQueueWait(0);
    LPWSTR pszPeer = NULL;
    // The peer string belongs to the caller and is freed right after it is copied; a failed lookup
    // leaves Address NULL.
    if (SUCCEEDED(pConnection->GetPeerName(&pszPeer)) && pszPeer != NULL) m_bstrAddress = SysAllocString(pszPeer);
    CoTaskMemFree(pszPeer);
}

CNetSnkConnection::~CNetSnkConnection() {
    // Leaving the list first keeps neighbours and the sink from pointing at freed memory.
    Remove();
    if (m_pConnection != NULL) {
        m_pConnection->Disconnect();
        m_pConnection->Release();
        m_pConnection = NULL;
    }
    SysFreeString(m_bstrUsername);
    SysFreeString(m_bstrAddress);
    SecureZeroMemory(m_abNonce, sizeof m_abNonce);
    Clear();
}

STDMETHODIMP CNetSnkConnection::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // Only IQVNetSnkConnection is added here; every other interface is left to CUnknown.
    if (riid == IID_IQVNetSnkConnection) return GetInterface(static_cast<IQVNetSnkConnection*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// List

void CNetSnkConnection::Add(CNetSnk* pSink) {
    // Unlinks from any earlier sink first, so calling Add twice never links the object into a list
    // twice.
    Remove();
    TracePrint("\nCNetSnkConnection:Add(0x%08X)", (unsigned)(uintptr_t)pSink);
    if (pSink == NULL) return;
    CAutoExclusiveLock lock(&pSink->m_ListLock);
    m_pSink = pSink;
    // The mask keeps the version non-negative: 0x7fffffff plus one becomes 0 instead of going
    // negative.
    pSink->m_lConnectionVersion = (pSink->m_lConnectionVersion + 1) & 0x7fffffff;
    // New connections go at the tail, so the first connection is the oldest and m_pNext points to
    // newer ones.
    if (pSink->m_pLastConnection != NULL) {
        pSink->m_pLastConnection->m_pNext = this;
        m_pPrev = pSink->m_pLastConnection;
    }
    pSink->m_pLastConnection = this;
    if (pSink->m_pFirstConnection == NULL) pSink->m_pFirstConnection = this;
    pSink->m_lConnectionCount++;
}

void CNetSnkConnection::Remove() {
    CNetSnk* pSink = m_pSink;
    if (pSink == NULL) return;
    CAutoExclusiveLock lock(&pSink->m_ListLock);
    pSink->m_lConnectionVersion = (pSink->m_lConnectionVersion + 1) & 0x7fffffff;
    pSink->m_lConnectionCount--;
    // Each neighbour is patched only when it exists, and the sink's ends are moved when this was
    // the first or last, so unlinking works at either end or as the only member.
    if (m_pPrev != NULL) m_pPrev->m_pNext = m_pNext;
    if (m_pNext != NULL) m_pNext->m_pPrev = m_pPrev;
    if (pSink->m_pFirstConnection == this) pSink->m_pFirstConnection = m_pNext;
    if (pSink->m_pLastConnection == this) pSink->m_pLastConnection = m_pPrev;
    m_pPrev = m_pNext = NULL;
    m_pSink = NULL;
}

void CNetSnkConnection::Detach() {
    // Called by the sink's destructor under its exclusive list lock.
    m_bDetached = TRUE;
    Remove();
}

CNetSnkConnection* CNetSnkConnection::GetNextConnection() {
    CNetSnk* pSink = m_pSink;
    if (pSink == NULL) return NULL;
    CAutoSharedLock lock(&pSink->m_ListLock);
    // A lock that could not be taken reads the same as the end of the list.
    if (!lock.IsHeld()) return NULL;
    CNetSnkConnection* p = m_pNext;
    // The reference is taken while the lock is held, so the neighbour cannot be destroyed before
    // the caller gets it; the caller owns that reference.
    if (p != NULL) p->Interface()->AddRef();
    return p;
}

CNetSnkConnection* CNetSnkConnection::GetPrevConnection() {
    CNetSnk* pSink = m_pSink;
    if (pSink == NULL) return NULL;
    CAutoSharedLock lock(&pSink->m_ListLock);
    if (!lock.IsHeld()) return NULL;
    CNetSnkConnection* p = m_pPrev;
    if (p != NULL) p->Interface()->AddRef();
    return p;
}

// ---------------------------------------------------------------------------
// IQVNetSnkConnection

STDMETHODIMP CNetSnkConnection::get_PrevConnection(IQVNetSnkConnection** pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = NULL;
    // Output is already cleared, so a detached object hands back NULL with its error.
    if (m_bDetached) return E_UNEXPECTED;
    CNetSnkConnection* p = GetPrevConnection();
    // The reference GetPrevConnection took passes to the caller.
    if (p != NULL) *pVal = p->Interface();
    return S_OK;
}

STDMETHODIMP CNetSnkConnection::get_NextConnection(IQVNetSnkConnection** pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = NULL;
    if (m_bDetached) return E_UNEXPECTED;
    CNetSnkConnection* p = GetNextConnection();
    if (p != NULL) *pVal = p->Interface();
    return S_OK;
}

STDMETHODIMP CNetSnkConnection::get_ID(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = m_lID;
    return S_OK;
}

STDMETHODIMP CNetSnkConnection::get_Username(BSTR* pVal) {
    CheckPointer(pVal, E_POINTER);
    return CopyBstr(m_bstrUsername, pVal);
}

STDMETHODIMP CNetSnkConnection::get_Address(BSTR* pVal) {
    CheckPointer(pVal, E_POINTER);
    return CopyBstr(m_bstrAddress, pVal);
}

STDMETHODIMP CNetSnkConnection::get_Enabled(VARIANT_BOOL* pVal) {
    CheckPointer(pVal, E_POINTER);
    if (m_bDetached) return E_UNEXPECTED;
    *pVal = m_bEnabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CNetSnkConnection::put_Enabled(VARIANT_BOOL newVal) {
    if (m_bDetached) return E_UNEXPECTED;
    // Any nonzero value counts as enabled, not only VARIANT_TRUE.
    m_bEnabled = newVal != 0 ? TRUE : FALSE;
    return S_OK;
}

STDMETHODIMP CNetSnkConnection::get_Connected(VARIANT_BOOL* pVal) {
    CheckPointer(pVal, E_POINTER);
    if (m_bDetached) return E_UNEXPECTED;
    *pVal = m_pConnection != NULL ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CNetSnkConnection::Close() {
    if (m_bDetached) return E_UNEXPECTED;
    // Exclusive, so that no reader of the list (GetQueuedDuration) is using
    // the transport that this releases; CloseAll already holds the lock
    // exclusively and takes it again. The guard keeps the sink's lock, not
    // this object: the last Release in CloseTransport may destroy this
    // object, whose destructor leaves the list.
    CNetSnk* pSink = m_pSink;
    // An unlisted connection has no list lock to take, so its transport is closed directly.
    if (pSink == NULL) {
        CloseTransport();
        return S_OK;
    }
    CAutoExclusiveLock lock(&pSink->m_ListLock);
    CloseTransport();
    return S_OK;
}

void CNetSnkConnection::CloseTransport() {
    IQVNetConnection* pConnection = NULL;
    {
        // A Deliver in progress ends first; later ones find no transport.
        CAutoLock transport(&m_csTransport);
        // Taking and clearing the pointer under m_csTransport makes a running Deliver finish first
        // and later ones see NULL.
        pConnection = m_pConnection;
        m_pConnection = NULL;
    }
    // A second Close finds no transport and returns here, so the list's reference is dropped only
    // once.
    if (pConnection == NULL) return;
    pConnection->Disconnect();
    pConnection->Release();
    // The reference the list held.
    Interface()->Release();
}

// ---------------------------------------------------------------------------
// Sending

HRESULT CNetSnkConnection::Deliver(IMediaSample* pSample) {
    CAutoLock transport(&m_csTransport);
    IQVNetConnection* pConnection = m_pConnection;
    if (pConnection == NULL || pConnection->IsConnected() != S_OK) return kNotConnected;
    // A disabled client skips the sample yet reports S_OK while connected, so the fan-out keeps it
    // listed.
    if (!m_bEnabled) return pConnection->IsConnected() == S_OK ? S_OK : kNotConnected;

    BYTE* pb = NULL;
    pSample->GetPointer(&pb);
    const LONG cb = pSample->GetActualDataLength();
    LONGLONG tStart = 0, tStop = 0;
    LONGLONG s, e;
    // The first timed sample fixes the offset that maps the stream onto this client's time line.
    // Example: the client joins with m_tLastStop 0 and a first sample of 1000–1400; the offset
    // becomes 1000 and it is sent as 0–400. A later sample that starts before 400 is clamped to
    // start at 400.
    if (pSample->GetMediaTime(&tStart, &tStop) == S_OK) {
        if (!m_bHaveOffset) {
            m_tOffset = tStart - m_tLastStop;
            m_bHaveOffset = TRUE;
        }
        s = tStart - m_tOffset;
        e = tStop - m_tOffset;
        if (s <= m_tLastStop) s = m_tLastStop;
        if (e < s) e = s;
    } else {
        // An untimed sample gets a zero-length span at the last stop time.
        s = e = m_tLastStop;
    }
    ULONG cbSent = 0;
    // A negative data length is sent as zero bytes.
    HRESULT hr = pConnection->Send(pb, cb > 0 ? (ULONG)cb : 0, &cbSent, kSendTimeoutMs, s, e);
    // The time line advances even when Send fails.
    m_tLastStop = e;
    // S_FALSE: the transport had no queue to take the bytes (its socket is
    // closing). Counting that as delivered would keep a dead client listed,
    // reporting nothing queued, which reads as the fastest client there is.
    if (hr == S_FALSE) return kNotConnected;
    // Other success codes are reported as plain S_OK.
    return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT CNetSnkConnection::SendBytes(const BYTE* pb, ULONG cb) {
    IQVNetConnection* pConnection = m_pConnection;
    if (pConnection == NULL) return E_FAIL;
    // The same variable carries the length in and the count sent out. Handshake bytes reuse the
    // last stop time for both ends, so they never move the time line.
    HRESULT hr = pConnection->Send(const_cast<BYTE*>(pb), cb, &cb, kSendTimeoutMs, m_tLastStop, m_tLastStop);
    return hr == S_FALSE ? kNotConnected : hr;
}

HRESULT CNetSnkConnection::WritePacket(BYTE type, const BYTE* pb1, ULONG cb1, const BYTE* pb2, ULONG cb2) {
    // The sum is taken in 64 bits so that two large ULONGs cannot wrap below the limit.
    const ULONGLONG cbPayload = (ULONGLONG)cb1 + cb2;
    if (cbPayload > NetPacketMaxPayload) return E_INVALIDARG;
    BYTE header[NetPacketHeaderSize];
    HRESULT hr = FramePacketHeader(header, type, m_bySequence, (SIZE_T)cbPayload);
    if (FAILED(hr)) return hr;
    // The sequence advances once per framed packet and wraps at 256, being a BYTE.
    m_bySequence++;
    // The CRC chains over both pieces, as if they were one buffer.
    WORD crc = Crc16(pb1, cb1);
    crc = Crc16(pb2, cb2, crc);
    BYTE crcBytes[NetPacketCrcSize];
    FramePayloadCrc(crcBytes, crc);
    // A packet with an empty payload carries no CRC trailer.
    const ULONG cbCrc = cbPayload > 0 ? (ULONG)sizeof crcBytes : 0;
    // The handshake's packets: one send each, so one segment on the wire.
    BYTE packet[kcbOneSendPacket];
    // Packets of header, payload and CRC up to 256 bytes in all go in one Send; a larger one takes
    // up to four sends, stopping at the first failure.
    if (sizeof header + cbPayload + cbCrc <= sizeof packet) {
        ULONG cb = 0;
        std::memcpy(packet, header, sizeof header);
        cb += (ULONG)sizeof header;
        if (cb1 > 0) std::memcpy(packet + cb, pb1, cb1);
        cb += cb1;
        if (cb2 > 0) std::memcpy(packet + cb, pb2, cb2);
        cb += cb2;
        if (cbCrc > 0) std::memcpy(packet + cb, crcBytes, cbCrc);
        cb += cbCrc;
        return SendBytes(packet, cb);
    }
    hr = SendBytes(header, sizeof header);
    if (FAILED(hr)) return hr;
    if (cb1 > 0) {
        hr = SendBytes(pb1, cb1);
        if (FAILED(hr)) return hr;
    }
    if (cb2 > 0) {
        hr = SendBytes(pb2, cb2);
        if (FAILED(hr)) return hr;
    }
    return cbCrc > 0 ? SendBytes(crcBytes, cbCrc) : S_OK;
}

HRESULT CNetSnkConnection::GetQueuedDuration(double* p) {
    // The caller keeps the transport alive; the header's lock order has this read under the shared
    // list lock.
    IQVNetConnection* pConnection = m_pConnection;
    if (pConnection == NULL) return E_FAIL;
    return pConnection->GetQueuedDuration(p);
}

// ---------------------------------------------------------------------------
// Handshake. Nothing here traces a nonce, key, proof or password, and
// nothing is sent to a client whose step fails: the accept loop drops it.

namespace {

// MD5 of up to three pieces.
void Digest(BYTE out[16], const void* p1, size_t cb1, const void* p2, size_t cb2, const void* p3 = NULL,
            size_t cb3 = 0) {
    CMD5Encode md5;
    md5.Update(p1, cb1);
    md5.Update(p2, cb2);
    // The third piece is hashed only when it has a length.
    if (cb3 > 0) md5.Update(p3, cb3);
    md5.Final(out);
}

// MD5(GUID bytes | salt): a fresh nonce.
HRESULT MakeNonce(BYTE out[16], const BYTE salt[16]) {
    GUID guid;
    HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) return hr;
    Digest(out, &guid, sizeof guid, salt, 16);
    // The GUID is wiped once hashed, so only the digest remains.
    SecureZeroMemory(&guid, sizeof guid);
    return S_OK;
}

// Equal without an early exit, so the time taken does not tell how many
// leading bytes of a guessed proof were right.
bool SameDigest(const BYTE* a, const BYTE* b) {
    BYTE diff = 0;
    // OR-ing the XOR of each byte pair leaves zero only when every one of the NetSnkDigestSize
    // bytes matches.
    for (int i = 0; i < NetSnkDigestSize; i++) diff |= (BYTE)(a[i] ^ b[i]);
    return diff == 0;
}

const LONG kHandshakeReadSize = 1024;
const HRESULT kPeerClosed = HRESULT_FROM_WIN32(WSAEDISCON);
const HRESULT kNoHandshake = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

}  // namespace

HRESULT CNetSnkConnection::SendOffer() {
    HRESULT hr = MakeNonce(m_abNonce, NetSnkOfferSalt);
    if (FAILED(hr)) return hr;
    const BYTE mode = NetSnkEncryptionModeRC4;
    // The payload is 17 bytes: the mode byte, then this side's 16-byte nonce, which is kept for
    // TakeAnswer's check.
    m_step = HandshakeStep::AwaitAnswer;
    m_cbUnheard = 0;
    return WritePacket((BYTE)NetPacketType::EncryptionOffer, &mode, 1, m_abNonce, sizeof m_abNonce);
}

HRESULT CNetSnkConnection::SendChallenge() {
    HRESULT hr = MakeNonce(m_abNonce, NetSnkChallengeSalt);
    if (FAILED(hr)) return hr;
    m_step = HandshakeStep::AwaitResponse;
    // Cleared so that once the response is taken no further step follows.
    m_bLogonNext = FALSE;
    m_cbUnheard = 0;
    TracePrint("\nCNetSnkConnection::Logon - WritePacket (Before Send)");
    hr = WritePacket((BYTE)NetPacketType::LogonChallenge, m_abNonce, sizeof m_abNonce, NULL, 0);
    TracePrint("\nCNetSnkConnection::Logon - WritePacket: HRESULT %08X, Size %d", (unsigned)hr, 16);
    return hr;
}

HRESULT CNetSnkConnection::TakeAnswer() {
    // The answer's layout: byte 0 the mode, bytes 1–16 the client's proof, bytes 17–32 the
    // client's nonce. The size is checked before the proof or nonce is read.
    const BYTE* pbPayload = m_pData + NetPacketHeaderSize;
    const DWORD cbPayload = NetPacketReadLE32(m_pData + PacketHeaderPayloadLengthOffset);
    BYTE expected[16];
    const BYTE* pbClientNonce = pbPayload + 17;
    bool ok = cbPayload == NetSnkAnswerPayloadSize && pbPayload[0] == NetSnkEncryptionModeRC4;
    if (ok) {
        // The proof expected is MD5 of this side's nonce, the client's nonce and the answer salt.
        Digest(expected, m_abNonce, 16, pbClientNonce, 16, NetSnkAnswerSalt, 16);
        ok = SameDigest(expected, pbPayload + 1);
    }
    if (!ok) {
        RemovePacket();
        SecureZeroMemory(m_abNonce, sizeof m_abNonce);
        return E_FAIL;
    }
    BYTE writeKey[16], readKey[16];
    // Each direction's key comes from a different nonce and salt: writing from this side's nonce,
    // reading from the client's.
    Digest(writeKey, m_abNonce, 16, NetSnkSendKeySalt, 16);
    Digest(readKey, pbClientNonce, 16, NetSnkReceiveKeySalt, 16);
    SecureZeroMemory(m_abNonce, sizeof m_abNonce);
    IQVNetConnection* pInner = m_pConnection;
    CCryptConnection* pCrypt = new (std::nothrow) CCryptConnection(pInner, writeKey, readKey);
    SecureZeroMemory(writeKey, sizeof writeKey);
    SecureZeroMemory(readKey, sizeof readKey);
    // On this failure the packet stays in the buffer and the plain transport stays in place.
    if (pCrypt == NULL) return E_OUTOFMEMORY;
    m_pConnection = pCrypt;
    // The reference the constructor took on the plain transport is given up; m_pConnection now
    // names the encrypting layer that wraps it.
    pInner->Release();
    RemovePacket();
    m_bAnsweredOffer = TRUE;
    return S_OK;
}

HRESULT CNetSnkConnection::TakeResponse(CNetSnk* pSink) {
    const BYTE* pbPayload = m_pData + NetPacketHeaderSize;
    const DWORD cbPayload = NetPacketReadLE32(m_pData + PacketHeaderPayloadLengthOffset);
    if (cbPayload < NetSnkResponseMinPayloadSize || pSink == NULL) {
        RemovePacket();
        return E_FAIL;
    }
    // Each name character takes two bytes; an odd trailing byte is dropped. Example: 10 bytes past
    // the minimum give a 5-character name.
    const UINT cchName = (cbPayload - NetSnkResponseMinPayloadSize) / 2;
    BSTR bstrName = SysAllocStringLen(NULL, cchName);
    if (bstrName == NULL) {
        RemovePacket();
        return E_OUTOFMEMORY;
    }
    // Characters are read little-endian from byte 32 on; bytes 0–15 are the client's nonce and
    // 16–31 its proof.
    for (UINT i = 0; i < cchName; i++) bstrName[i] = (WCHAR)(pbPayload[32 + 2 * i] | (pbPayload[33 + 2 * i] << 8));
    SysFreeString(m_bstrUsername);
    // The name is kept even when the logon fails, so Username shows the name tried.
    m_bstrUsername = bstrName;

    BSTR bstrPassword = pSink->FindUserPassword(bstrName);
    // An unknown user fails the same way as a wrong proof.
    if (bstrPassword == NULL) {
        RemovePacket();
        return E_FAIL;
    }
    BYTE hu[16], hp[16], expected[16];
    DigestText(hu, bstrName, cchName, NetSnkUserNameSalt);
    DigestText(hp, bstrPassword, SysStringLen(bstrPassword), NetSnkPasswordSalt);
    // The password text is wiped before its string is freed.
    SecureZeroMemory(bstrPassword, SysStringByteLen(bstrPassword));
    SysFreeString(bstrPassword);
    // The proof expected is MD5 of the salted name digest, the salted password digest, the
    // client's nonce and this side's challenge nonce.
    CMD5Encode md5;
    md5.Update(hu, 16);
    md5.Update(hp, 16);
    md5.Update(pbPayload, 16);
    md5.Update(m_abNonce, 16);
    md5.Final(expected);
    SecureZeroMemory(hp, sizeof hp);
    SecureZeroMemory(m_abNonce, sizeof m_abNonce);
    const bool ok = SameDigest(expected, pbPayload + 16);
    SecureZeroMemory(expected, sizeof expected);
    RemovePacket();
    return ok ? S_OK : E_FAIL;
}

HRESULT CNetSnkConnection::BeginHandshake(BOOL bEncrypt, BOOL bLogon) {
    // Bounds what the parser accepts during the handshake.
    SetMaxPayload(kcbHandshakeMaxPayload);
    m_bLogonNext = bLogon;
    // Encryption comes first; the logon flag makes TakeAnswer's success send the challenge.
    if (bEncrypt) return SendOffer();
    if (bLogon) return SendChallenge();
    // With neither step asked for there is nothing to await.
    m_step = HandshakeStep::None;
    return S_OK;
}

HRESULT CNetSnkConnection::ContinueHandshake(CNetSnk* pSink, CHandshakeLimit* pLimit, ULONG nWaitMs) {
    for (;;) {
        // What has come already first: a step's packet may stand behind
        // others, or behind the previous step's.
        while (m_step != HandshakeStep::None && FindPacket() == 0) {
            const BYTE type = m_pData[PacketHeaderTypeOffset];
            if (m_step == HandshakeStep::AwaitAnswer && type == (BYTE)NetPacketType::EncryptionAnswer) {
                HRESULT hr = TakeAnswer();
                if (FAILED(hr)) return hr;
                // Packets left after the answer are checked by the same loop, now against the
                // challenge step.
                m_step = HandshakeStep::None;
                if (m_bLogonNext) {
                    hr = SendChallenge();
                    if (FAILED(hr)) return hr;
                }
            } else if (m_step == HandshakeStep::AwaitResponse && type == (BYTE)NetPacketType::LogonResponse) {
                m_step = HandshakeStep::None;
                // The handshake ends here whatever the response proves; TakeResponse's result
                // decides admission.
                return TakeResponse(pSink);
            } else {
                // Any packet that is not the awaited one is discarded and reading goes on.
                RemovePacket();
            }
        }
        if (m_step == HandshakeStep::None) return S_OK;
        // A client that floods bytes that never make the awaited packet is
        // given up once they pass the bound, instead of being read (and
        // parsed) until the deadline.
        if (m_cbUnheard > kcbHandshakeMaxUnheard) return kNoHandshake;
        // Checked before every read, so cancellation and the deadline take effect between reads.
        if (pLimit->Cancelled()) return E_ABORT;
        const DWORD remaining = pLimit->Remaining();
        if (remaining == 0) return VFW_E_TIMEOUT;
        // Room for one 1024-byte read is made at the end of the receive buffer.
        BYTE* pbTail = ReserveTail(kHandshakeReadSize);
        if (pbTail == NULL) return E_OUTOFMEMORY;
        IQVNetConnection* pConnection = m_pConnection;
        if (pConnection == NULL) return E_FAIL;
        // The wait never passes the deadline. Example: nWaitMs 100 with 40 ms remaining waits 40
        // ms.
        const ULONG wait = nWaitMs < remaining ? nWaitMs : remaining;
        ULONG received = 0;
        HRESULT hr = pConnection->Recv(pbTail, kHandshakeReadSize, &received, wait);
        // A timed-out read is not a failure; it only means nothing came in the wait.
        if (FAILED(hr) && hr != QVNET_E_TIMEDOUT) return hr;
        // S_FALSE: disconnected. A waiting read that returns nothing: the
        // client has closed. Either way no packet can come any more, and
        // reading again would spin until the deadline. A poll that finds
        // nothing: nothing has come yet.
        if (hr == S_FALSE || (hr == S_OK && received == 0 && wait > 0)) return kPeerClosed;
        // S_FALSE tells the caller the handshake is still waiting and to call again.
        if (hr == QVNET_E_TIMEDOUT || received == 0) return S_FALSE;
        // Capped so the buffer never counts more than was reserved.
        if (received > (ULONG)kHandshakeReadSize) received = kHandshakeReadSize;
        // The new bytes join the buffer for the next FindPacket pass, and count toward the flood
        // bound.
        m_cbUsed += (LONG)received;
        m_cbUnheard += received;
    }
}

HRESULT CNetSnkConnection::RunHandshake(CNetSnk* pSink, CHandshakeLimit* pLimit) {
    for (;;) {
        // Each call waits at most one slice, so cancellation is seen within kHandshakeSliceMs; any
        // result but S_FALSE ends the loop.
        const HRESULT hr = ContinueHandshake(pSink, pLimit, kHandshakeSliceMs);
        if (hr != S_FALSE) return hr;
    }
}

HRESULT CNetSnkConnection::NegotiateEncryption(CHandshakeLimit* pLimit) {
    HRESULT hr = BeginHandshake(TRUE, FALSE);
    // No sink is passed, as only the encryption answer is awaited and it needs no user table.
    return FAILED(hr) ? hr : RunHandshake(NULL, pLimit);
}

HRESULT CNetSnkConnection::Logon(CNetSnk* pSink, CHandshakeLimit* pLimit) {
    HRESULT hr = BeginHandshake(FALSE, TRUE);
    // The sink is passed for its user table, which TakeResponse checks the proof against.
    return FAILED(hr) ? hr : RunHandshake(pSink, pLimit);
}
