// CNetMux's packet writer: the payload records of netrecords.h framed as
// packets, the stream header group and when it repeats, and the encrypted
// packet forms.
#include <cstdlib>
#include <cstring>

#include "netmux/basemuxinputpin.h"
#include "netmux/basemuxoutputpin.h"
#include "filtercommon/codenames.h"
#include "filtercommon/framepacket.h"
#include "interfaces/netaes.h"
#include "netmux/netmux.h"
#include "interfaces/netrecords.h"
#include "filtercommon/packetcrc.h"
#include "filtercommon/streamkey.h"
#include "netmux/timearith.h"
#include "filtercommon/trace.h"

namespace {

// 5 seconds of stream time between header groups.
constexpr ULONGLONG kHeaderRepeatInterval = 50000000;

// What an encrypted packet is refused with while no key has been derived
// (before the first stream header of a run, or while stopped).
constexpr HRESULT kNoEncryptionKey = VFW_E_WRONG_STATE;

// The cipher block length of AES.
constexpr DWORD kAesBlockLength = 16;

// The padded length of n bytes with blocks of cbBlock bytes: 1 to cbBlock
// pad bytes, none for a stream cipher (cbBlock 1).
ULONGLONG PaddedLength(ULONGLONG n, DWORD cbBlock) { return cbBlock > 1 ? n + (cbBlock - n % cbBlock) : n; }

}  // namespace

ULONGLONG CNetMux::PayloadLength(BYTE type, ULONGLONG cbRecord) {
    if (m_eEncryption.load() == NetMux_Encryption_None || type == (BYTE)NetPacketType::EndOfStreamPacket) {
        return cbRecord;
    }
    ULONGLONG cbPayload = PaddedLength(cbRecord, m_cbBlock ? m_cbBlock : kAesBlockLength);
    if (type == (BYTE)NetPacketType::StreamHeader) cbPayload += KeyExchangePrefixSize;
    return cbPayload;
}

HRESULT CNetMux::WritePacket(BYTE type, const BYTE* pPrefix, LONG cbPrefix, const BYTE* pBody, LONG cbBody) {
    if (m_eEncryption.load() == NetMux_Encryption_None || type == (BYTE)NetPacketType::EndOfStreamPacket) {
        return WritePlainPacket(type, pPrefix, cbPrefix, pBody, cbBody);
    }
    if (type == (BYTE)NetPacketType::StreamHeader) {
        // Every stream header starts a new key, exchanged in its clear prefix.
        BYTE prefix[KeyExchangePrefixSize];
        HRESULT hr = ExchangeKey(prefix);
        if (FAILED(hr)) return hr;
        return WriteEncryptedPacket(NetEncryptedPacketType(type), prefix, KeyExchangePrefixSize, pPrefix, cbPrefix,
                                    pBody, cbBody);
    }
    return WriteEncryptedPacket(NetEncryptedPacketType(type), nullptr, 0, pPrefix, cbPrefix, pBody, cbBody);
}

HRESULT CNetMux::WriteFramedPacket(BYTE type, const BYTE* pFirst, LONG cbFirst, const BYTE* pSecond, LONG cbSecond,
                                   REFERENCE_TIME rtStart, REFERENCE_TIME rtStop) {
    const ULONGLONG cbPayload = (ULONGLONG)cbFirst + (ULONGLONG)cbSecond;
    BYTE header[NetPacketHeaderSize];
    HRESULT hr = FramePacketHeader(header, type, m_bSequence, (SIZE_T)cbPayload);
    if (FAILED(hr)) return hr;
    // The sequence value is used up once the header is built, even when the
    // bytes then fail to go out.
    m_bSequence++;

    WORD crc = Crc16Init;
    if (cbFirst > 0) crc = Crc16(pFirst, (size_t)cbFirst, crc);
    if (cbSecond > 0) crc = Crc16(pSecond, (size_t)cbSecond, crc);

    hr = WriteOutput(header, NetPacketHeaderSize, rtStart, rtStart);
    if (SUCCEEDED(hr) && cbFirst > 0) hr = WriteOutput(pFirst, cbFirst, rtStart, rtStart);
    if (SUCCEEDED(hr) && cbSecond > 0) hr = WriteOutput(pSecond, cbSecond, rtStart, rtStop);
    if (SUCCEEDED(hr) && cbPayload > 0) {
        BYTE crcBytes[NetPacketCrcSize];
        FramePayloadCrc(crcBytes, crc);
        hr = WriteOutput(crcBytes, NetPacketCrcSize, rtStop, rtStop);
    }
    if (FAILED(hr)) return hr;
    CBaseMuxOutputPin* pOutput = GetOutputPin();
    if (!pOutput) return E_FAIL;
    return pOutput->DeliverCurrentSample();
}

HRESULT CNetMux::WritePlainPacket(BYTE type, const BYTE* pPrefix, LONG cbPrefix, const BYTE* pBody, LONG cbBody) {
    if (cbPrefix < 0 || cbBody < 0) return E_INVALIDARG;
    REFERENCE_TIME rtStart = m_rtPacketTime;
    REFERENCE_TIME rtStop = m_rtPacketTime;
    if (type == (BYTE)NetPacketType::SamplePacket && cbBody > 0 && cbPrefix == SampleHeaderSize) {
        rtStart = NetRecordReadLE64(pPrefix + SampleHeaderStartTimeOffset);
        rtStop = netmux::WrapAdd(rtStart, NetRecordReadLE64(pPrefix + SampleHeaderDurationOffset));
    }
    return WriteFramedPacket(type, pPrefix, cbPrefix, pBody, cbBody, rtStart, rtStop);
}

HRESULT CNetMux::WriteEncryptedPacket(BYTE type, const BYTE* pClear, LONG cbClear, const BYTE* pPrefix, LONG cbPrefix,
                                      const BYTE* pBody, LONG cbBody) {
    if (m_cbBlock == 0) return kNoEncryptionKey;
    if (cbClear < 0 || cbPrefix < 0 || cbBody < 0) return E_INVALIDARG;
    REFERENCE_TIME rtStart = m_rtPacketTime;
    REFERENCE_TIME rtStop = m_rtPacketTime;
    if (type == (BYTE)NetPacketType::EncryptedSamplePacket && cbBody > 0 && cbPrefix == SampleHeaderSize) {
        rtStart = NetRecordReadLE64(pPrefix + SampleHeaderStartTimeOffset);
        rtStop = netmux::WrapAdd(rtStart, NetRecordReadLE64(pPrefix + SampleHeaderDurationOffset));
    }
    const ULONGLONG n = (ULONGLONG)cbPrefix + (ULONGLONG)cbBody;
    const ULONGLONG cbPadded = PaddedLength(n, m_cbBlock);
    if ((ULONGLONG)cbClear + cbPadded > NetPacketMaxPayload) return E_INVALIDARG;
    if (cbPadded > m_cbCrypt) {
        BYTE* pbNew = static_cast<BYTE*>(std::malloc((size_t)cbPadded));
        if (!pbNew) return E_OUTOFMEMORY;
        std::free(m_pbCrypt);
        m_pbCrypt = pbNew;
        m_cbCrypt = (DWORD)cbPadded;
    }
    if (cbPrefix > 0) std::memcpy(m_pbCrypt, pPrefix, (size_t)cbPrefix);
    if (cbBody > 0) std::memcpy(m_pbCrypt + cbPrefix, pBody, (size_t)cbBody);
    std::memset(m_pbCrypt + n, (int)(cbPadded - n), (size_t)(cbPadded - n));
    HRESULT hr = EncryptInPlace(m_pbCrypt, (DWORD)cbPadded);
    if (FAILED(hr)) return hr;
    return WriteFramedPacket(type, pClear, cbClear, m_pbCrypt, (LONG)cbPadded, rtStart, rtStop);
}

// ---------------------------------------------------------------------------
// The AES layer (netaes.h). Key texts, hashes and keys stay inside the
// provider's objects and are never traced.

namespace {

void DestroyHash(HCRYPTHASH* phHash) {
    if (*phHash) CryptDestroyHash(*phHash);
    *phHash = 0;
}

}  // namespace

HRESULT CNetMux::InitEncryption() {
    ReleaseEncryption();
    if (m_eEncryption.load() == NetMux_Encryption_None) return S_OK;
    if (!CryptAcquireContextA(&m_hProv, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0)) {
        m_hProv = 0;
        return LastCryptError();
    }
    // The key text only changes while stopped, under the filter lock, which
    // the caller (Pause from Stopped) holds.
    const BSTR text = m_bstrEncryptionKey;
    return CreateKeyTextHash(m_hProv, text, text ? SysStringLen(text) : 0, &m_hBaseHash);
}

void CNetMux::ReleaseEncryption() {
    if (m_pbCrypt) SecureZeroMemory(m_pbCrypt, m_cbCrypt);
    std::free(m_pbCrypt);
    m_pbCrypt = nullptr;
    m_cbCrypt = 0;
    m_cbBlock = 0;
    if (m_hKey) CryptDestroyKey(m_hKey);
    m_hKey = 0;
    DestroyHash(&m_hBaseHash);
    if (m_hProv) CryptReleaseContext(m_hProv, 0);
    m_hProv = 0;
}

HRESULT CNetMux::ExchangeKey(BYTE* pbPrefix) {
    if (!m_hProv || !m_hBaseHash) return kNoEncryptionKey;
    pbPrefix[KeyExchangeModeOffset] = (BYTE)m_eEncryption.load();
    if (!CryptGenRandom(m_hProv, KeyExchangeSaltSize, pbPrefix + KeyExchangeSaltOffset)) return LastCryptError();

    HCRYPTHASH hKeyHash = 0;
    // m_bSequence: the sequence value that this stream header's packet will
    // carry, which the demultiplexer hashes from the packet it reads.
    HRESULT hr = CreateStreamKeyHash(m_hBaseHash, m_bSequence, pbPrefix + KeyExchangeSaltOffset, &hKeyHash);
    if (SUCCEEDED(hr)) hr = GetKeyVerifier(hKeyHash, pbPrefix + KeyExchangeVerifierOffset);
    if (FAILED(hr)) {
        // The old key is still whole: nothing of this exchange went out.
        DestroyHash(&hKeyHash);
        return hr;
    }

    // From here on the old key is gone. Until a derivation succeeds there is
    // no key and no block length, so every encrypted packet is refused
    // rather than sent under a stale key.
    if (m_hKey) CryptDestroyKey(m_hKey);
    m_hKey = 0;
    m_cbBlock = 0;
    const BOOL b256 = m_eEncryption.load() == NetMux_Encryption_AES_256;
    if (!DeriveAesKey(StreamKeyAlgorithm(b256), hKeyHash, StreamKeyFlags(b256), &m_hKey)) {
        hr = LastCryptError();
        m_hKey = 0;
        DestroyHash(&hKeyHash);
        TracePrint("\nCNetMux::ExchangeKey: key derivation failed %s", TraceHResultName(hr));
        return hr;
    }
    DestroyHash(&hKeyHash);

    DWORD bits = 0;
    DWORD cbBits = sizeof(bits);
    m_cbBlock =
        CryptGetKeyParam(m_hKey, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &cbBits, 0) && cbBits == sizeof(bits)
            ? (bits + 7) / 8
            : 1;
    if (m_cbBlock == 0) m_cbBlock = 1;
    return S_OK;
}

BOOL CNetMux::DeriveAesKey(ALG_ID algid, HCRYPTHASH hKeyHash, DWORD dwFlags, HCRYPTKEY* phKey) {
    // Called by ExchangeKey under the packet lock; not annotated as such, so
    // that an override (a test's seam) need not repeat the annotation.
    m_csPacket.AssertHeld();
    return CryptDeriveKey(m_hProv, algid, hKeyHash, dwFlags, phKey);
}

HRESULT CNetMux::EncryptInPlace(BYTE* pb, DWORD cb) {
    if (!m_hKey) return kNoEncryptionKey;
    DWORD cbData = cb;
    if (!CryptEncrypt(m_hKey, 0, FALSE, 0, pb, &cbData, cb)) return LastCryptError();
    return S_OK;
}

// ---------------------------------------------------------------------------
// Records

BOOL CNetMux::ShouldResendHeaders() {
    CBaseMuxOutputPin* pOutput = GetOutputPin();
    if (pOutput && pOutput->SinkConnectionChanged()) return TRUE;
    // Unsigned: a sample that starts before the last header time also gets
    // a new group.
    return (ULONGLONG)netmux::WrapSub(m_rtPacketTime, m_rtHeaderTime) >= kHeaderRepeatInterval;
}

HRESULT CNetMux::WriteStreamHeaders() {
    m_rtHeaderTime = m_rtPacketTime;
    BYTE header[StreamHeaderSize] = {};
    header[StreamHeaderStreamCountOffset] = (BYTE)m_nStreams;
    header[StreamHeaderReserved1Offset] = StreamHeaderReserved1Value;
    NetRecordWriteLE64(header + StreamHeaderBaseTimeOffset, m_rtPacketTime);
    HRESULT hr = WritePacket((BYTE)NetPacketType::StreamHeader, header, StreamHeaderSize, nullptr, 0);
    if (FAILED(hr)) return hr;

    const int nInputs = GetInputPinCount();
    for (int i = 0; i < nInputs; ++i) {
        CBaseMuxInputPin* pPin = ExistingInputPin(i);
        if (!pPin || !pPin->IsConnected()) continue;
        const CMediaType& mt = pPin->CurrentMediaType();
        BYTE descriptor[StreamDescriptorSize] = {};
        descriptor[StreamDescriptorStreamIndexOffset] = (BYTE)pPin->GetStreamNumber();
        descriptor[StreamDescriptorTypeFlagsOffset] =
            (BYTE)((mt.bFixedSizeSamples ? StreamTypeFlagFixedSizeSamples : 0) |
                   (mt.bTemporalCompression ? StreamTypeFlagTemporalCompression : 0));
        NetRecordWriteGuid(descriptor + StreamDescriptorMajorTypeOffset, mt.majortype);
        NetRecordWriteGuid(descriptor + StreamDescriptorSubTypeOffset, mt.subtype);
        NetPacketWriteLE32(descriptor + StreamDescriptorSampleSizeOffset, mt.lSampleSize);
        NetPacketWriteLE32(descriptor + StreamDescriptorBufferSizeOffset, (DWORD)pPin->AllocatorBufferSize());
        NetRecordWriteGuid(descriptor + StreamDescriptorFormatTypeOffset, mt.formattype);

        CVideoFormatInfo info(&mt);
        const BYTE* pFormat = mt.pbFormat;
        ULONG cbFormat = mt.pbFormat ? mt.cbFormat : 0;
        if (BuildFormatWithParameterSets(pPin->ParameterSetCapture(), &info)) {
            pFormat = info.m_Built.m_pData;
            cbFormat = (ULONG)info.m_Built.m_cbUsed;
        }
        if (cbFormat > NetPacketMaxPayload) return E_INVALIDARG;
        hr = WritePacket((BYTE)NetPacketType::StreamDescriptor, descriptor, StreamDescriptorSize, pFormat,
                         (LONG)cbFormat);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CNetMux::WriteSample(CSampleQueueNode* pNode) {
    CheckPointer(pNode, E_POINTER);
    CAutoLock lock(&m_csPacket);
    const ULONGLONG cbPayload =
        PayloadLength((BYTE)NetPacketType::SamplePacket, (ULONGLONG)SampleHeaderSize + (ULONGLONG)pNode->m_cbUsed);
    if (cbPayload > NetPacketMaxPayload) {
        // No reader accepts a packet this long, so the sample never goes
        // out; the pass goes on with the next one.
        TracePrint("\nCNetMux::WriteSample: sample of %d bytes on input %d exceeds the largest packet, dropped",
                   (int)pNode->m_cbUsed, pNode->m_nQueue);
        return S_FALSE;
    }
    CBaseMuxInputPin* pPin = ExistingInputPin(pNode->m_nQueue);
    if (!pPin) return E_FAIL;

    m_rtPacketTime = pNode->m_rtStart;
    // A key exchange that failed after the old key was destroyed leaves
    // nothing to encrypt with: the next sample tries the header group again
    // rather than being refused until the next repeat.
    const BOOL bKeyLost = m_eEncryption.load() != NetMux_Encryption_None && m_cbBlock == 0;
    if (!m_bHeadersSent || bKeyLost || ((pNode->m_dwFlags & QueueFlagSyncPoint) && ShouldResendHeaders())) {
        HRESULT hr = WriteStreamHeaders();
        if (FAILED(hr)) return hr;
        m_bHeadersSent = TRUE;
    }

    BYTE header[SampleHeaderSize];
    header[SampleHeaderStreamIndexOffset] = (BYTE)pPin->GetStreamNumber();
    BYTE flags = 0;
    if (pNode->m_dwFlags & QueueFlagDiscontinuity) flags |= SampleFlagDiscontinuity;
    if (pNode->m_dwFlags & QueueFlagSyncPoint) flags |= SampleFlagSyncPoint;
    if (pNode->m_dwFlags & QueueFlagTimeValid) flags |= SampleFlagStartTime | SampleFlagDuration;
    header[SampleHeaderFlagsOffset] = flags;
    NetRecordWriteLE64(header + SampleHeaderStartTimeOffset, pNode->m_rtStart);
    NetRecordWriteLE64(header + SampleHeaderDurationOffset, pNode->m_rtDuration);
    return WritePacket((BYTE)NetPacketType::SamplePacket, header, SampleHeaderSize, pNode->m_pData, pNode->m_cbUsed);
}

HRESULT CNetMux::DeliverEndOfStream() {
    CAutoLock lock(&m_csPacket);
    if (m_bHeadersSent) {
        HRESULT hr = WritePacket((BYTE)NetPacketType::EndOfStreamPacket, nullptr, 0, nullptr, 0);
        if (FAILED(hr)) return hr;
    }
    return CBaseMux::DeliverEndOfStream();
}
