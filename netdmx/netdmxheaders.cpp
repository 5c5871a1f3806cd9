// CNetDmx's header phase: while the input connects, the start of the stream
// is read up to the first sample packet (or a second stream header, or an
// end-of-stream packet), creating one output per stream of the first stream
// header and giving each the media type and buffer size of its descriptor.
#include <cstring>

#include "netdmx/basedmxinputpin.h"
#include "netdmx/basedmxoutputpin.h"
#include "platform/atl/comptr.h"
#include "netdmx/netdmx.h"
#include "interfaces/netrecords.h"
#include "interfaces/streamingasyncreader.h"
#include "filtercommon/trace.h"
#include "winsock2.h"

HRESULT CNetDmx::ReadStreamHeaders() {
    RemoveOutputPins();
    // Whatever an earlier connection left behind is no part of this stream.
    Empty();
    CComPtr<IAsyncReader> pReader;
    pReader.Attach(GetUpstreamReader());
    if (!pReader) return E_FAIL;
    // A failed QueryInterface hands back no reference, whatever it left in
    // the out pointer.
    CComPtr<IStreamingAsyncReader> pLive;
    if (FAILED(pReader->QueryInterface(IID_PPV_ARGS(&pLive)))) pLive.Detach();
    m_bPullOnPause = pLive == nullptr;

    m_insync = FALSE;
    LONGLONG llPosition = 0;
    const DWORD dwStart = GetTickCount();
    HRESULT hr = S_OK;
    BOOL bDone = FALSE;
    while (!bDone) {
        BYTE* pb = ReserveTail(kHeaderReadSize);
        if (!pb) {
            hr = E_OUTOFMEMORY;
            break;
        }
        LONG cbRead = 0;
        if (pLive) {
            hr = pLive->ReadAvailable(llPosition, kHeaderReadSize, pb, &cbRead);
            if (SUCCEEDED(hr) && cbRead == 0) {
                // Nothing new has arrived: wait for it rather than asking
                // again at once, which would keep a core busy for as long as
                // a server stays silent. The wait ends with the first byte.
                const DWORD dwElapsed = GetTickCount() - dwStart;
                const DWORD dwLeft = dwElapsed < kHeaderPhaseTimeoutMs ? kHeaderPhaseTimeoutMs - dwElapsed : 0;
                if (dwLeft > 0) {
                    hr = pLive->ReadData(dwLeft < kHeaderWaitMs ? dwLeft : kHeaderWaitMs, llPosition, kHeaderReadSize,
                                         pb, &cbRead);
                    if (hr == HRESULT_FROM_WIN32(WSAETIMEDOUT)) {
                        hr = S_OK;
                        cbRead = 0;
                    }
                }
            }
            // The reader is outside code: a count beyond what was asked for
            // would run past the buffer.
            if (SUCCEEDED(hr) && (cbRead < 0 || cbRead > kHeaderReadSize)) hr = E_UNEXPECTED;
        } else {
            // A read that runs past the end succeeds with what is there; the
            // zeroed rest is no packet and is dropped by the finder.
            std::memset(pb, 0, kHeaderReadSize);
            hr = pReader->SyncRead(llPosition, kHeaderReadSize, pb);
            cbRead = kHeaderReadSize;
        }
        if (FAILED(hr)) break;
        llPosition += cbRead;
        m_cbUsed += cbRead;

        while (!bDone && FindPacket() == 0) {
            hr = HandleHeaderPacket(&bDone);
            if (FAILED(hr)) break;
            if (!bDone) RemovePacket();
        }
        if (FAILED(hr)) break;
        if (!bDone && GetTickCount() - dwStart >= kHeaderPhaseTimeoutMs) hr = VFW_E_TIMEOUT;
        if (FAILED(hr)) break;
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CNetDmx::HandleHeaderPacket(BOOL* pbDone) {
    const BYTE sequence = PacketSequence();
    if (m_insync && sequence != m_expectedSequence) {
        TracePrint(
            "\nNETDMX::CompleteConnect: reset m_insync to false, because I am missing packets. Received sync=%d, "
            "expected %d",
            sequence, m_expectedSequence);
        m_insync = FALSE;
        // The set-up starts over at the next stream header.
        RemoveOutputPins();
    }
    m_expectedSequence = (BYTE)(sequence + 1);

    BYTE* pbRecord = nullptr;
    ULONG cbRecord = 0;
    HRESULT hr;
    switch ((NetPacketType)PacketType()) {
        case NetPacketType::StreamHeader:
        case NetPacketType::EncryptedStreamHeader: {
            if (m_insync) {
                *pbDone = TRUE;
                return S_OK;
            }
            hr = GetPacketPayload(&pbRecord, &cbRecord);
            if (FAILED(hr)) return hr;
            if (hr == S_FALSE || cbRecord < (ULONG)StreamHeaderSize) {
                TracePrint("\nCNetDmx::CompleteConnect: dropped a stream header of %u bytes", (unsigned)cbRecord);
                return S_OK;
            }
            // Streams beyond the last output have none; their descriptors
            // and samples are dropped.
            const int cStreams = pbRecord[StreamHeaderStreamCountOffset];
            for (int i = 0; i < cStreams; i++) AddOutputPin();
            m_baseTime = NetRecordReadLE64(pbRecord + StreamHeaderBaseTimeOffset);
            m_insync = TRUE;
            return S_OK;
        }
        case NetPacketType::StreamDescriptor:
        case NetPacketType::EncryptedStreamDescriptor:
            if (!m_insync) return S_OK;
            hr = GetPacketPayload(&pbRecord, &cbRecord);
            if (FAILED(hr)) return hr;
            if (hr == S_FALSE || cbRecord < (ULONG)StreamDescriptorSize) {
                TracePrint("\nCNetDmx::CompleteConnect: dropped a stream descriptor of %u bytes", (unsigned)cbRecord);
                return S_OK;
            }
            SetStreamType(pbRecord, cbRecord);
            return S_OK;
        case NetPacketType::SamplePacket:
        case NetPacketType::EncryptedSamplePacket:
            // The sample is read again when the pull starts.
            if (m_insync) *pbDone = TRUE;
            return S_OK;
        case NetPacketType::EndOfStreamPacket:
            *pbDone = TRUE;
            return S_OK;
        default:
            // Decoded only to keep an encrypted stream's cipher chain in
            // step.
            if (!m_insync) return S_OK;
            hr = GetPacketPayload(&pbRecord, &cbRecord);
            return FAILED(hr) ? hr : S_OK;
    }
}

void CNetDmx::SetStreamType(const BYTE* pbRecord, ULONG cbRecord) {
    CBaseDmxOutputPin* pPin = GetOutputPin(pbRecord[StreamDescriptorStreamIndexOffset]);
    if (!pPin) return;
    CMediaType mt;
    const GUID majortype = NetRecordReadGuid(pbRecord + StreamDescriptorMajorTypeOffset);
    const GUID subtype = NetRecordReadGuid(pbRecord + StreamDescriptorSubTypeOffset);
    const GUID formattype = NetRecordReadGuid(pbRecord + StreamDescriptorFormatTypeOffset);
    mt.SetType(&majortype);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&formattype);
    const BYTE typeFlags = pbRecord[StreamDescriptorTypeFlagsOffset];
    mt.bFixedSizeSamples = (typeFlags & StreamTypeFlagFixedSizeSamples) ? TRUE : FALSE;
    mt.bTemporalCompression = (typeFlags & StreamTypeFlagTemporalCompression) ? TRUE : FALSE;
    mt.lSampleSize = NetPacketReadLE32(pbRecord + StreamDescriptorSampleSizeOffset);
    const ULONG cbFormat = cbRecord - StreamDescriptorSize;
    if (cbFormat > 0 && !mt.SetFormat(pbRecord + StreamDescriptorFormatOffset, cbFormat)) {
        TracePrint("\nCNetDmx::CompleteConnect: no memory for a format block of %u bytes", (unsigned)cbFormat);
        return;
    }
    if (FAILED(pPin->m_mtStream.Set(mt))) return;
    pPin->m_cbStreamBuffer = (LONG)NetPacketReadLE32(pbRecord + StreamDescriptorBufferSizeOffset);
}
