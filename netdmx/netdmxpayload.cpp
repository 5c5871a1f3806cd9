// CNetDmx::GetPacketPayload: the plain record of the packet at the start of
// the parse buffer, for the header phase and the receive path; and the AES
// layer's reading side (netaes.h).
//
// Encrypted streams carry their key exchange in each EncryptedStreamHeader;
// every encrypted packet between two stream headers belongs to one cipher
// chain, so the callers pass every packet they decode through here in the
// order received, also those they then drop. The key text comes from the
// application's key callback, found through the graph's site or in the
// running object table; the filter keeps only its hash. Key texts, hashes
// and keys never appear in trace lines.
#include "platform/atl/comptr.h"
#include "interfaces/netaes.h"
#include "netdmx/netdmx.h"
#include "netdmx/netdmxsecuritymgr.h"
#include "interfaces/netrecords.h"
#include "filtercommon/streamkey.h"
#include "filtercommon/trace.h"

namespace {

// How often the application is asked for a key text that does not fit one
// key exchange.
constexpr int kKeyAttempts = 3;

void DestroyHash(HCRYPTHASH* phHash) {
    if (*phHash) CryptDestroyHash(*phHash);
    *phHash = 0;
}

void DestroyKey(HCRYPTKEY* phKey) {
    if (*phKey) CryptDestroyKey(*phKey);
    *phKey = 0;
}

}  // namespace

HRESULT CNetDmx::GetPacketPayload(BYTE** ppPayload, ULONG* pcbPayload) {
    BYTE* pbPayload = m_pData + NetPacketHeaderSize;
    ULONG cbPayload = NetPacketReadLE32(m_pData + PacketHeaderPayloadLengthOffset);
    *ppPayload = pbPayload;
    *pcbPayload = cbPayload;

    HRESULT hr;
    switch ((NetPacketType)PacketType()) {
        case NetPacketType::StreamHeader:
            if (m_encryptionMode != NetEncryptionModeNone) ReleaseDecryption();
            return S_OK;
        case NetPacketType::EncryptedStreamHeader: {
            if (cbPayload < (ULONG)KeyExchangePrefixSize) {
                TracePrint("\nCNetDmx::GetPacketPayload: key exchange of %u bytes", (unsigned)cbPayload);
                *pcbPayload = 0;
                return S_FALSE;
            }
            const BYTE mode = pbPayload[KeyExchangeModeOffset];
            if (mode != m_encryptionMode) {
                ReleaseDecryption();
                m_encryptionMode = mode;
                if (mode != NetEncryptionModeNone) {
                    hr = OpenCryptProvider();
                    if (FAILED(hr)) return hr;
                }
            }
            BYTE* pbRecord = pbPayload + KeyExchangePrefixSize;
            ULONG cbRecord = cbPayload - KeyExchangePrefixSize;
            *ppPayload = pbRecord;
            *pcbPayload = cbRecord;
            if (m_encryptionMode != NetEncryptionModeNone) {
                hr = DeriveStreamKey(pbPayload);
                if (FAILED(hr)) return hr;
                hr = DecryptPayload(pbRecord, &cbRecord);
                if (hr != S_OK) return hr;
                *pcbPayload = cbRecord;
            }
            return S_OK;
        }
        case NetPacketType::EncryptedStreamDescriptor:
        case NetPacketType::EncryptedSamplePacket:
        case NetPacketType::EncryptedMessagePacket:
            if (m_encryptionMode == NetEncryptionModeNone) return S_OK;
            return DecryptPayload(pbPayload, pcbPayload);
        default:
            return S_OK;
    }
}

void CNetDmx::ReleaseDecryption() {
    DestroyKey(&m_hStreamKey);
    DestroyHash(&m_hKeyTextHash);
    if (m_hCryptProv) CryptReleaseContext(m_hCryptProv, 0);
    m_hCryptProv = 0;
    m_encryptionMode = NetEncryptionModeNone;
    m_cbCipherBlock = 1;
}

HRESULT CNetDmx::OpenCryptProvider() {
    if (m_encryptionMode != NetEncryptionModeAes128 && m_encryptionMode != NetEncryptionModeAes256) {
        TracePrint("\nCNetDmx::OpenCryptProvider: unknown encryption mode %d", m_encryptionMode);
        return E_INVALIDARG;
    }
    if (m_hCryptProv) return S_OK;
    if (!CryptAcquireContextA(&m_hCryptProv, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0)) {
        m_hCryptProv = 0;
        return LastCryptError();
    }
    return S_OK;
}

HRESULT CNetDmx::DeriveStreamKey(const BYTE* pbPrefix) {
    const BYTE sequence = PacketSequence();
    for (int attempt = 1;; attempt++) {
        DestroyKey(&m_hStreamKey);
        HRESULT hr = S_OK;
        if (!m_hKeyTextHash) {
            LPWSTR pKey = nullptr;
            hr = GetKeyText(&pKey);
            if (SUCCEEDED(hr) && !pKey) hr = E_INVALIDARG;
            if (SUCCEEDED(hr)) {
                size_t cch = 0;
                while (pKey[cch] != 0) cch++;
                hr = CreateKeyTextHash(m_hCryptProv, pKey, cch, &m_hKeyTextHash);
                SecureZeroMemory(pKey, cch * sizeof(OLECHAR));
            }
            CoTaskMemFree(pKey);
            if (FAILED(hr)) return hr;
        }

        HCRYPTHASH hKeyHash = 0;
        hr = CreateStreamKeyHash(m_hKeyTextHash, sequence, pbPrefix + KeyExchangeSaltOffset, &hKeyHash);
        if (FAILED(hr)) {
            ReleaseDecryption();
            return hr;
        }

        BYTE verifier[KeyExchangeVerifierSize] = {};
        hr = GetKeyVerifier(hKeyHash, verifier);
        if (FAILED(hr)) {
            DestroyHash(&hKeyHash);
            return hr;
        }

        BYTE diff = 0;
        for (int i = 0; i < KeyExchangeVerifierSize; i++) diff |= verifier[i] ^ pbPrefix[KeyExchangeVerifierOffset + i];
        if (diff != 0) {
            DestroyHash(&hKeyHash);
            DestroyHash(&m_hKeyTextHash);
            TracePrint("\nCNetDmx::DeriveStreamKey: the key text does not fit the key exchange (attempt %d of %d)",
                       attempt, kKeyAttempts);
            if (attempt < kKeyAttempts) continue;
            return VFW_E_INVALID_FILE_FORMAT;
        }

        const BOOL b256 = m_encryptionMode == NetEncryptionModeAes256;
        if (!CryptDeriveKey(m_hCryptProv, StreamKeyAlgorithm(b256), hKeyHash, StreamKeyFlags(b256), &m_hStreamKey)) {
            hr = LastCryptError();
            m_hStreamKey = 0;
            DestroyHash(&hKeyHash);
            DestroyHash(&m_hKeyTextHash);
            return hr;
        }
        DestroyHash(&hKeyHash);
        DWORD bits = 0;
        DWORD cbBits = sizeof(bits);
        m_cbCipherBlock = CryptGetKeyParam(m_hStreamKey, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &cbBits, 0) &&
                                  cbBits == sizeof(bits) && bits >= 8
                              ? (int)((bits + 7) / 8)
                              : 1;
        return S_OK;
    }
}

HRESULT CNetDmx::DecryptPayload(BYTE* pb, ULONG* pcb) {
    const ULONG cb = *pcb;
    const ULONG cbBlock = (ULONG)m_cbCipherBlock;
    // A block cipher decrypts whole blocks only: anything else is a damaged
    // or forged packet, dropped before it reaches the cipher.
    if (cbBlock > 1 && cb % cbBlock != 0) {
        TracePrint("\nCNetDmx::DecryptPayload: dropped an encrypted payload of %u bytes (not whole %u-byte blocks)",
                   (unsigned)cb, (unsigned)cbBlock);
        return S_FALSE;
    }
    DWORD cbData = cb;
    if (!CryptDecrypt(m_hStreamKey, 0, FALSE, 0, pb, &cbData)) return LastCryptError();
    if (cbData == 0 || cbBlock <= 1) {
        *pcb = cbData;
        return S_OK;
    }
    const BYTE pad = pb[cbData - 1];
    if (pad > cbBlock) {
        TracePrint("\nCNetDmx::DecryptPayload: dropped an encrypted payload of %u bytes with a pad byte of %u",
                   (unsigned)cb, (unsigned)pad);
        return S_FALSE;
    }
    *pcb = cbData - pad;
    return S_OK;
}

HRESULT CNetDmx::CallGetKey(IQVNetDmxSecurity* pSecurity, LPWSTR* ppKey) {
    CComPtr<IUnknown> pGraph;
    CComPtr<IUnknown> pFilter;
    if (m_pGraph) m_pGraph->QueryInterface(IID_PPV_ARGS(&pGraph));
    QueryInterface(IID_PPV_ARGS(&pFilter));
    return pSecurity->GetKey(pGraph, pFilter, ppKey);
}

HRESULT CNetDmx::GetKeyText(LPWSTR* ppKey) {
    *ppKey = nullptr;
    if (!m_pGraph) return VFW_E_INVALID_FILE_FORMAT;

    // The application's site first; what it answers is final.
    CComPtr<IObjectWithSite> pWithSite;
    if (SUCCEEDED(m_pGraph->QueryInterface(IID_PPV_ARGS(&pWithSite))) && pWithSite) {
        CComPtr<IQVNetDmxSecurity> pSecurity;
        {
            CComPtr<IServiceProvider> pServices;
            // The application's provider is outside code: a failed query
            // hands back no reference, whatever it left in the out pointer.
            if (SUCCEEDED(pWithSite->GetSite(IID_PPV_ARGS(&pServices))) && pServices &&
                FAILED(pServices->QueryService(SID_QVNetDmxSecurity, IID_PPV_ARGS(&pSecurity)))) {
                pSecurity.Detach();
            }
        }
        pWithSite.Release();
        if (pSecurity) return CallGetKey(pSecurity, ppKey);
    }

    // Then the running object table: this graph's registration, then the
    // process's.
    for (int i = 0; i < 2; i++) {
        CComPtr<IQVNetDmxSecurity> pSecurity;
        HRESULT hrLookUp;
        {
            CComPtr<IMoniker> pMoniker;
            const HRESULT hrMoniker =
                i == 0 ? CreateGraphSecurityMoniker(m_pGraph, &pMoniker) : CreateProcessSecurityMoniker(&pMoniker);
            if (FAILED(hrMoniker) || !pMoniker) continue;
            hrLookUp = LookUpSecurity(pMoniker, &pSecurity);
        }
        if (FAILED(hrLookUp) || !pSecurity) continue;
        return CallGetKey(pSecurity, ppKey);
    }
    TracePrint("\nCNetDmx::GetKeyText: no key callback for an encrypted stream");
    return VFW_E_INVALID_FILE_FORMAT;
}
