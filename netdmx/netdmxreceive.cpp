// CNetDmx's receive path, on the pull thread: the bytes pulled are appended
// to the parse buffer (or, from a stored stream, read into it) and every
// complete packet is recorded (while running), checked for its sequence
// number and handled by its type. And the
// recording of the received packets into a stored stream file.
#include <cstring>

#include "netdmx/basedmxinputpin.h"
#include "netdmx/basedmxoutputpin.h"
#include "netdmx/blockallocator.h"
#include "platform/atl/comptr.h"
#include "netdmx/netdmx.h"
#include "interfaces/netrecords.h"
#include "filtercommon/trace.h"

namespace {

// Recording failures are reported in the storage facility's form.
constexpr HRESULT kStorageFacilityBase = (HRESULT)0x80030000;

// (a - b) and (a + b) of 64-bit times from the network, wrapping rather
// than overflowing.
REFERENCE_TIME WrappingSub(REFERENCE_TIME a, REFERENCE_TIME b) { return (REFERENCE_TIME)((ULONGLONG)a - (ULONGLONG)b); }

REFERENCE_TIME WrappingAdd(REFERENCE_TIME a, REFERENCE_TIME b) { return (REFERENCE_TIME)((ULONGLONG)a + (ULONGLONG)b); }

}  // namespace

HRESULT CNetDmx::Receive(int /*pin*/, IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    BYTE* pb = nullptr;
    const LONG cb = pSample->GetActualDataLength();
    if (cb < 0 || (cb > 0 && (FAILED(pSample->GetPointer(&pb)) || !pb))) return E_UNEXPECTED;
    CountReceived(cb);
    HRESULT hr = Append(pb, cb);
    if (FAILED(hr)) {
        NotifyStreamError(hr);
        return hr;
    }
    return ParseReceived();
}

BOOL CNetDmx::ReadsInPlace(int pin) { return pin == 0 && PullsOnPause(); }

BYTE* CNetDmx::GetReadTarget(int pin, LONG cb) {
    if (pin != 0 || cb <= 0) return nullptr;
    BYTE* pb = ReserveTail(cb);
    // Receive's failure to find room for its bytes.
    if (!pb) NotifyStreamError(E_OUTOFMEMORY);
    return pb;
}

HRESULT CNetDmx::ReceiveRead(int pin, LONG cb) {
    if (pin != 0) return E_UNEXPECTED;
    if (FAILED(CommitTail(cb))) return E_UNEXPECTED;
    CountReceived(cb);
    return ParseReceived();
}

void CNetDmx::CountReceived(LONG cb) {
    CAutoLock lock(&m_csBitRate);
    m_cbReceived += cb;
}

HRESULT CNetDmx::ParseReceived() {
    while (FindPacket() == 0) {
        HRESULT hr = HandlePacket();
        if (FAILED(hr)) return hr;
        RemovePacket();
    }
    return S_OK;
}

// The end of a stored stream's data: no byte follows, so a header still
// waiting for its packet (a damaged or forged length) can never complete.
// It is dropped and the bytes behind it are searched again, so the packets
// there are handled before the outputs end. A live reader's stream keeps
// its waiting header: its data may yet arrive.
HRESULT CNetDmx::EndOfStream(int pin) {
    CBaseDmxInputPin* pInput = GetInputPin();
    if (PullsOnPause() && pInput && pInput->IsEndOfStreamMarked()) {
        ReportCutPacket();
        while (FindPacketAtEnd() == 0) {
            HRESULT hr = HandlePacket();
            if (FAILED(hr)) return hr;
            RemovePacket();
        }
    }
    return CBaseDmx::EndOfStream(pin);
}

// A stored stream whose data ends inside a packet (a recording stopped in
// the middle of a write, a file copied in part) still plays every whole
// packet; the application is told where the cut packet began, as the
// stream goes on to its end: EC_STREAM_ERROR_STILLPLAYING with
// HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) and the byte offset. Only a run
// that read the whole data from its start knows that offset, and only the
// data's own end is a cut: a stop position inside the data is not.
void CNetDmx::ReportCutPacket() {
    const LONG cbCut = CutPacketBytes();
    if (cbCut <= 0) return;
    CComPtr<IAsyncReader> pReader;
    pReader.Attach(GetUpstreamReader());
    LONGLONG llTotal = 0, llAvailable = 0;
    if (!pReader || FAILED(pReader->Length(&llTotal, &llAvailable))) return;
    LONGLONG cbReceived;
    {
        CAutoLock lock(&m_csBitRate);
        cbReceived = m_cbReceived;
    }
    if (cbReceived != llTotal || llTotal < cbCut) return;
    const LONGLONG llCutAt = llTotal - cbCut;
    TracePrint("\nCNetDmx::EndOfStream: the data ends inside a packet that begins at byte %lld", (long long)llCutAt);
    NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), (LONG_PTR)llCutAt);
}

HRESULT CNetDmx::HandlePacket() {
    HRESULT hr = RecordIfRunning();
    if (FAILED(hr)) return hr;

    const BYTE sequence = PacketSequence();
    if (m_insync && sequence != m_expectedSequence) {
        TracePrint(
            "\nNETDMX::Receive: reset m_insync to false, because I am missing packets. Received sync=%d, expected %d",
            sequence, m_expectedSequence);
        m_insync = FALSE;
    }
    m_expectedSequence = (BYTE)(sequence + 1);

    BYTE* pbRecord = nullptr;
    ULONG cbRecord = 0;
    switch ((NetPacketType)PacketType()) {
        case NetPacketType::StreamHeader:
        case NetPacketType::EncryptedStreamHeader: {
            // Decoded in sync or not: it switches decryption off or renews
            // the stream key.
            hr = GetPacketPayload(&pbRecord, &cbRecord);
            if (FAILED(hr)) return hr;
            // Only a key exchange too short to read makes a header unusable
            // here: this path reads no byte of the record itself, so a short
            // record restores sync as a whole one does.
            if (hr == S_FALSE) {
                TracePrint("\nCNetDmx::Receive: dropped a stream header of %u bytes", (unsigned)cbRecord);
                return S_OK;
            }
            if (m_insync) return S_OK;
            if (m_bBaseTimeAtNextHeader && cbRecord >= (ULONG)StreamHeaderSize) {
                m_baseTime = LiveBaseTime(NetRecordReadLE64(pbRecord + StreamHeaderBaseTimeOffset));
                m_bBaseTimeAtNextHeader = FALSE;
            }
            const int cOutputs = GetOutputPinCount();
            for (int i = 0; i < cOutputs; i++) {
                CBaseDmxOutputPin* pPin = GetOutputPin(i);
                if (pPin && pPin->IsConnected()) pPin->m_bNeedSyncPoint = TRUE;
            }
            m_insync = TRUE;
            return S_OK;
        }
        case NetPacketType::SamplePacket:
        case NetPacketType::EncryptedSamplePacket:
            return m_insync ? DeliverSamplePacket() : S_OK;
        case NetPacketType::MessagePacket:
        case NetPacketType::EncryptedMessagePacket:
            return m_insync ? QueueMessage() : S_OK;
        default:
            // Descriptors change no type while streaming, and the
            // end-of-stream packet ends nothing: the end of the data does.
            if (!m_insync) return S_OK;
            hr = GetPacketPayload(&pbRecord, &cbRecord);
            return FAILED(hr) ? hr : S_OK;
    }
}

HRESULT CNetDmx::DeliverSamplePacket() {
    BYTE* pbRecord = nullptr;
    ULONG cbRecord = 0;
    HRESULT hr = GetPacketPayload(&pbRecord, &cbRecord);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE || cbRecord < (ULONG)SampleHeaderSize) {
        TracePrint("\nCNetDmx::Receive: dropped a sample packet of %u bytes", (unsigned)cbRecord);
        return S_OK;
    }
    const int iStream = pbRecord[SampleHeaderStreamIndexOffset];
    const BYTE flags = pbRecord[SampleHeaderFlagsOffset];
    CBaseDmxOutputPin* pPin = GetOutputPin(iStream);
    if (!pPin || !pPin->IsConnected()) return S_OK;
    const BOOL bNeedSyncPoint = pPin->m_bNeedSyncPoint;
    if (bNeedSyncPoint && !(flags & SampleFlagSyncPoint)) return S_OK;

    const ULONG cbData = cbRecord - SampleHeaderSize;
    // Checked before waiting for a buffer, and again against the buffer the
    // allocator hands out.
    if (cbData > (ULONG)pPin->m_AllocProps.cbBuffer) {
        TracePrint("\nCNetDmx::Receive: dropped a sample of %u bytes for a %d-byte buffer on stream %d",
                   (unsigned)cbData, pPin->m_AllocProps.cbBuffer, iStream);
        // The decoder lost a sample: it restarts at the next sync point.
        pPin->m_bNeedSyncPoint = TRUE;
        return S_OK;
    }

    CComPtr<IMediaSample> pSample;
    hr = pPin->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* const pbData = pbRecord + SampleHeaderSize;
    CBlockSample* const pBlockSample = pPin->m_bOwnAllocator ? dynamic_cast<CBlockSample*>(pSample.p) : nullptr;
    if (pBlockSample) {
        // The sample takes the payload where it lies in the parse buffer;
        // past the share limit it gets a copy of its own.
        BYTE* pb = pbData;
        CParseBlock* pBlock = ShareBlock();
        if (!pBlock) {
            pBlock = CParseBlock::CreateCopy(pbData, (LONG)cbData);
            if (!pBlock) return E_OUTOFMEMORY;
            pb = pBlock->Memory();
        }
        pBlockSample->Wrap(pBlock, pb, (LONG)cbData);
    } else {
        BYTE* pbSample = nullptr;
        const LONG cbSize = pSample->GetSize();
        if (FAILED(pSample->GetPointer(&pbSample)) || !pbSample || cbSize < 0 || cbData > (ULONG)cbSize) {
            TracePrint("\nCNetDmx::Receive: dropped a sample of %u bytes for a %d-byte buffer on stream %d",
                       (unsigned)cbData, cbSize, iStream);
            pPin->m_bNeedSyncPoint = TRUE;
            return S_OK;
        }
        if (cbData > 0) std::memcpy(pbSample, pbData, cbData);
    }
    pSample->SetActualDataLength((LONG)cbData);
    pSample->SetSyncPoint((flags & SampleFlagSyncPoint) ? TRUE : FALSE);
    pSample->SetDiscontinuity(((flags & SampleFlagDiscontinuity) || bNeedSyncPoint) ? TRUE : FALSE);
    pPin->m_bNeedSyncPoint = FALSE;
    pSample->SetPreroll((flags & SampleFlagPreroll) ? TRUE : FALSE);
    if (flags & SampleFlagStartTime) {
        REFERENCE_TIME tStart = WrappingSub(NetRecordReadLE64(pbRecord + SampleHeaderStartTimeOffset), m_baseTime);
        REFERENCE_TIME tStop = tStart;
        if (flags & SampleFlagDuration) {
            tStop = WrappingAdd(tStart, NetRecordReadLE64(pbRecord + SampleHeaderDurationOffset));
        }
        pSample->SetTime(&tStart, &tStop);
    } else {
        pSample->SetTime(nullptr, nullptr);
    }
    pSample->SetMediaTime(nullptr, nullptr);
    hr = pPin->Deliver(pSample);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CNetDmx::QueueMessage() {
    BYTE* pbRecord = nullptr;
    ULONG cbRecord = 0;
    HRESULT hr = GetPacketPayload(&pbRecord, &cbRecord);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return S_OK;
    const UINT cch = cbRecord / sizeof(OLECHAR);
    CAutoLock lock(&m_csMessages);
    if (m_cMessages >= m_cMessageSlots) return S_OK;
    BSTR bstr = SysAllocStringLen(nullptr, cch);
    if (!bstr) return S_OK;
    // The payload is not aligned for UTF-16 units: copied as bytes.
    if (cch > 0) std::memcpy(bstr, pbRecord, cch * sizeof(OLECHAR));
    m_ppMessages[m_iMessageWrite] = bstr;
    m_iMessageWrite = (m_iMessageWrite + 1) % m_cMessageSlots;
    m_cMessages++;
    return S_OK;
}

HRESULT CNetDmx::RecordIfRunning() {
    if (m_State != State_Running) return S_OK;
    CAutoLock lock(&m_csRecord);
    HRESULT hr = S_OK;
    if (!m_bRecordingStarted) {
        const NetPacketType type = (NetPacketType)PacketType();
        if ((type != NetPacketType::StreamHeader && type != NetPacketType::EncryptedStreamHeader) ||
            !m_bstrOutputFileName) {
            return S_OK;
        }
        hr = OpenRecording();
        if (hr == S_OK) m_bRecordingStarted = TRUE;
    }
    if (SUCCEEDED(hr) && m_bRecordingStarted) hr = RecordPacket();
    if (FAILED(hr)) {
        NotifyStreamError(hr);
        return hr;
    }
    return S_OK;
}

HRESULT CNetDmx::RecordPacket() {
    CAutoLock lock(&m_csRecord);
    HRESULT hr = OpenRecording();
    if (hr != S_OK) return hr;
    const DWORD cbPayload = NetPacketReadLE32(m_pData + PacketHeaderPayloadLengthOffset);
    const DWORD cbPacket = (DWORD)NetPacketSize(cbPayload);
    const BYTE* pb = m_pData;
    DWORD cbLeft = cbPacket;
    // A write that reports fewer bytes than asked for is continued; one
    // that makes no progress is a full medium.
    while (cbLeft > 0) {
        DWORD cbWritten = 0;
        if (!WriteFile(m_hRecordFile, pb, cbLeft, &cbWritten, nullptr)) return RecordingError();
        if (cbWritten == 0 || cbWritten > cbLeft) return kStorageFacilityBase + ERROR_DISK_FULL;
        pb += cbWritten;
        cbLeft -= cbWritten;
    }
    return S_OK;
}

HRESULT CNetDmx::OpenRecording() {
    CAutoLock lock(&m_csRecord);
    if (!m_bstrOutputFileName) return S_FALSE;
    if (m_hRecordFile != INVALID_HANDLE_VALUE) return S_OK;
    const UINT cch = SysStringLen(m_bstrOutputFileName);
    const int cbName = WideCharToMultiByte(CP_ACP, 0, m_bstrOutputFileName, (int)cch, nullptr, 0, nullptr, nullptr);
    if (cbName <= 0) return RecordingError();
    char* pszName = new (std::nothrow) char[(size_t)cbName + 1];
    if (!pszName) return E_OUTOFMEMORY;
    WideCharToMultiByte(CP_ACP, 0, m_bstrOutputFileName, (int)cch, pszName, cbName, nullptr, nullptr);
    pszName[cbName] = 0;
    m_hRecordFile =
        CreateFileA(pszName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    delete[] pszName;
    if (m_hRecordFile == INVALID_HANDLE_VALUE) return RecordingError();
    return S_OK;
}

HRESULT CNetDmx::CloseRecording() {
    CAutoLock lock(&m_csRecord);
    if (m_hRecordFile == INVALID_HANDLE_VALUE) return S_OK;
    m_bRecordingStarted = FALSE;
    if (!CloseHandle(m_hRecordFile)) return RecordingError();
    m_hRecordFile = INVALID_HANDLE_VALUE;
    return S_OK;
}

HRESULT CNetDmx::RecordingError() {
    const DWORD dwError = GetLastError();
    return dwError == 0 ? E_FAIL : kStorageFacilityBase + (HRESULT)dwError;
}
