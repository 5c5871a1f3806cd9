#include "muxtestfilters.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace muxtest {

namespace {

const CLSID kClsidSource = {0x6a1c3e10, 0x52d4, 0x4b7e, {0x8f, 0x21, 0x7d, 0x10, 0x4e, 0x33, 0x00, 0x01}};
const CLSID kClsidSink = {0x6a1c3e10, 0x52d4, 0x4b7e, {0x8f, 0x21, 0x7d, 0x10, 0x4e, 0x33, 0x00, 0x02}};

// An allocator that wraps a memory allocator and refuses Commit while its
// owner says so.
class FailingCommitAllocatorImpl final : public IMemAllocator {
public:
    FailingCommitAllocatorImpl(IMemAllocator* pInner, std::atomic<bool>* pbFail) : m_pInner(pInner), m_pbFail(pbFail) {
        m_pInner->AddRef();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            *ppv = static_cast<IMemAllocator*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --m_cRef;
        if (n == 0) {
            m_pInner->Release();
            delete this;
        }
        return n;
    }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override {
        return m_pInner->SetProperties(pRequest, pActual);
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override { return m_pInner->GetProperties(pProps); }
    STDMETHODIMP Commit() override { return m_pbFail->load() ? E_OUTOFMEMORY : m_pInner->Commit(); }
    STDMETHODIMP Decommit() override { return m_pInner->Decommit(); }
    STDMETHODIMP GetBuffer(IMediaSample** pp, REFERENCE_TIME* ps, REFERENCE_TIME* pe, DWORD f) override {
        return m_pInner->GetBuffer(pp, ps, pe, f);
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample* p) override { return m_pInner->ReleaseBuffer(p); }

private:
    std::atomic<ULONG> m_cRef{1};
    IMemAllocator* m_pInner;
    std::atomic<bool>* m_pbFail;
};

}  // namespace

std::vector<BYTE> Pattern(size_t n, BYTE seed) {
    std::vector<BYTE> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = (BYTE)(seed + i * 7);
    return bytes;
}

OutgoingSample Timed(size_t cb, REFERENCE_TIME start, REFERENCE_TIME stop, bool sync, BYTE seed) {
    OutgoingSample sample;
    sample.bytes = Pattern(cb, seed);
    sample.times = OutgoingSample::kBoth;
    sample.start = start;
    sample.stop = stop;
    sample.sync = sync;
    return sample;
}

OutgoingSample Untimed(size_t cb, BYTE seed) {
    OutgoingSample sample;
    sample.bytes = Pattern(cb, seed);
    sample.times = OutgoingSample::kNone;
    return sample;
}

// ---------------------------------------------------------------------------
// Source

SourceOutputPin::SourceOutputPin(SourceFilter* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseOutputPin(NAME("test source pin"), pFilter, pLock, phr, u"Out"), m_pSource(pFilter) {}

HRESULT SourceOutputPin::CheckMediaType(const CMediaType* pmt) { return *pmt == m_pSource->m_mt ? S_OK : S_FALSE; }

HRESULT SourceOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_pSource->m_mt;
    return S_OK;
}

HRESULT SourceOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    pProps->cBuffers = m_pSource->m_cBuffers;
    pProps->cbBuffer = m_pSource->m_cbBuffer;
    pProps->cbAlign = 1;
    pProps->cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual;
    return pAlloc->SetProperties(pProps, &actual);
}

SourceFilter::SourceFilter(const CMediaType& mt, LONG cbBuffer, LONG cBuffers)
    : CBaseFilter(NAME("test source"), nullptr, &m_lock, kClsidSource),
      m_mt(mt),
      m_cbBuffer(cbBuffer),
      m_cBuffers(cBuffers),
      m_pin(this, &m_lock, nullptr) {}

HRESULT SourceFilter::Deliver(const OutgoingSample& sample) {
    IMediaSample* pSample = nullptr;
    HRESULT hr = m_pin.GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* pb = nullptr;
    pSample->GetPointer(&pb);
    LONG cb = (LONG)std::min<size_t>(sample.bytes.size(), (size_t)pSample->GetSize());
    if (cb > 0) std::memcpy(pb, sample.bytes.data(), (size_t)cb);
    pSample->SetActualDataLength(cb);
    REFERENCE_TIME start = sample.start, stop = sample.stop;
    if (sample.times == OutgoingSample::kBoth) {
        pSample->SetTime(&start, &stop);
    } else if (sample.times == OutgoingSample::kStartOnly) {
        pSample->SetTime(&start, nullptr);
    } else {
        pSample->SetTime(nullptr, nullptr);
    }
    if (sample.hasMediaTimes) {
        LONGLONG mediaStart = sample.mediaStart, mediaStop = sample.mediaStop;
        pSample->SetMediaTime(&mediaStart, &mediaStop);
    }
    pSample->SetSyncPoint(sample.sync);
    pSample->SetDiscontinuity(sample.discontinuity);
    hr = m_pin.Deliver(pSample);
    pSample->Release();
    return hr;
}

// ---------------------------------------------------------------------------
// Sink

SinkInputPin::SinkInputPin(SinkFilter* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("test sink pin"), pFilter, pLock, phr, u"In"), m_pSink(pFilter) {}

HRESULT SinkInputPin::CheckMediaType(const CMediaType* pmt) {
    return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

STDMETHODIMP SinkInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    CheckPointer(ppAllocator, E_POINTER);
    IMemAllocator* pInner = nullptr;
    HRESULT hr = CBaseInputPin::GetAllocator(&pInner);
    if (FAILED(hr)) return hr;
    *ppAllocator = new FailingCommitAllocatorImpl(pInner, &m_pSink->m_bFailCommit);
    pInner->Release();
    return S_OK;
}

STDMETHODIMP SinkInputPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    m_pSink->Record(pSample);
    return S_OK;
}

STDMETHODIMP SinkInputPin::EndOfStream() {
    m_pSink->RecordEndOfStream();
    return S_OK;
}

SinkFilter::SinkFilter(bool bNetSnk, bool bRecord)
    : CBaseFilter(NAME("test sink"), nullptr, &m_lock, kClsidSink),
      m_bNetSnk(bNetSnk),
      m_bRecord(bRecord),
      m_pin(this, &m_lock, nullptr) {}

STDMETHODIMP SinkFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (m_bNetSnk && (riid == IID_IQVNetSnk || riid == IID_IQVNetSnk2 || riid == IID_IQVNetSnk1)) {
        return GetInterface(static_cast<IQVNetSnk*>(this), ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP SinkFilter::get_LastConnectionID(LONG* pID) {
    CheckPointer(pID, E_POINTER);
    m_cLastConnectionIDCalls++;
    *pID = m_lastConnectionID.load();
    return S_OK;
}

STDMETHODIMP SinkFilter::GetFastestQueueDuration(DOUBLE* pValue) {
    CheckPointer(pValue, E_POINTER);
    HRESULT hr = m_hrFastestQueueDuration.load();
    if (SUCCEEDED(hr)) *pValue = m_fastestQueueDuration.load();
    return hr;
}

void SinkFilter::Record(IMediaSample* pSample) {
    LONG cb = pSample->GetActualDataLength();
    if (m_bRecord) {
        OutSample out;
        BYTE* pb = nullptr;
        pSample->GetPointer(&pb);
        out.bytes.assign(pb, pb + cb);
        out.hrTime = pSample->GetTime(&out.start, &out.stop);
        out.hrMediaTime = pSample->GetMediaTime(&out.mediaStart, &out.mediaStop);
        out.sync = pSample->IsSyncPoint() == S_OK;
        out.discontinuity = pSample->IsDiscontinuity() == S_OK;
        out.preroll = pSample->IsPreroll() == S_OK;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_samples.push_back(std::move(out));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cbReceived += cb;
    }
    m_changed.notify_all();
}

void SinkFilter::RecordEndOfStream() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cEndOfStream++;
    }
    m_changed.notify_all();
}

std::vector<OutSample> SinkFilter::Samples() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples;
}

std::vector<BYTE> SinkFilter::Bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<BYTE> all;
    for (const OutSample& s : m_samples) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
    return all;
}

bool SinkFilter::WaitForBytes(LONGLONG cb, DWORD dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] { return m_cbReceived >= cb; });
}

bool SinkFilter::WaitForEndOfStream(DWORD dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] { return m_cEndOfStream > 0; });
}

void SinkFilter::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samples.clear();
    m_cbReceived = 0;
    m_cEndOfStream = 0;
}

// ---------------------------------------------------------------------------
// Clock

STDMETHODIMP FakeClock::QueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
        *ppv = static_cast<IReferenceClock*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP FakeClock::GetTime(REFERENCE_TIME* pTime) {
    CheckPointer(pTime, E_POINTER);
    std::lock_guard<std::mutex> lock(m_mutex);
    *pTime = m_now;
    return S_OK;
}

STDMETHODIMP FakeClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                   DWORD_PTR* pdwAdviseCookie) {
    CheckPointer(pdwAdviseCookie, E_POINTER);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back({baseTime, streamTime});
        *pdwAdviseCookie = m_nextCookie++;
        m_pending.push_back({*pdwAdviseCookie, baseTime + streamTime, (HANDLE)hEvent});
    }
    FireDue();
    m_changed.notify_all();
    return S_OK;
}

STDMETHODIMP FakeClock::Unadvise(DWORD_PTR dwAdviseCookie) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it =
        std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.cookie == dwAdviseCookie; });
    if (it == m_pending.end()) return S_FALSE;
    m_pending.erase(it);
    return S_OK;
}

void FakeClock::FireDue() {
    std::vector<HANDLE> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->due <= m_now) {
                due.push_back(it->event);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (HANDLE h : due) SetEvent(h);
}

void FakeClock::Advance(REFERENCE_TIME rt) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += rt;
    }
    FireDue();
}

void FakeClock::Set(REFERENCE_TIME rt) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now = rt;
    }
    FireDue();
}

std::vector<FakeClock::Request> FakeClock::Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t FakeClock::PendingCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

bool FakeClock::WaitForPending(DWORD dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] { return !m_pending.empty(); });
}

// ---------------------------------------------------------------------------
// Types and connections

CMediaType VideoType(DWORD dwBitRate, const GUID& subtype) {
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetTemporalCompression(TRUE);
    mt.SetVariableSize();
    VIDEOINFOHEADER vih = {};
    vih.dwBitRate = dwBitRate;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = 320;
    vih.bmiHeader.biHeight = 240;
    vih.bmiHeader.biCompression = subtype.Data1;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih));
    return mt;
}

CMediaType AudioType(DWORD nAvgBytesPerSec, const GUID& subtype) {
    CMediaType mt(&MEDIATYPE_Audio);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetSampleSize(4);
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = (WORD)subtype.Data1;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = nAvgBytesPerSec / 4;
    wfx.nAvgBytesPerSec = nAvgBytesPerSec;
    wfx.nBlockAlign = 4;
    wfx.wBitsPerSample = 16;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
    return mt;
}

CMediaType TypeWithoutFormat(const GUID& major, const GUID& subtype) {
    CMediaType mt(&major);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_None);
    return mt;
}

HRESULT ConnectPins(IPin* pOutput, IPin* pInput, const AM_MEDIA_TYPE* pmt) { return pOutput->Connect(pInput, pmt); }

void DisconnectPins(IPin* pOutput, IPin* pInput) {
    pOutput->Disconnect();
    pInput->Disconnect();
}

}  // namespace muxtest
