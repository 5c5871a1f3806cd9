#include "tests/netdmx/dmxtestfilters.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "netdmx/basedmxoutputpin.h"
#include "netdmx/netdmx.h"
#include "annotatedmutex.h"

namespace dmxtest {

namespace {

// The end-of-data code. ReadAt returns it, and Request and ReadAvailable compare against it to
// decide whether a read is refused outright.
const HRESULT kEndOfData = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
// ReadData returns this when its wait runs out before data arrives, the stream ends or a flush
// begins.
const HRESULT kLiveTimeout = (HRESULT)0x8007274C;

}  // namespace

// --- TestGraph ---------------------------------------------------------------

// --- TestReaderSource --------------------------------------------------------

TestReaderPin::TestReaderPin(TestReaderSource* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBasePin("test reader pin", pFilter, pLock, phr, u"Out", PINDIR_OUTPUT), m_pSource(pFilter) {}

STDMETHODIMP TestReaderPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IStreamingAsyncReader is offered only in live mode, so its presence is how a stored file is
    // told from a live source. Both interfaces resolve to the one nested reader, which derives
    // from IStreamingAsyncReader.
    if (riid == IID_IAsyncReader || (riid == IID_IStreamingAsyncReader && m_pSource->m_script.live)) {
        return GetInterface(static_cast<IStreamingAsyncReader*>(&m_pSource->m_reader), ppv);
    }
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT TestReaderPin::CheckMediaType(const CMediaType* pmt) {
    // Any subtype of the stream major type is accepted; other major types get S_FALSE.
    return *pmt->Type() == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT TestReaderPin::GetMediaType(int iPosition, CMediaType* pmt) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Stream);
    pmt->SetSubtype(&MEDIASUBTYPE_NetMuxStream);
    return S_OK;
}

TestReaderSource::TestReaderSource(ReaderScript script)
    : CBaseFilter("test reader source", nullptr, &m_csFilter, GUID_NULL),
      m_pin(this, &m_csFilter, nullptr),
      m_reader(this),
      m_script(std::move(script)) {
    // A stored source has all its bytes from the start, so any `arrived` the script set is
    // overridden.
    if (!m_script.live) m_script.arrived = m_script.bytes.size();
}

TestReaderSource::~TestReaderSource() {
    // Samples that completed but were never collected by WaitForNext are released here.
    for (Done& d : m_done) d.pSample->Release();
}

void TestReaderSource::Arrive(size_t cb) {
    vorn::MutexLock lock(m_lock);
    // Clamped to the script's size. For example, with 100 bytes and 90 arrived, Arrive(20) leaves
    // 100. The notify wakes ReadData and WaitForNext.
    m_script.arrived = std::min(m_script.bytes.size(), m_script.arrived + cb);
    m_changed.notify_all();
}

void TestReaderSource::EndLive() {
    vorn::MutexLock lock(m_lock);
    // Wakes ReadData waiters even when no bytes came; a read at or past `arrived` then gets end of
    // data from ReadAt.
    m_bLiveEnded = true;
    m_changed.notify_all();
}

int TestReaderSource::ReadDataCalls() {
    vorn::MutexLock lock(m_lock);
    return m_cReadData;
}

void TestReaderSource::SetWindowStart(LONGLONG llStart) {
    vorn::MutexLock lock(m_lock);
    m_script.windowStart = llStart;
}

std::vector<LONGLONG> TestReaderSource::TakeReadAvailablePositions() {
    vorn::MutexLock lock(m_lock);
    return std::exchange(m_readAvailablePositions, {});
}

int TestReaderSource::FlushCount() {
    vorn::MutexLock lock(m_lock);
    return m_cFlushes;
}

// Worked example with arrived 100: position 90 and length 20 copies 10 bytes and returns S_FALSE,
// while position 100 returns end of data. A zero length returns S_OK even past the end, because
// the length is checked before the end.
HRESULT TestReaderSource::ReadAt(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead) {
    *pcbRead = 0;
    if (llPosition < 0 || lLength < 0) return E_INVALIDARG;
    const LONGLONG end = (LONGLONG)m_script.arrived;
    if (lLength == 0) return S_OK;
    if (llPosition >= end) return kEndOfData;
    const LONGLONG cb = std::min<LONGLONG>(lLength, end - llPosition);
    // A fault covers the whole clipped range and nothing is read. With faultFrom 95, position 90
    // and length 5 reaches only 95 and succeeds, but length 6 fails.
    if (m_script.faultFrom >= 0 && llPosition + cb > m_script.faultFrom) return kReadFault;
    std::memcpy(pBuffer, m_script.bytes.data() + llPosition, (size_t)cb);
    *pcbRead = (LONG)cb;
    return cb == lLength ? S_OK : S_FALSE;
}

STDMETHODIMP TestReaderSource::Reader::QueryInterface(REFIID riid, void** ppv) {
    // Delegating to the pin gives the reader the pin's COM identity, and AddRef and Release go to
    // the filter, so the reader lives exactly as long as the filter.
    return m_pSource->m_pin.QueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) TestReaderSource::Reader::AddRef() { return m_pSource->AddRef(); }

STDMETHODIMP_(ULONG) TestReaderSource::Reader::Release() { return m_pSource->Release(); }

STDMETHODIMP TestReaderSource::Reader::RequestAllocator(IMemAllocator* /*pPreferred*/, ALLOCATOR_PROPERTIES* pProps,
                                                        IMemAllocator** ppActual) {
    if (!pProps || !ppActual) return E_POINTER;
    *ppActual = nullptr;
    IMemAllocator* pAlloc = nullptr;
    HRESULT hr = CreateMemoryAllocator(&pAlloc);
    if (FAILED(hr)) return hr;
    ALLOCATOR_PROPERTIES request = *pProps;
    // The standard allocator needs a power-of-two alignment, and 0 is not one.
    if (request.cbAlign == 0) request.cbAlign = 1;
    // Script values replace the caller's request. For example, cbBuffer 7 forces reads of at most
    // 7 bytes.
    if (m_pSource->m_script.cBuffers > 0) request.cBuffers = m_pSource->m_script.cBuffers;
    if (m_pSource->m_script.cbBuffer > 0) request.cbBuffer = m_pSource->m_script.cbBuffer;
    ALLOCATOR_PROPERTIES actual;
    hr = pAlloc->SetProperties(&request, &actual);
    if (FAILED(hr)) {
        pAlloc->Release();
        return hr;
    }
    *ppActual = pAlloc;
    return S_OK;
}

STDMETHODIMP TestReaderSource::Reader::Request(IMediaSample* pSample, DWORD_PTR dwUser) {
    REFERENCE_TIME tStart = 0, tStop = 0;
    if (FAILED(pSample->GetTime(&tStart, &tStop))) return VFW_E_SAMPLE_TIME_NOT_SET;
    BYTE* pb = nullptr;
    pSample->GetPointer(&pb);
    // Sample times carry byte positions scaled by UNITS: 20*UNITS to 30*UNITS asks for 10 bytes at
    // position 20.
    const LONGLONG llPos = tStart / UNITS;
    const LONG cb = (LONG)((tStop - tStart) / UNITS);
    if (cb > pSample->GetSize()) return VFW_E_BUFFER_OVERFLOW;
    vorn::MutexLock lock(m_pSource->m_lock);
    if (m_pSource->m_bFlushing) return VFW_E_WRONG_STATE;
    LONG cbRead = 0;
    HRESULT hr = m_pSource->ReadAt(llPos, cb, pb, &cbRead);
    // Only end of data is refused outright; S_FALSE and kReadFault are queued with the sample and
    // surface from WaitForNext.
    if (hr == kEndOfData) return hr;
    pSample->SetActualDataLength(cbRead);
    // The stop time shrinks to what was read: 4 bytes at 20 give a stop of 24*UNITS.
    REFERENCE_TIME tEnd = tStart + (REFERENCE_TIME)cbRead * UNITS;
    pSample->SetTime(&tStart, &tEnd);
    m_pSource->m_done.push_back({pSample, dwUser, hr});
    m_pSource->m_changed.notify_all();
    return S_OK;
}

STDMETHODIMP TestReaderSource::Reader::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) {
    if (!ppSample || !pdwUser) return E_POINTER;
    *ppSample = nullptr;
    vorn::MutexLock lock(m_pSource->m_lock);
    auto ready = [&]()
                     VORN_REQUIRES(m_pSource->m_lock) { return !m_pSource->m_done.empty() || m_pSource->m_bFlushing; };
    if (dwTimeout == INFINITE) {
        lock.Wait(m_pSource->m_changed, ready);
    } else if (!lock.WaitFor(m_pSource->m_changed, std::chrono::milliseconds(dwTimeout), ready)) {
        return VFW_E_TIMEOUT;
    }
    // Woken by a flush with nothing queued, so no sample is returned.
    if (m_pSource->m_done.empty()) return VFW_E_WRONG_STATE;
    Done d = m_pSource->m_done.front();
    m_pSource->m_done.erase(m_pSource->m_done.begin());
    *ppSample = d.pSample;
    *pdwUser = d.dwUser;
    // During a flush a queued sample is still handed back, but with VFW_E_WRONG_STATE, so the
    // caller gets its sample back.
    return m_pSource->m_bFlushing ? VFW_E_WRONG_STATE : d.hr;
}

STDMETHODIMP TestReaderSource::Reader::SyncReadAligned(IMediaSample*) { return E_NOTIMPL; }

STDMETHODIMP TestReaderSource::Reader::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) {
    vorn::MutexLock lock(m_pSource->m_lock);
    LONG cbRead = 0;
    // The count is dropped; S_FALSE for a short read and end of data pass through unchanged.
    return m_pSource->ReadAt(llPosition, lLength, pBuffer, &cbRead);
}

STDMETHODIMP TestReaderSource::Reader::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
    vorn::MutexLock lock(m_pSource->m_lock);
    const ReaderScript& s = m_pSource->m_script;
    *pTotal = s.total >= 0 ? s.total : (LONGLONG)s.bytes.size();
    *pAvailable = s.lengthAvailable >= 0 ? s.lengthAvailable : (LONGLONG)s.arrived;
    return S_OK;
}

STDMETHODIMP TestReaderSource::Reader::BeginFlush() {
    vorn::MutexLock lock(m_pSource->m_lock);
    m_pSource->m_bFlushing = true;
    // Counted for FlushCount; the notify wakes WaitForNext and ReadData waiters.
    m_pSource->m_cFlushes++;
    m_pSource->m_changed.notify_all();
    return S_OK;
}

STDMETHODIMP TestReaderSource::Reader::EndFlush() {
    vorn::MutexLock lock(m_pSource->m_lock);
    m_pSource->m_bFlushing = false;
    return S_OK;
}

STDMETHODIMP TestReaderSource::Reader::ReadAvailable(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) {
    vorn::MutexLock lock(m_pSource->m_lock);
    // Recorded before any check, so refused reads are logged too.
    m_pSource->m_readAvailablePositions.push_back(llPosition);
    if (llPosition < m_pSource->m_script.windowStart) {
        *plRead = 0;
        return kBeforeWindow;
    }
    HRESULT hr = m_pSource->ReadAt(llPosition, lLength, pBuffer, plRead);
    // Never waits. At or past the arrived end this gives S_OK with 0 bytes, unless availableEnds
    // is set; a short read's S_FALSE also becomes S_OK.
    if (hr == kEndOfData) return m_pSource->m_script.availableEnds ? hr : S_OK;
    return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP TestReaderSource::Reader::ReadData(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer,
                                                LONG* plRead) {
    vorn::MutexLock lock(m_pSource->m_lock);
    m_pSource->m_cReadData++;
    *plRead = 0;
    auto ready = [&]() VORN_REQUIRES(m_pSource->m_lock) {
        return m_pSource->m_bFlushing || m_pSource->m_bLiveEnded || llPosition < (LONGLONG)m_pSource->m_script.arrived;
    };
    // For example, with 11 arrived, a read at 11 sleeps until Arrive, EndLive or a flush, rather
    // than polling.
    if (!lock.WaitFor(m_pSource->m_changed, std::chrono::milliseconds(ulTimeoutMs), ready)) return kLiveTimeout;
    // A flush wins over the window check and the read.
    if (m_pSource->m_bFlushing) return VFW_E_WRONG_STATE;
    if (llPosition < m_pSource->m_script.windowStart) return kBeforeWindow;
    HRESULT hr = m_pSource->ReadAt(llPosition, lLength, pBuffer, plRead);
    return hr == S_FALSE ? S_OK : hr;
}

// --- DmxChain ----------------------------------------------------------------

DmxChain::DmxChain(ReaderScript script) : source(new TestReaderSource(std::move(script))), dmx(nullptr) {
    // The chain's own reference on the source, dropped at the end of the destructor.
    source->AddRef();
    HRESULT hr = S_OK;
    netdmx = static_cast<CNetDmx*>(CNetDmx::CreateInstance(nullptr, &hr));
    netdmx->NonDelegatingQueryInterface(IID_IBaseFilter, (void**)&dmx);
    graph.AddFilter(source, u"source");
    graph.AddFilter(dmx, u"demultiplexer");
}

DmxChain::~DmxChain() {
    // Stopping first means no pull or delivery thread is left running while pins are disconnected.
    Stop();
    for (auto& sink : m_sinks) {
        if (sink) sink->Pin()->Disconnect();
    }
    // Outputs are disconnected while they still exist; disconnecting the input removes them.
    for (int i = 0; i < OutputCount(); i++) {
        IPin* pPin = OutputPin(i);
        if (pPin) pPin->Disconnect();
    }
    IPin* pIn = netdmx->GetPin(0);
    source->Pin()->Disconnect();
    pIn->Disconnect();
    for (auto& sink : m_sinks) {
        if (!sink) continue;
        graph.RemoveFilter(sink.get());
        // The unique_ptr gives up ownership without deleting, so the COM reference count decides
        // when the sink goes.
        sink.release()->Release();
    }
    graph.RemoveFilter(dmx);
    graph.RemoveFilter(source);
    dmx->Release();
    source->Release();
}

HRESULT DmxChain::ConnectInput() { return graph.ConnectDirect(source->Pin(), netdmx->GetPin(0), nullptr); }

// Pin 0 is the input, so output i is pin i+1 and the count excludes the input.
IPin* DmxChain::OutputPin(int i) { return netdmx->GetPin(i + 1); }

int DmxChain::OutputCount() { return netdmx->GetPinCount() - 1; }

HRESULT DmxChain::ConnectOutput(int i) {
    IPin* pOut = OutputPin(i);
    if (!pOut) return E_INVALIDARG;
    // Slots that grow the vector stay empty until connected; an existing sink is reused for a
    // reconnect.
    if ((int)m_sinks.size() <= i) m_sinks.resize(i + 1);
    if (!m_sinks[i]) {
        m_sinks[i].reset(new TestSink);
        m_sinks[i]->AddRef();
        graph.AddFilter(m_sinks[i].get(), u"sink");
    }
    return graph.ConnectDirect(pOut, m_sinks[i]->Pin(), nullptr);
}

HRESULT DmxChain::ConnectAllOutputs() {
    HRESULT result = S_OK;
    for (int i = 0; i < OutputCount(); i++) {
        HRESULT hr = ConnectOutput(i);
        // Every output is tried, but only the first failure is kept.
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

HRESULT DmxChain::Pause() {
    for (auto& sink : m_sinks) {
        if (sink) sink->Pause();
    }
    // Only the demultiplexer's result is returned; the source's result is ignored.
    HRESULT hr = dmx->Pause();
    source->Pause();
    return hr;
}

HRESULT DmxChain::Run() {
    for (auto& sink : m_sinks) {
        if (sink) sink->Run(0);
    }
    HRESULT hr = dmx->Run(0);
    source->Run(0);
    return hr;
}

HRESULT DmxChain::Stop() {
    for (auto& sink : m_sinks) {
        if (sink) {
            // A blocked sink holds Receive until unblocked, flushed or stopped, so it is opened
            // before anything stops.
            sink->SetBlocked(false);
            sink->Stop();
        }
    }
    HRESULT hr = dmx->Stop();
    source->Stop();
    return hr;
}

}  // namespace dmxtest
