#include "netmux/basemux.h"

#include <cstdio>
#include <new>

#include "netmux/basemuxinputpin.h"
#include "netmux/basemuxoutputpin.h"
#include "netmux/muxpospassthru.h"
#include "filtercommon/streamtime.h"
#include "filtercommon/trace.h"
#include "interfaces/vornids.h"

namespace {

// "Input %.2d" / "Output %.2d" as a pin name.
void FormatPinName(const char* pszFormat, int n, WCHAR* pName, size_t cch) {
    char text[32];
    int len = std::snprintf(text, sizeof(text), pszFormat, n);
    size_t i = 0;
    for (; len > 0 && i + 1 < cch && i < (size_t)len; ++i) pName[i] = (WCHAR)(unsigned char)text[i];
    pName[i] = 0;
}

// Holds the derived class's packet lock for a scope, when it has one.
class VORN_SCOPED_CAPABILITY CPacketLockHolder {
public:
    explicit CPacketLockHolder(CCritSec* pLock) VORN_ACQUIRE(pLock) : m_pLock(pLock) {
        if (m_pLock) m_pLock->Lock();
    }
    ~CPacketLockHolder() VORN_RELEASE() {
        if (m_pLock) m_pLock->Unlock();
    }
    CPacketLockHolder(const CPacketLockHolder&) = delete;
    CPacketLockHolder& operator=(const CPacketLockHolder&) = delete;

private:
    CCritSec* const m_pLock;
};

}  // namespace

CBaseMux::CBaseMux(LPUNKNOWN pUnk)
    : CBaseFilter(NAME("VORN Network Multiplexer (2.0)"), pUnk, &m_csFilter, CLSID_QVNetMux),
      CAMThread(),
      m_pPosition(nullptr),
      m_nInputs(1),
      m_nMaxInputs(16),
      m_ppInputs(nullptr),
      m_pOutput(nullptr),
      m_bLiveSource(FALSE),
      m_rtMaxQueueDuration(50000000),
      m_evSampleQueued(FALSE),
      m_bWorkerDraining(FALSE),
      m_nSamplesQueued(0),
      m_evQueueRoom(TRUE),
      m_evStopping(TRUE) {
    // Without the pin table the filter has no pins and refuses to work
    // rather than crash; GetPin checks it.
    m_ppInputs = new (std::nothrow) CBaseMuxInputPin*[m_nMaxInputs]();
}

BOOL CBaseMux::StartWorker() { return ThreadExists() || Create(); }

CBaseMux::~CBaseMux() {
    EndWorker();
    delete m_pPosition;
    m_pPosition = nullptr;
    if (m_ppInputs) {
        for (int i = 0; i < m_nInputs; ++i) {
            delete m_ppInputs[i];
            m_ppInputs[i] = nullptr;
        }
        delete[] m_ppInputs;
        m_ppInputs = nullptr;
    }
    delete m_pOutput;
    m_pOutput = nullptr;
}

void CBaseMux::EndWorker() {
    if (!ThreadExists()) return;
    CallWorker(RequestExit);
    Close();
}

STDMETHODIMP CBaseMux::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) return GetSeekingInterface(riid, ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// Pins

int CBaseMux::GetPinCount() {
    CAutoLock lock(&m_csPins);
    return m_nInputs + 1;
}

CBasePin* CBaseMux::GetPin(int n) {
    CAutoLock lock(&m_csPins);
    if (n < 0 || n > m_nInputs || !m_ppInputs) return nullptr;
    WCHAR name[32];
    HRESULT hr = S_OK;
    if (n < m_nInputs) {
        if (!m_ppInputs[n]) {
            FormatPinName("Input %.2d", n + 1, name, 32);
            CBaseMuxInputPin* pPin = new (std::nothrow) CBaseMuxInputPin(&hr, this, n, name);
            if (pPin && FAILED(hr)) {
                delete pPin;
                pPin = nullptr;
            }
            m_ppInputs[n] = pPin;
        }
        return m_ppInputs[n];
    }
    if (!m_pOutput) {
        FormatPinName("Output %.2d", 1, name, 32);
        CBaseMuxOutputPin* pPin = new (std::nothrow) CBaseMuxOutputPin(&hr, this, 0, name);
        if (pPin && FAILED(hr)) {
            delete pPin;
            pPin = nullptr;
        }
        m_pOutput = pPin;
    }
    return m_pOutput;
}

int CBaseMux::GetInputPinCount() {
    CAutoLock lock(&m_csPins);
    return m_nInputs;
}

CBaseMuxInputPin* CBaseMux::GetInputPin(int i) {
    CAutoLock lock(&m_csPins);
    if (i < 0 || i >= m_nInputs) return nullptr;
    return static_cast<CBaseMuxInputPin*>(GetPin(i));
}

CBaseMuxOutputPin* CBaseMux::GetOutputPin() {
    CAutoLock lock(&m_csPins);
    return static_cast<CBaseMuxOutputPin*>(GetPin(m_nInputs));
}

CBaseMuxInputPin* CBaseMux::ExistingInputPin(int i) {
    CAutoLock lock(&m_csPins);
    if (i < 0 || i >= m_nInputs || !m_ppInputs) return nullptr;
    return m_ppInputs[i];
}

BOOL CBaseMux::IsInputConnected(int i) {
    CBaseMuxInputPin* pPin = ExistingInputPin(i);
    return pPin && pPin->IsConnected();
}

HRESULT CBaseMux::CompleteConnect(int pin, IPin* /*pReceivePin*/) {
    CAutoLock lock(&m_csPins);
    if (pin >= m_nInputs || m_nInputs >= m_nMaxInputs || !m_ppInputs) return S_OK;
    for (int i = 0; i < m_nInputs; ++i) {
        if (i == pin) continue;
        if (!m_ppInputs[i] || !m_ppInputs[i]->IsConnected()) return S_OK;
    }
    m_nInputs++;
    IncrementPinVersion();
    return S_OK;
}

HRESULT CBaseMux::OnStartStreaming() { return S_OK; }
HRESULT CBaseMux::OnStopStreaming() { return S_OK; }
HRESULT CBaseMux::CheckMediaType(int /*pin*/, const CMediaType* /*pmt*/) { return S_OK; }
HRESULT CBaseMux::SetMediaType(int /*pin*/, const CMediaType* /*pmt*/) { return S_OK; }
HRESULT CBaseMux::GetMediaType(int /*pin*/, int /*position*/, CMediaType* /*pmt*/) { return VFW_S_NO_MORE_ITEMS; }
HRESULT CBaseMux::CheckConnect(int /*pin*/, IPin* /*pPeer*/) { return S_OK; }
HRESULT CBaseMux::BreakConnect(int /*pin*/) { return S_OK; }

HRESULT CBaseMux::DecideBufferSize(int /*pin*/, IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    CheckPointer(pAlloc, E_POINTER);
    CheckPointer(pProps, E_POINTER);
    if (pProps->cBuffers < 1) pProps->cBuffers = 1;
    if (pProps->cbBuffer < DEFAULT_BUFFER_SIZE) pProps->cbBuffer = DEFAULT_BUFFER_SIZE;
    pProps->cbAlign = 4;
    pProps->cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual;
    return pAlloc->SetProperties(pProps, &actual);
}

int CBaseMux::GetPinDirection(int pin) {
    CBasePin* pPin = GetPin(pin);
    if (!pPin) return -1;
    PIN_DIRECTION dir;
    if (FAILED(pPin->QueryDirection(&dir))) return -1;
    return (int)dir;
}

HRESULT CBaseMux::GetSeekingInterface(REFIID riid, void** ppv) {
    CAutoLock lock(&m_csPins);
    if (!m_pPosition) {
        CBasePin* pInput = GetPin(0);
        HRESULT hr = S_OK;
        CMuxPosPassThru* pPosition =
            new (std::nothrow) CMuxPosPassThru(GetOwner(), &hr, pInput ? static_cast<IPin*>(pInput) : nullptr);
        if (!pPosition) return E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete pPosition;
            return E_NOINTERFACE;
        }
        m_pPosition = pPosition;
    }
    return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
}

CMuxPosPassThru* CBaseMux::PositionPassThru() {
    CAutoLock lock(&m_csPins);
    return m_pPosition;
}

HRESULT CBaseMux::EndFlush(int pin) {
    CMuxPosPassThru* pPosition = pin == 0 ? PositionPassThru() : nullptr;
    if (pPosition) pPosition->ResetMediaTime();
    return S_OK;
}

HRESULT CBaseMux::OnReceive(int pin, IMediaSample* pSample) {
    CMuxPosPassThru* pPosition = pin == 0 ? PositionPassThru() : nullptr;
    if (pPosition) pPosition->RegisterMediaTime(pSample);
    return S_OK;
}

HRESULT CBaseMux::WriteOutput(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop) {
    CBaseMuxOutputPin* pOutput = GetOutputPin();
    if (!pOutput) return E_FAIL;
    return pOutput->WriteBytes(pb, cb, rtStart, rtStop);
}

HRESULT CBaseMux::WriteSample(CSampleQueueNode* /*pNode*/) { return S_OK; }

BOOL CBaseMux::ShouldPrune() { return IsLiveSource(); }

REFERENCE_TIME CBaseMux::GetMaxQueueDuration() {
    CAutoLock lock(&m_csQueues);
    return m_rtMaxQueueDuration;
}

void CBaseMux::SetMaxQueueDuration(REFERENCE_TIME rt) {
    CAutoLock lock(&m_csQueues);
    m_rtMaxQueueDuration = rt;
}

// ---------------------------------------------------------------------------
// Queues

CBaseMux::QueueScan CBaseMux::ScanQueues() {
    QueueScan scan;
    REFERENCE_TIME rtEarliest = 0, rtLatest = 0;
    int n = GetInputPinCount();
    for (int i = 0; i < n; ++i) {
        CBaseMuxInputPin* pPin = ExistingInputPin(i);
        if (!pPin || !pPin->IsConnected()) continue;
        scan.connected++;
        CSampleQueue* pQueue = pPin->Queue();
        CAutoLock lock(pQueue->Lock());
        if (pQueue->m_nNodes <= 0) continue;
        REFERENCE_TIME rtOldest = pQueue->GetOldestStart();
        REFERENCE_TIME rtNewest = pQueue->GetNewestStop();
        if (scan.nonEmpty == 0 || rtOldest < rtEarliest) {
            rtEarliest = rtOldest;
            scan.chosen = i;
        }
        if (scan.nonEmpty == 0 || rtNewest > rtLatest) rtLatest = rtNewest;
        scan.nonEmpty++;
    }
    if (scan.nonEmpty > 0) scan.span = (REFERENCE_TIME)((ULONGLONG)rtLatest - (ULONGLONG)rtEarliest);
    return scan;
}

BOOL CBaseMux::HasRoom(const QueueScan& scan) const {
    return !(scan.nonEmpty == scan.connected && scan.span >= m_rtMaxQueueDuration);
}

CSampleQueueNode* CBaseMux::GetNextSample(BOOL bForce) {
    BOOL bRoom;
    CSampleQueueNode* pNode = nullptr;
    {
        CAutoLock lock(&m_csQueues);
        QueueScan scan = ScanQueues();
        bRoom = HasRoom(scan);
        if (scan.nonEmpty > 0 && (bForce || scan.nonEmpty == scan.connected)) {
            CBaseMuxInputPin* pPin = ExistingInputPin(scan.chosen);
            if (pPin) pNode = pPin->Queue()->RemoveOldest();
        }
    }
    // Set once the queue lock is free: a producer released here goes
    // straight on to take it in QueueSample, and would otherwise wake only
    // to sleep again on the lock until this thread let go of it. A producer
    // that started a wait in between is released too and queues one sample
    // over the limit, as any released producer may (it does not look at the
    // rule again).
    if (bRoom) m_evQueueRoom.Set();
    return pNode;
}

HRESULT CBaseMux::DeliverQueued(BOOL bForce) {
    for (;;) {
        // A Stop on its way flushes the queues anyway; writing them out now,
        // with pacing already switched off for the Stop, would only keep the
        // Stop waiting (a drain at the end of the stream holds the receive
        // lock).
        if (m_evStopping.Check()) return VFW_E_WRONG_STATE;
        // The worker's pass ends at a pending request. A request ends every
        // pacing wait, so a pass that went on would write the rest of the
        // queues unpaced while the requester (the end of the stream, a Stop)
        // waits for the reply.
        if (!bForce && CheckRequest(nullptr, 0)) return S_OK;
        CSampleQueueNode* pNode = GetNextSample(bForce);
        if (!pNode) return S_OK;
        HRESULT hr = WriteSample(pNode);
        // Back to its queue, whose next sample reuses the node's block.
        CBaseMuxInputPin* pPin = ExistingInputPin(pNode->m_nQueue);
        if (pPin) {
            pPin->Queue()->Recycle(pNode);
        } else {
            delete pNode;
        }
        if (FAILED(hr)) return hr;
    }
}

void CBaseMux::WaitForQueueRoom() {
    if (ShouldPrune()) PruneQueue();
    m_csQueues.Lock();
    if (!HasRoom(ScanQueues()) && !m_evStopping.Check()) {
        m_evQueueRoom.Reset();
        m_csQueues.Unlock();
        // Released by the worker (which drops what it cannot write until
        // there is room) or a pruning producer once there is room, or by a
        // Stop on its way. No second look at the rule: the released producer
        // queues its sample even if the queues are still full.
        m_evQueueRoom.Wait();
        return;
    }
    m_csQueues.Unlock();
}

HRESULT CBaseMux::QueueSample(int pin, IMediaSample* pSample, LONG cbSyncNode, LONG cbOtherNode) {
    WaitForQueueRoom();
    CBaseMuxInputPin* pPin = GetInputPin(pin);
    if (!pPin) return E_FAIL;
    // The copy is made before the queue lock is taken: the worker scans and
    // takes nodes under that lock (and recycles them under the queue's own),
    // and would otherwise wait out the copy of every large frame, a sleep and
    // a wake-up per sample. Only this producer's thread adds to this queue
    // (m_csReceive), so the nodes land as if queued under the lock at once.
    CSampleQueueNode* pChain = nullptr;
    HRESULT hr = pPin->Queue()->CopySample(pSample, cbSyncNode, cbOtherNode, &pChain);
    CAutoLock lock(&m_csQueues);
    pPin->Queue()->LinkNodes(pChain);
    // A draining worker looks at the count before it waits again: no wake
    // needed, which saves a wake-up per sample while it keeps up.
    m_nSamplesQueued.fetch_add(1);
    if (!m_bWorkerDraining.load()) m_evSampleQueued.Set();
    if (FAILED(hr)) TracePrint("\nCBaseMux::QueueSample: pPin->QueueSample failed 0x%08X", (unsigned)hr);
    return hr;
}

void CBaseMux::PruneQueue() {
    CAutoLock lock(&m_csQueues);
    int n = GetInputPinCount();
    for (int i = 0; i < n; ++i) {
        CBaseMuxInputPin* pPin = ExistingInputPin(i);
        if (!pPin || pPin->CurrentMediaType().majortype != MEDIATYPE_Video) continue;
        CSampleQueue* pQueue = pPin->Queue();
        CAutoLock queueLock(pQueue->Lock());
        LONGLONG llMs = pQueue->GetDuration() / 10000;
        int ms = llMs > INT32_MAX ? INT32_MAX : llMs < INT32_MIN ? INT32_MIN : (int)llMs;
        int bytes = pQueue->m_cbQueued;
        if (pQueue->DropGroup() == 0) {
            TracePrint("\nNETMUX::PruneQueue(%dms, %d bytes, bitrate=%dkbps)", ms, bytes, MulDiv(bytes, 8, ms));
        }
    }
    if (HasRoom(ScanQueues())) m_evQueueRoom.Set();
}

void CBaseMux::FlushQueues() {
    CAutoLock lock(&m_csQueues);
    int n = GetInputPinCount();
    for (int i = 0; i < n; ++i) {
        CBaseMuxInputPin* pPin = ExistingInputPin(i);
        if (pPin) pPin->Queue()->Flush();
    }
}

// ---------------------------------------------------------------------------
// End of stream

HRESULT CBaseMux::EndOfStream(int pin) {
    CMuxPosPassThru* pPosition = pin == 0 ? PositionPassThru() : nullptr;
    if (pPosition) pPosition->EOS();
    int n = GetInputPinCount();
    for (int i = 0; i < n; ++i) {
        CBaseMuxInputPin* pPin = ExistingInputPin(i);
        if (pPin && pPin->IsConnected() && !pPin->IsEndOfStream()) return S_OK;
    }
    HRESULT hr;
    if (IsLiveSource()) {
        FlushQueues();
        hr = (HRESULT)CallWorker(RequestStop);
    } else {
        hr = (HRESULT)CallWorker(RequestStop);
        if (SUCCEEDED(hr)) hr = DeliverQueued(TRUE);
    }
    if (FAILED(hr)) return hr;
    return DeliverEndOfStream();
}

HRESULT CBaseMux::DeliverEndOfStream() {
    CBaseMuxOutputPin* pOutput = GetOutputPin();
    if (pOutput && pOutput->IsConnected()) pOutput->DeliverEndOfStream();
    return S_OK;
}

// ---------------------------------------------------------------------------
// Worker

DWORD CBaseMux::ThreadProc() {
    for (;;) {
        DWORD dwRequest = GetRequest();
        switch (dwRequest) {
            case RequestStart:
            case 2:
                Reply(S_OK);
                WorkerLoop();
                break;
            case RequestStop:
                Reply(S_OK);
                break;
            case RequestExit:
                Reply(S_OK);
                return 0;
            default:
                Reply((DWORD)E_NOTIMPL);
                break;
        }
    }
}

void CBaseMux::WorkerLoop() {
    HANDLE handles[2] = {m_EventSend, m_evSampleQueued};
    for (;;) {
        // The request comes first: with both set, the lower index wins.
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
        m_bWorkerDraining.store(TRUE);
        const LONG nQueuedBefore = m_nSamplesQueued.load();
        // A pass that ends on a failed write leaves the rest queued. When
        // that leaves no room, a producer may be waiting that no new sample
        // will ever wake, so the worker keeps draining (every failed pass
        // drops a node) until there is room or a request comes.
        for (;;) {
            if (SUCCEEDED(DeliverQueued(FALSE)) || m_evStopping.Check()) break;
            CAutoLock lock(&m_csQueues);
            if (HasRoom(ScanQueues())) {
                m_evQueueRoom.Set();
                break;
            }
            if (CheckRequest(nullptr, 0)) break;
        }
        m_bWorkerDraining.store(FALSE);
        // Producers that queued while the worker drained did not wake it;
        // their wakes are owed now, as one: the next wait returns at once,
        // as it would have after their own sets.
        if (m_nSamplesQueued.load() != nQueuedBefore) m_evSampleQueued.Set();
    }
}

// ---------------------------------------------------------------------------
// State

void CBaseMux::DeactivatePins() {
    int n = GetPinCount();
    for (int i = 0; i < n; ++i) {
        CBasePin* pPin = GetPin(i);
        if (pPin && pPin->IsConnected()) pPin->Inactive();
    }
}

STDMETHODIMP CBaseMux::Pause() {
    CAutoLock filterLock(&m_csFilter);
    if (m_State == State_Paused) return S_OK;
    CAutoLock receiveLock(&m_csReceive);
    if (m_State != State_Stopped) return CBaseFilter::Pause();
    // Without a worker nothing would drain the queues.
    if (!StartWorker()) return E_OUTOFMEMORY;

    // Activating the output pin resets what the packet writer reads.
    CPacketLockHolder packetLock(PacketLock());
    HRESULT hr = OnStartStreaming();
    if (SUCCEEDED(hr)) {
        hr = CBaseFilter::Pause();
        if (SUCCEEDED(hr)) {
            CallWorker(RequestStart);
        } else {
            // The base filter may have activated some pins before one
            // failed, and it stays Stopped, so its own Stop would skip them:
            // deactivate them here and undo the start, so that no streaming
            // state is left behind a stopped filter.
            DeactivatePins();
            OnStopStreaming();
        }
    }
    return hr;
}

STDMETHODIMP CBaseMux::Stop() {
    CAutoLock filterLock(&m_csFilter);
    if (m_State == State_Stopped) return S_OK;

    // Before the receive lock: a producer waiting for room holds it, and a
    // worker write blocked in a pacing wait or in GetDeliveryBuffer holds the
    // packet lock. Release them all first, or Stop would wait behind them.
    {
        CAutoLock lock(&m_csQueues);
        m_evStopping.Set();
        m_evQueueRoom.Set();
    }
    CBaseMuxOutputPin* pOutput = GetOutputPin();
    if (pOutput && pOutput->IsConnected()) pOutput->DecommitAllocator();

    CAutoLock receiveLock(&m_csReceive);
    FILTER_STATE oldState = m_State;
    HRESULT hrStop;
    HRESULT hrStream = S_OK;
    {
        CPacketLockHolder packetLock(PacketLock());
        hrStop = CBaseFilter::Stop();
        if (SUCCEEDED(hrStop)) {
            hrStream = OnStopStreaming();
            if (FAILED(hrStream)) m_State = oldState;
        }
    }
    if (SUCCEEDED(hrStop)) {
        CallWorker(RequestStop);
        CMuxPosPassThru* pPosition = SUCCEEDED(hrStream) ? PositionPassThru() : nullptr;
        if (pPosition) pPosition->ResetMediaTime();
    }
    {
        CAutoLock lock(&m_csQueues);
        m_evStopping.Reset();
    }
    return S_OK;
}
