#include "netdmx/pullpin.h"

#include "filtercommon/codenames.h"
#include "platform/atl/comptr.h"
#include "filtercommon/streamtime.h"
#include "interfaces/streamingasyncreader.h"
#include "filtercommon/trace.h"
#include "winsock2.h"

namespace {

const HRESULT kEndOfData = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
// A live read that saw nothing arrive.
const HRESULT kLiveReadTimeout = HRESULT_FROM_WIN32(WSAETIMEDOUT);

// Byte positions times 10^7 must fit a signed 64-bit value.
constexpr LONGLONG kMaxReaderLength = 922337203685LL;

// A worker that is told to stop collects at most this many samples from a
// flushed reader; each was requested by the worker, so a sound reader has
// far fewer.
constexpr int kMaxCancelledSamples = 4096;

LONGLONG AlignDown(LONGLONG x, LONG align) { return x & ~(LONGLONG)(align - 1); }

LONGLONG AlignUp(LONGLONG x, LONG align) { return AlignDown(x + align - 1, align); }

// Holds the worker's access lock (a bare critical section) for a scope.
class VORN_SCOPED_CAPABILITY CAccessLock {
public:
    explicit CAccessLock(CRITICAL_SECTION* pcs) VORN_ACQUIRE(pcs) : m_pcs(pcs) { EnterCriticalSection(m_pcs); }
    ~CAccessLock() VORN_RELEASE() { LeaveCriticalSection(m_pcs); }
    CAccessLock(const CAccessLock&) = delete;
    CAccessLock& operator=(const CAccessLock&) = delete;

private:
    CRITICAL_SECTION* m_pcs;
};

}  // namespace

CPullPin::CPullPin()
    : CAMThread(nullptr),
      m_pReader(nullptr),
      m_tStart(0),
      m_tStop(0),
      m_tDuration(0),
      m_bSync(FALSE),
      m_cReaderFlush(0),
      m_State(TM_Exit),
      m_pAlloc(nullptr) {}

CPullPin::~CPullPin() {
    // The most derived class has disconnected already: the worker calls its
    // virtual operations and must not outlive it.
    Disconnect();
}

HRESULT CPullPin::Connect(IUnknown* pUnk, IMemAllocator* pAlloc, BOOL bSync) {
    CheckPointer(pUnk, E_POINTER);
    CAccessLock lock(&m_AccessLock);
    if (m_pReader) return VFW_E_ALREADY_CONNECTED;
    HRESULT hr = pUnk->QueryInterface(IID_PPV_ARGS(&m_pReader));
    if (FAILED(hr)) {
        m_pReader = nullptr;
        return hr;
    }
    hr = DecideAllocator(pAlloc, nullptr);
    if (FAILED(hr)) {
        Disconnect();
        return hr;
    }
    LONGLONG llTotal = 0, llAvailable = 0;
    hr = m_pReader->Length(&llTotal, &llAvailable);
    if (SUCCEEDED(hr) && (llTotal < 0 || llTotal > kMaxReaderLength)) hr = E_UNEXPECTED;
    if (FAILED(hr)) {
        Disconnect();
        return hr;
    }
    m_tDuration = m_tStop = llTotal * UNITS;
    m_tStart = 0;
    m_bSync = bSync;
    return S_OK;
}

HRESULT CPullPin::Disconnect() {
    CAccessLock lock(&m_AccessLock);
    StopThread();
    if (m_pReader) {
        m_pReader->Release();
        m_pReader = nullptr;
    }
    if (m_pAlloc) {
        m_pAlloc->Release();
        m_pAlloc = nullptr;
    }
    return S_OK;
}

HRESULT CPullPin::DecideAllocator(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    ALLOCATOR_PROPERTIES request = {};
    if (!pProps) {
        // A stored stream is read in large pieces: each read ends inside a
        // packet, whose start the parse buffer carries into its next block,
        // so larger reads carry less of the stream twice. A live reader's
        // reads stay small, each returning what has arrived.
        CComQIPtr<IStreamingAsyncReader> pLive(m_pReader);
        request.cBuffers = 3;
        request.cbBuffer = pLive ? DEFAULT_BUFFER_SIZE : kFileReadSize;
        request.cbAlign = 0;
        request.cbPrefix = 0;
        pProps = &request;
    }
    if (m_pAlloc) {
        m_pAlloc->Release();
        m_pAlloc = nullptr;
    }
    HRESULT hr = m_pReader->RequestAllocator(pAlloc, pProps, &m_pAlloc);
    if (FAILED(hr)) m_pAlloc = nullptr;
    return hr;
}

HRESULT CPullPin::Seek(REFERENCE_TIME tStart, REFERENCE_TIME tStop) {
    CAccessLock lock(&m_AccessLock);
    const BOOL bRunning = m_State == TM_Start;
    if (bRunning) {
        BeginFlush();
        PauseThread();
        EndFlush();
    }
    m_tStart = tStart;
    m_tStop = tStop;
    return bRunning ? StartThread() : S_OK;
}

HRESULT CPullPin::Active() { return StartThread(); }

HRESULT CPullPin::Inactive() {
    StopThread();
    return S_OK;
}

IAsyncReader* CPullPin::GetReader() {
    CAccessLock lock(&m_AccessLock);
    if (m_pReader) m_pReader->AddRef();
    return m_pReader;
}

HRESULT CPullPin::StartThread() {
    CAccessLock lock(&m_AccessLock);
    if (!m_pAlloc || !m_pReader) return E_UNEXPECTED;
    if (!ThreadExists()) {
        HRESULT hr = m_pAlloc->Commit();
        if (FAILED(hr)) return hr;
        if (!Create()) {
            m_pAlloc->Decommit();
            return E_FAIL;
        }
    }
    m_State = TM_Start;
    return (HRESULT)CallWorker(TM_Start);
}

HRESULT CPullPin::PauseThread() {
    CAccessLock lock(&m_AccessLock);
    if (!ThreadExists()) return E_UNEXPECTED;
    // The state changes before the flush makes the worker's read fail, so
    // that the worker's owner can tell that failure from one of the stream.
    const ThreadMsg previous = m_State.exchange(TM_Pause);
    HRESULT hr = ReaderBeginFlush();
    if (FAILED(hr)) {
        m_State = previous;
        return hr;
    }
    hr = (HRESULT)CallWorker(TM_Pause);
    ReaderEndFlush();
    return hr;
}

HRESULT CPullPin::StopThread() {
    CAccessLock lock(&m_AccessLock);
    if (!ThreadExists()) return S_FALSE;
    // A reader that refuses the flush does not keep the worker alive: the
    // worker sees the exit request when its current read returns, and the
    // reader must not be released while it still runs. The state changes
    // first, as in PauseThread.
    m_State = TM_Exit;
    const BOOL bFlushed = SUCCEEDED(ReaderBeginFlush());
    CallWorker(TM_Exit);
    if (bFlushed) ReaderEndFlush();
    Close();
    if (m_pAlloc) m_pAlloc->Decommit();
    return S_OK;
}

HRESULT CPullPin::ReaderBeginFlush() {
    CAutoLock lock(&m_csReaderFlush);
    if (!m_pReader) return E_UNEXPECTED;
    if (++m_cReaderFlush == 1) {
        HRESULT hr = m_pReader->BeginFlush();
        if (FAILED(hr)) {
            m_cReaderFlush--;
            return hr;
        }
    }
    return S_OK;
}

HRESULT CPullPin::ReaderEndFlush() {
    CAutoLock lock(&m_csReaderFlush);
    if (!m_pReader || m_cReaderFlush <= 0) return E_UNEXPECTED;
    if (--m_cReaderFlush == 0) {
        HRESULT hr = m_pReader->EndFlush();
        if (FAILED(hr)) {
            m_cReaderFlush++;
            return hr;
        }
    }
    return S_OK;
}

void CPullPin::CleanupCancelled() {
    for (int i = 0; i < kMaxCancelledSamples; i++) {
        CComPtr<IMediaSample> pSample;
        DWORD_PTR dwUser = 0;
        m_pReader->WaitForNext(0, &pSample, &dwUser);
        if (!pSample) return;
    }
}

DWORD CPullPin::ThreadProc() {
    for (;;) {
        const DWORD dwRequest = GetRequest();
        switch (dwRequest) {
            case TM_Pause:
                Reply(S_OK);
                break;
            case TM_Start:
                Reply(S_OK);
                Process();
                break;
            case TM_Exit:
                Reply(S_OK);
                return 0;
            default:
                Reply((DWORD)E_UNEXPECTED);
                break;
        }
        // Whatever a finished or interrupted run left queued in the reader.
        if (SUCCEEDED(ReaderBeginFlush())) {
            CleanupCancelled();
            ReaderEndFlush();
        }
    }
}

void CPullPin::Process() {
    if (m_tStop <= m_tStart) {
        EndOfStream();
        return;
    }
    ALLOCATOR_PROPERTIES props = {};
    m_pAlloc->GetProperties(&props);
    LONG align = props.cbAlign;
    if (align < 1 || (align & (align - 1)) != 0) align = 1;

    const REFERENCE_TIME tStart = AlignDown(m_tStart / UNITS, align) * UNITS;
    REFERENCE_TIME tCurrent = tStart;
    const REFERENCE_TIME tStop = m_tStop < m_tDuration ? m_tStop : m_tDuration;
    const REFERENCE_TIME tAlignStop = AlignUp(tStop / UNITS, align) * UNITS;
    TracePrint("\n\nCPullPin::Process: Starting to read: tStart = %s, tStop = %s", FormatSize64(tStart / UNITS),
               FormatSize64(tStop / UNITS));

    // A failed QueryInterface hands back no reference, whatever it left in
    // the out pointer.
    CComPtr<IStreamingAsyncReader> pLive;
    if (FAILED(m_pReader->QueryInterface(IID_PPV_ARGS(&pLive)))) pLive.Detach();
    BOOL bEnd;
    if (pLive) {
        bEnd = ProcessLive(pLive, tStart, tStop, tAlignStop, &tCurrent);
    } else if (props.cbBuffer > 0 && ReadsInPlace()) {
        bEnd = ProcessFileInPlace(tStart, tStop, tAlignStop, &tCurrent, props.cbBuffer);
    } else {
        bEnd = ProcessFile(tStart, tStop, tAlignStop, &tCurrent, props.cBuffers);
    }
    pLive.Release();
    if (!bEnd) return;

    TracePrint("\nNetDmx::Process: read loop ended. Sending EOF. tCurrent = %lldKB, tStop = %lldKB",
               (long long)(tCurrent / UNITS / 1024), (long long)(tStop / UNITS / 1024));
    EndOfStream();
}

BOOL CPullPin::ProcessFile(REFERENCE_TIME tStart, REFERENCE_TIME tStop, REFERENCE_TIME tAlignStop,
                           REFERENCE_TIME* ptCurrent, LONG cBuffers) {
    BOOL bDiscontinuity = TRUE;
    while (*ptCurrent < tAlignStop) {
        if (CheckRequest(nullptr, 0)) return FALSE;
        // With more than one buffer a second read is always in flight.
        if (cBuffers > 1) {
            HRESULT hr = QueueSample(ptCurrent, tAlignStop, bDiscontinuity);
            bDiscontinuity = FALSE;
            if (hr == kEndOfData) return TRUE;
            if (FAILED(hr)) return FALSE;
        }
        BOOL bEnded = FALSE;
        while (*ptCurrent < tAlignStop) {
            HRESULT hr = QueueSample(ptCurrent, tAlignStop, bDiscontinuity);
            bDiscontinuity = FALSE;
            if (hr == kEndOfData) {
                bEnded = TRUE;
                break;
            }
            if (FAILED(hr)) return FALSE;
            hr = CollectAndDeliver(tStart, tStop);
            if (hr == kEndOfData) {
                bEnded = TRUE;
                break;
            }
            if (hr != S_OK) return FALSE;
        }
        if (cBuffers > 1) {
            HRESULT hr = CollectAndDeliver(tStart, tStop);
            if (hr == kEndOfData) return TRUE;
            if (FAILED(hr)) return FALSE;
        }
        // Nothing lies beyond the end of the data.
        if (bEnded) return TRUE;
    }
    return TRUE;
}

BOOL CPullPin::ProcessFileInPlace(REFERENCE_TIME tStart, REFERENCE_TIME tStop, REFERENCE_TIME tAlignStop,
                                  REFERENCE_TIME* ptCurrent, LONG cbRead) {
    while (*ptCurrent < tAlignStop) {
        if (CheckRequest(nullptr, 0)) return FALSE;
        // The pieces the sample loop would read, so that both see the same
        // reads and the same ends.
        LONGLONG cb = (tAlignStop - *ptCurrent) / UNITS;
        if (cb > cbRead) cb = cbRead;
        BYTE* pb = GetReadTarget((LONG)cb);
        if (!pb) {
            OnError(E_OUTOFMEMORY);
            return FALSE;
        }
        HRESULT hr = m_pReader->SyncRead(*ptCurrent / UNITS, (LONG)cb, pb);
        if (hr == kEndOfData) return TRUE;
        if (hr == S_FALSE) {
            // The data ends inside this piece: the sample loop's read says
            // where, and the next read meets the end.
            hr = QueueSample(ptCurrent, tAlignStop, FALSE);
            if (hr == kEndOfData) return TRUE;
            if (FAILED(hr)) return FALSE;
            hr = CollectAndDeliver(tStart, tStop);
            if (hr == kEndOfData) return TRUE;
            if (hr != S_OK) return FALSE;
            continue;
        }
        if (FAILED(hr)) {
            OnError(hr);
            return FALSE;
        }
        *ptCurrent += (REFERENCE_TIME)cb * UNITS;
        hr = ReceiveRead((LONG)cb);
        if (FAILED(hr)) {
            OnError(hr);
            return FALSE;
        }
        if (hr != S_OK) return FALSE;
    }
    return TRUE;
}

BOOL CPullPin::ProcessLive(IStreamingAsyncReader* pLive, REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                           REFERENCE_TIME tAlignStop, REFERENCE_TIME* ptCurrent) {
    BOOL bDiscontinuity = TRUE;
    while (*ptCurrent < tAlignStop) {
        if (CheckRequest(nullptr, 0)) return FALSE;
        CComPtr<IMediaSample> pSample;
        HRESULT hr = m_pAlloc->GetBuffer(&pSample, nullptr, nullptr, 0);
        if (FAILED(hr)) {
            OnError(hr);
            return FALSE;
        }
        BYTE* pb = nullptr;
        const LONG cbSize = pSample->GetSize();
        if (cbSize <= 0 || FAILED(pSample->GetPointer(&pb))) {
            OnError(E_UNEXPECTED);
            return FALSE;
        }
        REFERENCE_TIME tStopThis = *ptCurrent + (REFERENCE_TIME)cbSize * UNITS;
        if (tStopThis > tAlignStop) tStopThis = tAlignStop;
        const LONG cbWanted = (LONG)((tStopThis - *ptCurrent) / UNITS);
        LONG cbRead = 0;
        hr = ReadDataWithRetry(pLive, *ptCurrent / UNITS, cbWanted, pb, &cbRead);
        if (hr == kEndOfData) {
            TracePrint("\nNetDmx::Process: ReadData returned EOF");
            return TRUE;
        }
        // A count outside the buffer is the reader's fault, not data.
        if (SUCCEEDED(hr) && (cbRead < 0 || cbRead > cbWanted)) hr = E_UNEXPECTED;
        if (FAILED(hr)) {
            TracePrint("\nNetDmx::Process: ReadData failed %s", TraceHResultName(hr));
            OnError(hr);
            return FALSE;
        }
        tStopThis = *ptCurrent + (REFERENCE_TIME)cbRead * UNITS;
        pSample->SetTime(ptCurrent, &tStopThis);
        *ptCurrent = tStopThis;
        pSample->SetActualDataLength(cbRead);
        pSample->SetDiscontinuity(bDiscontinuity);
        bDiscontinuity = FALSE;
        hr = DeliverSample(pSample.Detach(), tStart, tStop);
        if (FAILED(hr)) {
            OnError(hr);
            return FALSE;
        }
        if (hr != S_OK) return FALSE;
    }
    return TRUE;
}

HRESULT CPullPin::ReadDataWithRetry(IStreamingAsyncReader* pLive, LONGLONG llPos, LONG lLength, BYTE* pBuffer,
                                    LONG* plRead) {
    const DWORD dwStart = GetTickCount();
    StarvationGuard guard;
    while (GetTickCount() - dwStart < kLiveReadWindowMs) {
        HRESULT hr = pLive->ReadData(kLiveReadSliceMs, llPos, lLength, pBuffer, plRead);
        if (hr != kLiveReadTimeout) {
            guard.End();
            return hr;
        }
        guard.OnTimeout(this);
    }
    guard.End();
    return kLiveReadTimeout;
}

HRESULT CPullPin::QueueSample(REFERENCE_TIME* ptCurrent, REFERENCE_TIME tAlignStop, BOOL bDiscontinuity) {
    CComPtr<IMediaSample> pSample;
    HRESULT hr = m_pAlloc->GetBuffer(&pSample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    const LONG cbSize = pSample->GetSize();
    if (cbSize <= 0) return OnError(E_UNEXPECTED);
    REFERENCE_TIME tStopThis = *ptCurrent + (REFERENCE_TIME)cbSize * UNITS;
    if (tStopThis > tAlignStop) tStopThis = tAlignStop;
    pSample->SetTime(ptCurrent, &tStopThis);
    *ptCurrent = tStopThis;
    pSample->SetDiscontinuity(bDiscontinuity);
    hr = m_pReader->Request(pSample, 0);
    if (FAILED(hr)) return OnError(hr);
    // The reader holds the sample until WaitForNext hands it back.
    pSample.Detach();
    return S_OK;
}

HRESULT CPullPin::CollectAndDeliver(REFERENCE_TIME tStart, REFERENCE_TIME tStop) {
    CComPtr<IMediaSample> pSample;
    DWORD_PTR dwUser = 0;
    HRESULT hr = m_pReader->WaitForNext(INFINITE, &pSample, &dwUser);
    if (FAILED(hr)) return OnError(hr);
    if (!pSample) return OnError(E_FAIL);
    hr = DeliverSample(pSample.Detach(), tStart, tStop);
    if (FAILED(hr)) return OnError(hr);
    return hr;
}

HRESULT CPullPin::DeliverSample(IMediaSample* pSample, REFERENCE_TIME tStart, REFERENCE_TIME tStop) {
    REFERENCE_TIME tSampleStart = 0, tSampleStop = 0;
    pSample->GetTime(&tSampleStart, &tSampleStop);
    if (tSampleStop > tStop) tSampleStop = tStop;
    tSampleStart -= tStart;
    tSampleStop -= tStart;
    pSample->SetTime(&tSampleStart, &tSampleStop);
    HRESULT hr = Receive(pSample);
    pSample->Release();
    return hr;
}

void StarvationGuard::OnTimeout(CPullPin* pPin) {
    if (m_pHeld) return;
    if (pPin->ReportStarvation(TRUE)) m_pHeld = pPin;
}

void StarvationGuard::End() {
    if (!m_pHeld) return;
    m_pHeld->ReportStarvation(FALSE);
    m_pHeld = nullptr;
}
