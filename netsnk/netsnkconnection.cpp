#include "netsnk/netsnkconnection.h"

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

const HRESULT kNotConnected = HRESULT_FROM_WIN32(WSAENOTCONN);
const ULONG kSendTimeoutMs = 15000;

// A counted copy of a BSTR for a caller; NULL stays NULL.
HRESULT CopyBstr(BSTR bstr, BSTR* pVal) {
    *pVal = NULL;
    if (bstr == NULL) return S_OK;
    *pVal = SysAllocStringLen(bstr, SysStringLen(bstr));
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
      m_pConnection(pConnection) {
    if (pConnection == NULL) return;
    pConnection->AddRef();
    // The streaming thread feeds every client in turn: a client whose queue
    // is full loses its oldest data at once instead of holding up the
    // others, and is dropped by its own send time-out.
    CComQIPtr<IQVNetQueueWait> pQueueWait(pConnection);
    if (pQueueWait != NULL) pQueueWait->SetQueueWait(0);
    LPWSTR pszPeer = NULL;
    if (SUCCEEDED(pConnection->GetPeerName(&pszPeer)) && pszPeer != NULL) m_bstrAddress = SysAllocString(pszPeer);
    CoTaskMemFree(pszPeer);
}

CNetSnkConnection::~CNetSnkConnection() {
    Remove();
    if (m_pConnection != NULL) {
        m_pConnection->Disconnect();
        m_pConnection->Release();
        m_pConnection = NULL;
    }
    SysFreeString(m_bstrUsername);
    SysFreeString(m_bstrAddress);
    Clear();
}

STDMETHODIMP CNetSnkConnection::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IQVNetSnkConnection) return GetInterface(static_cast<IQVNetSnkConnection*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// List

void CNetSnkConnection::Add(CNetSnk* pSink) {
    Remove();
    TracePrint("\nCNetSnkConnection:Add(0x%08X)", (unsigned)(uintptr_t)pSink);
    if (pSink == NULL) return;
    CAutoExclusiveLock lock(&pSink->m_ListLock);
    m_pSink = pSink;
    pSink->m_lConnectionVersion = (pSink->m_lConnectionVersion + 1) & 0x7fffffff;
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
    if (!lock.IsHeld()) return NULL;
    CNetSnkConnection* p = m_pNext;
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
    if (m_bDetached) return E_UNEXPECTED;
    CNetSnkConnection* p = GetPrevConnection();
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
        pConnection = m_pConnection;
        m_pConnection = NULL;
    }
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
    if (!m_bEnabled) return pConnection->IsConnected() == S_OK ? S_OK : kNotConnected;

    BYTE* pb = NULL;
    pSample->GetPointer(&pb);
    const LONG cb = pSample->GetActualDataLength();
    LONGLONG tStart = 0, tStop = 0;
    LONGLONG s, e;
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
        s = e = m_tLastStop;
    }
    ULONG cbSent = 0;
    HRESULT hr = pConnection->Send(pb, cb > 0 ? (ULONG)cb : 0, &cbSent, kSendTimeoutMs, s, e);
    m_tLastStop = e;
    // S_FALSE: the transport had no queue to take the bytes (its socket is
    // closing). Counting that as delivered would keep a dead client listed,
    // reporting nothing queued, which reads as the fastest client there is.
    if (hr == S_FALSE) return kNotConnected;
    return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT CNetSnkConnection::SendBytes(const BYTE* pb, ULONG cb) {
    IQVNetConnection* pConnection = m_pConnection;
    if (pConnection == NULL) return E_FAIL;
    HRESULT hr = pConnection->Send(const_cast<BYTE*>(pb), cb, &cb, kSendTimeoutMs, m_tLastStop, m_tLastStop);
    return hr == S_FALSE ? kNotConnected : hr;
}

HRESULT CNetSnkConnection::WritePacket(BYTE type, const BYTE* pb1, ULONG cb1, const BYTE* pb2, ULONG cb2) {
    const ULONGLONG cbPayload = (ULONGLONG)cb1 + cb2;
    if (cbPayload > NetPacketMaxPayload) return E_INVALIDARG;
    BYTE header[NetPacketHeaderSize];
    HRESULT hr = FramePacketHeader(header, type, m_bySequence, (SIZE_T)cbPayload);
    if (FAILED(hr)) return hr;
    m_bySequence++;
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
    if (cbPayload > 0) {
        WORD crc = Crc16(pb1, cb1);
        crc = Crc16(pb2, cb2, crc);
        BYTE crcBytes[NetPacketCrcSize];
        FramePayloadCrc(crcBytes, crc);
        hr = SendBytes(crcBytes, sizeof crcBytes);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CNetSnkConnection::GetQueuedDuration(double* p) {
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
    if (cb3 > 0) md5.Update(p3, cb3);
    md5.Final(out);
}

// MD5(GUID bytes | salt): a fresh nonce.
HRESULT MakeNonce(BYTE out[16], const BYTE salt[16]) {
    GUID guid;
    HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) return hr;
    Digest(out, &guid, sizeof guid, salt, 16);
    SecureZeroMemory(&guid, sizeof guid);
    return S_OK;
}

// Equal without an early exit, so the time taken does not tell how many
// leading bytes of a guessed proof were right.
bool SameDigest(const BYTE* a, const BYTE* b) {
    BYTE diff = 0;
    for (int i = 0; i < NetSnkDigestSize; i++) diff |= (BYTE)(a[i] ^ b[i]);
    return diff == 0;
}

const LONG kHandshakeReadSize = 1024;
const HRESULT kPeerClosed = HRESULT_FROM_WIN32(WSAEDISCON);
const HRESULT kNoHandshake = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

}  // namespace

HRESULT CNetSnkConnection::ReadHandshakePacket(CHandshakeLimit* pLimit, BYTE type) {
    SetMaxPayload(kcbHandshakeMaxPayload);
    // What this step has taken in without finding its packet. A client that
    // floods bytes that never make one is given up once they pass the bound,
    // instead of being read (and parsed) until the deadline.
    ULONG cbUnheard = 0;
    for (;;) {
        if (pLimit->Cancelled()) return E_ABORT;
        const DWORD remaining = pLimit->Remaining();
        if (remaining == 0) return VFW_E_TIMEOUT;
        BYTE* pbTail = ReserveTail(kHandshakeReadSize);
        if (pbTail == NULL) return E_OUTOFMEMORY;
        IQVNetConnection* pConnection = m_pConnection;
        if (pConnection == NULL) return E_FAIL;
        // The transport's wait cannot be cut short from another thread, so it
        // is taken in slices and the cancellation looked at between them.
        const ULONG wait = remaining < kHandshakeSliceMs ? remaining : kHandshakeSliceMs;
        ULONG received = 0;
        HRESULT hr = pConnection->Recv(pbTail, kHandshakeReadSize, &received, wait);
        if (FAILED(hr) && hr != QVNET_E_TIMEDOUT) return hr;
        // S_FALSE: disconnected. A waiting read that returns nothing: the
        // client has closed. Either way no packet can come any more, and
        // reading again would spin until the deadline.
        if (hr == S_FALSE || (hr == S_OK && received == 0)) return kPeerClosed;
        if (SUCCEEDED(hr)) {
            if (received > (ULONG)kHandshakeReadSize) received = kHandshakeReadSize;
            m_cbUsed += (LONG)received;
            cbUnheard += received;
        }
        while (FindPacket() == 0) {
            if (m_pData[PacketHeaderTypeOffset] == type) return S_OK;
            RemovePacket();
        }
        if (cbUnheard > kcbHandshakeMaxUnheard) return kNoHandshake;
    }
}

HRESULT CNetSnkConnection::NegotiateEncryption(CHandshakeLimit* pLimit) {
    BYTE serverNonce[16];
    HRESULT hr = MakeNonce(serverNonce, NetSnkOfferSalt);
    if (FAILED(hr)) return hr;
    const BYTE mode = NetSnkEncryptionModeRC4;
    hr = WritePacket((BYTE)NetPacketType::EncryptionOffer, &mode, 1, serverNonce, sizeof serverNonce);
    if (FAILED(hr)) return hr;
    hr = ReadHandshakePacket(pLimit, (BYTE)NetPacketType::EncryptionAnswer);
    if (FAILED(hr)) return hr;

    const BYTE* pbPayload = m_pData + NetPacketHeaderSize;
    const DWORD cbPayload = NetPacketReadLE32(m_pData + PacketHeaderPayloadLengthOffset);
    BYTE expected[16];
    const BYTE* pbClientNonce = pbPayload + 17;
    bool ok = cbPayload == NetSnkAnswerPayloadSize && pbPayload[0] == NetSnkEncryptionModeRC4;
    if (ok) {
        Digest(expected, serverNonce, 16, pbClientNonce, 16, NetSnkAnswerSalt, 16);
        ok = SameDigest(expected, pbPayload + 1);
    }
    if (!ok) {
        RemovePacket();
        SecureZeroMemory(serverNonce, sizeof serverNonce);
        return E_FAIL;
    }
    BYTE writeKey[16], readKey[16];
    Digest(writeKey, serverNonce, 16, NetSnkSendKeySalt, 16);
    Digest(readKey, pbClientNonce, 16, NetSnkReceiveKeySalt, 16);
    SecureZeroMemory(serverNonce, sizeof serverNonce);
    IQVNetConnection* pInner = m_pConnection;
    CCryptConnection* pCrypt = new (std::nothrow) CCryptConnection(pInner, writeKey, readKey);
    SecureZeroMemory(writeKey, sizeof writeKey);
    SecureZeroMemory(readKey, sizeof readKey);
    if (pCrypt == NULL) return E_OUTOFMEMORY;
    m_pConnection = pCrypt;
    pInner->Release();
    RemovePacket();
    return S_OK;
}

HRESULT CNetSnkConnection::Logon(CNetSnk* pSink, CHandshakeLimit* pLimit) {
    BYTE challenge[16];
    HRESULT hr = MakeNonce(challenge, NetSnkChallengeSalt);
    if (FAILED(hr)) return hr;
    TracePrint("\nCNetSnkConnection::Logon - WritePacket (Before Send)");
    hr = WritePacket((BYTE)NetPacketType::LogonChallenge, challenge, sizeof challenge, NULL, 0);
    if (FAILED(hr)) return hr;
    TracePrint("\nCNetSnkConnection::Logon - WritePacket: HRESULT %08X, Size %d", (unsigned)hr, 16);
    hr = ReadHandshakePacket(pLimit, (BYTE)NetPacketType::LogonResponse);
    if (FAILED(hr)) return hr;

    const BYTE* pbPayload = m_pData + NetPacketHeaderSize;
    const DWORD cbPayload = NetPacketReadLE32(m_pData + PacketHeaderPayloadLengthOffset);
    if (cbPayload < NetSnkResponseMinPayloadSize) {
        RemovePacket();
        return E_FAIL;
    }
    const UINT cchName = (cbPayload - NetSnkResponseMinPayloadSize) / 2;
    BSTR bstrName = SysAllocStringLen(NULL, cchName);
    if (bstrName == NULL) {
        RemovePacket();
        return E_OUTOFMEMORY;
    }
    for (UINT i = 0; i < cchName; i++) bstrName[i] = (WCHAR)(pbPayload[32 + 2 * i] | (pbPayload[33 + 2 * i] << 8));
    SysFreeString(m_bstrUsername);
    m_bstrUsername = bstrName;

    BSTR bstrPassword = pSink->FindUserPassword(bstrName);
    if (bstrPassword == NULL) {
        RemovePacket();
        return E_FAIL;
    }
    BYTE hu[16], hp[16], expected[16];
    DigestText(hu, bstrName, cchName, NetSnkUserNameSalt);
    DigestText(hp, bstrPassword, SysStringLen(bstrPassword), NetSnkPasswordSalt);
    SecureZeroMemory(bstrPassword, SysStringByteLen(bstrPassword));
    SysFreeString(bstrPassword);
    CMD5Encode md5;
    md5.Update(hu, 16);
    md5.Update(hp, 16);
    md5.Update(pbPayload, 16);
    md5.Update(challenge, 16);
    md5.Final(expected);
    SecureZeroMemory(hp, sizeof hp);
    const bool ok = SameDigest(expected, pbPayload + 16);
    SecureZeroMemory(expected, sizeof expected);
    RemovePacket();
    return ok ? S_OK : E_FAIL;
}
