/*
 * Implements the recording sink and the input media types. The sink's pin accepts only
 * MEDIATYPE_Stream and hands out an allocator wrapper whose Commit a test can make fail. It passes
 * each accepted sample to SinkFilter::Record, which copies its bytes, times and flags under
 * m_mutex and wakes waiters on m_changed. Tests read copies through Samples or Bytes, or block in
 * the bounded waits, and Clear resets the recorded state between runs. VideoType, AudioType and
 * TypeWithoutFormat build the types the multiplexer's inputs are connected with.
 */
#include "tests/netmux/muxtestfilters.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include "annotatedmutex.h"

namespace muxtest {

namespace {

const CLSID kClsidSink = {0x6a1c3e10, 0x52d4, 0x4b7e, {0x8f, 0x21, 0x7d, 0x10, 0x4e, 0x33, 0x00, 0x02}};

// An allocator that wraps a memory allocator and refuses Commit while its
// owner says so.
class FailingCommitAllocatorImpl final : public IMemAllocator {
public:
    // Holds its own reference on the inner allocator, which Release gives back with the wrapper's
    // last one. The fail flag is read through a pointer it does not own.
    FailingCommitAllocatorImpl(IMemAllocator* pInner, std::atomic<bool>* pbFail) : m_pInner(pInner), m_pbFail(pbFail) {
        m_pInner->AddRef();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        // Only IUnknown and IMemAllocator are answered; any other query nulls ppv.
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            *ppv = static_cast<IMemAllocator*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // The count starts at 1, which is the reference the creator receives.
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
    // The flag is read on every Commit, so a test can set or clear it between runs. While it is
    // set, the inner allocator is never committed.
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
    // The base pin's allocator is wrapped. The wrapper takes its own reference, so the local one
    // is released, and the caller receives the wrapper's initial reference.
    HRESULT hr = CBaseInputPin::GetAllocator(&pInner);
    if (FAILED(hr)) return hr;
    *ppAllocator = new FailingCommitAllocatorImpl(pInner, &m_pSink->m_bFailCommit);
    pInner->Release();
    return S_OK;
}

STDMETHODIMP SinkInputPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // The base check rejects samples while the pin is stopped or flushing. Any result other than
    // S_OK, S_FALSE included, is passed on without recording.
    if (hr != S_OK) return hr;
    m_pSink->Record(pSample);
    return S_OK;
}

STDMETHODIMP SinkInputPin::EndOfStream() {
    // The base class is not called: the notice is only counted.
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
    // All three IIDs map to the same IQVNetSnk pointer. Without bNetSnk, queries for them fall
    // through to the base filter like any unknown interface.
    if (m_bNetSnk && (riid == IID_IQVNetSnk || riid == IID_IQVNetSnk2 || riid == IID_IQVNetSnk1)) {
        return GetInterface(static_cast<IQVNetSnk*>(this), ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP SinkFilter::get_LastConnectionID(LONG* pID) {
    CheckPointer(pID, E_POINTER);
    // Counting the calls lets a test check whether the multiplexer asked for the connection ID.
    m_cLastConnectionIDCalls++;
    *pID = m_lastConnectionID.load();
    return S_OK;
}

STDMETHODIMP SinkFilter::GetFastestQueueDuration(DOUBLE* pValue) {
    CheckPointer(pValue, E_POINTER);
    HRESULT hr = m_hrFastestQueueDuration.load();
    // A test sets m_hrFastestQueueDuration to a failure to make the query fail; the output is then
    // left untouched.
    if (SUCCEEDED(hr)) *pValue = m_fastestQueueDuration.load();
    return hr;
}

void SinkFilter::Record(IMediaSample* pSample) {
    LONG cb = pSample->GetActualDataLength();
    // The copy is made before the lock is taken, so the lock is held only for the push.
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
        vorn::MutexLock lock(m_mutex);
        m_samples.push_back(std::move(out));
    }
    {
        vorn::MutexLock lock(m_mutex);
        // The byte count grows even when m_bRecord is false, so ByteCount and WaitForBytes still
        // work for a sink that keeps no copies. It is changed under the mutex so that a waiter's
        // predicate cannot miss the notify.
        m_cbReceived += cb;
    }
    m_changed.notify_all();
}

void SinkFilter::RecordEndOfStream() {
    {
        vorn::MutexLock lock(m_mutex);
        m_cEndOfStream++;
    }
    m_changed.notify_all();
}

std::vector<OutSample> SinkFilter::Samples() {
    vorn::MutexLock lock(m_mutex);
    return m_samples;
}

std::vector<BYTE> SinkFilter::Bytes() {
    vorn::MutexLock lock(m_mutex);
    std::vector<BYTE> all;
    // Payloads are joined in arrival order, so a packet split across output samples reads back
    // whole.
    for (const OutSample& s : m_samples) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
    return all;
}

bool SinkFilter::WaitForBytes(LONGLONG cb, DWORD dwTimeoutMs) {
    vorn::MutexLock lock(m_mutex);
    // The predicate covers spurious wakeups and bytes that arrived before the wait began. The
    // result is false only when the timeout passes first.
    return lock.WaitFor(m_changed, std::chrono::milliseconds(dwTimeoutMs), [&] { return m_cbReceived >= cb; });
}

bool SinkFilter::WaitForEndOfStream(DWORD dwTimeoutMs) {
    vorn::MutexLock lock(m_mutex);
    return lock.WaitFor(m_changed, std::chrono::milliseconds(dwTimeoutMs), [&] { return m_cEndOfStream > 0; });
}

void SinkFilter::Clear() {
    vorn::MutexLock lock(m_mutex);
    // The connection-ID counter and the IQVNetSnk settings are kept.
    m_samples.clear();
    m_cbReceived = 0;
    m_cEndOfStream = 0;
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
    // The frame size is fixed at 320x240. biCompression takes Data1 of the subtype, which is the
    // FOURCC for FOURCC-based subtype GUIDs.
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
    // 16-bit stereo gives 4-byte frames, so the sample rate is the byte rate over 4. For example,
    // 16000 bytes/s gives 4000 samples/s.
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
    // The type carries no format block, so it gives the multiplexer no bit rate or byte rate.
    mt.SetFormatType(&FORMAT_None);
    return mt;
}

}  // namespace muxtest
