// CNetDmx::GetPacketPayload: the plain record of the packet at the start of
// the parse buffer, for the header phase and the receive path.
//
// Encrypted streams carry their key exchange in each EncryptedStreamHeader;
// every encrypted packet between two stream headers belongs to one cipher
// chain, so the callers pass every packet they decode through here in the
// order received, also those they then drop. This component has no key
// source: a stream whose key exchange asks for a key fails as one with no
// key callback does (VFW_E_INVALID_FILE_FORMAT), which ends the header phase
// or the pull.
#include "netdmx.h"
#include "netrecords.h"
#include "trace.h"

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
            if (m_encryptionMode != NetEncryptionModeNone) {
                hr = DeriveStreamKey(pbPayload);
                if (FAILED(hr)) return hr;
                hr = DecryptPayload(pbRecord, &cbRecord);
                if (FAILED(hr)) return hr;
            }
            *ppPayload = pbRecord;
            *pcbPayload = cbRecord;
            return S_OK;
        }
        case NetPacketType::EncryptedStreamDescriptor:
        case NetPacketType::EncryptedSamplePacket:
        case NetPacketType::EncryptedMessagePacket:
            if (m_encryptionMode == NetEncryptionModeNone) return S_OK;
            hr = DecryptPayload(pbPayload, pcbPayload);
            return FAILED(hr) ? hr : S_OK;
        default:
            return S_OK;
    }
}

void CNetDmx::ReleaseDecryption() {
    m_encryptionMode = NetEncryptionModeNone;
    m_cbCipherBlock = 1;
}

HRESULT CNetDmx::OpenCryptProvider() {
    if (m_encryptionMode != NetEncryptionModeAes128 && m_encryptionMode != NetEncryptionModeAes256) {
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT CNetDmx::DeriveStreamKey(const BYTE* /*pbPrefix*/) {
    TracePrint("\nCNetDmx::DeriveStreamKey: no key callback for an encrypted stream");
    return VFW_E_INVALID_FILE_FORMAT;
}

HRESULT CNetDmx::DecryptPayload(BYTE* /*pb*/, ULONG* /*pcb*/) {
    // No stream key was ever derived.
    return VFW_E_INVALID_FILE_FORMAT;
}
