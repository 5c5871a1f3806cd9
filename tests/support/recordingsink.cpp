/*
 * The pin records what arrives and hands it to its filter through Record, RecordEndOfStream,
 * PassGate and SetFlushing. The filter keeps the records and the gate under m_mutex and wakes m_cv
 * on each change that a waiter or a held Receive can watch. Receive stamps the arrival before
 * passing the gate and records only after it, so a held sample is not counted until it is let go.
 */
#include "tests/support/recordingsink.h"
#include "annotatedmutex.h"

namespace vorn::test {

namespace {

const CLSID CLSID_RecordingSink = {0x6b1f04d2, 0x93a7, 0x4c55, {0x8e, 0x2b, 0x71, 0x0c, 0x4d, 0x39, 0xa6, 0x01}};

// A gate that nobody opens must not hang the test program.
constexpr auto kGateLimit = std::chrono::seconds(30);

}  // namespace

RecordingPin::RecordingPin(RecordingSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("Recording pin"), pFilter, pLock, phr, u"In"), m_pSink(pFilter) {}

HRESULT RecordingPin::CheckMediaType(const CMediaType* pmt) {
    if (!pmt) return E_POINTER;
    // S_FALSE rejects the type; with acceptMajor at GUID_NULL every type is taken.
    if (m_pSink->acceptMajor != GUID_NULL && *pmt->Type() != m_pSink->acceptMajor) return S_FALSE;
    return S_OK;
}

HRESULT RecordingPin::Inactive() {
    // The gate is opened before the base Inactive, so a Receive held at the gate returns while the
    // pin stops.
    m_pSink->OpenGate();
    return CBaseInputPin::Inactive();
}

STDMETHODIMP RecordingPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // A sample the base refuses, for example while flushing, is passed back with its result and
    // not recorded.
    if (hr != S_OK) return hr;
    ReceivedSample s;
    CRefTime now;
    // Without S_OK, for example when the filter has no clock, arrival stays empty.
    if (m_pFilter->StreamTime(now) == S_OK) s.arrival = now.m_time;
    s.arrivedAt = std::chrono::steady_clock::now();
    m_pSink->PassGate();

    BYTE* p = nullptr;
    if (SUCCEEDED(pSample->GetPointer(&p)) && p) {
        s.data.assign(p, p + pSample->GetActualDataLength());
    }
    s.timeResult = pSample->GetTime(&s.start, &s.stop);
    s.sync = pSample->IsSyncPoint() == S_OK;
    s.discontinuity = pSample->IsDiscontinuity() == S_OK;
    s.preroll = pSample->IsPreroll() == S_OK;
    LONGLONG mediaStart = 0, mediaStop = 0;
    // Only whether the call succeeded is kept; the media times themselves are dropped.
    s.mediaTime = pSample->GetMediaTime(&mediaStart, &mediaStop) == S_OK;
    m_pSink->Record(std::move(s));
    return S_OK;
}

STDMETHODIMP RecordingPin::EndOfStream() {
    m_pSink->RecordEndOfStream();
    return S_OK;
}

STDMETHODIMP RecordingPin::BeginFlush() {
    // The flag is set before the base flush, so a Receive held at the gate is let go.
    m_pSink->SetFlushing(true);
    return CBaseInputPin::BeginFlush();
}

STDMETHODIMP RecordingPin::EndFlush() {
    m_pSink->SetFlushing(false);
    return CBaseInputPin::EndFlush();
}

RecordingSink::RecordingSink()
    : CBaseFilter(NAME("Recording sink"), nullptr, &m_lock, CLSID_RecordingSink), m_pin(this, &m_lock, nullptr) {}

void RecordingSink::Record(ReceivedSample&& sample) {
    vorn::MutexLock lock(m_mutex);
    m_samples.push_back(std::move(sample));
    m_cv.notify_all();
}

void RecordingSink::RecordEndOfStream() {
    vorn::MutexLock lock(m_mutex);
    ++m_cEndOfStream;
    m_cv.notify_all();
}

void RecordingSink::PassGate() {
    vorn::MutexLock lock(m_mutex);
    lock.WaitFor(m_cv, kGateLimit, [&]() VORN_REQUIRES(m_mutex) { return !m_bGateClosed || m_bFlushing; });
}

void RecordingSink::SetFlushing(bool bFlushing) {
    vorn::MutexLock lock(m_mutex);
    m_bFlushing = bFlushing;
    m_cv.notify_all();
}

bool RecordingSink::WaitUntil(std::chrono::milliseconds timeout, const std::function<bool(size_t, int)>& done) {
    vorn::MutexLock lock(m_mutex);
    // done runs with m_mutex held each time the condition is checked.
    return lock.WaitFor(m_cv, timeout, [&]() VORN_REQUIRES(m_mutex) { return done(m_samples.size(), m_cEndOfStream); });
}

bool RecordingSink::WaitForEndOfStream(std::chrono::milliseconds timeout, int count) {
    return WaitUntil(timeout, [&](size_t, int cEndOfStream) { return cEndOfStream >= count; });
}

bool RecordingSink::WaitForSamples(size_t n, std::chrono::milliseconds timeout) {
    return WaitUntil(timeout, [&](size_t cSamples, int) { return cSamples >= n; });
}

std::vector<ReceivedSample> RecordingSink::Samples() {
    vorn::MutexLock lock(m_mutex);
    return m_samples;
}

size_t RecordingSink::SampleCount() {
    vorn::MutexLock lock(m_mutex);
    return m_samples.size();
}

int RecordingSink::EndOfStreamCount() {
    vorn::MutexLock lock(m_mutex);
    return m_cEndOfStream;
}

void RecordingSink::Clear() {
    vorn::MutexLock lock(m_mutex);
    m_samples.clear();
    m_cEndOfStream = 0;
}

CMediaType RecordingSink::ConnectionType() {
    CMediaType mt;
    m_pin.ConnectionMediaType(&mt);
    return mt;
}

void RecordingSink::CloseGate() {
    vorn::MutexLock lock(m_mutex);
    // No notify is needed, since closing the gate only makes later Receive calls wait.
    m_bGateClosed = true;
}

void RecordingSink::OpenGate() {
    vorn::MutexLock lock(m_mutex);
    m_bGateClosed = false;
    m_cv.notify_all();
}

}  // namespace vorn::test
