// The downstream half of a filter harness: a sink filter with one input pin
// that records every sample it receives (bytes, times, properties, and the
// stream time of its arrival when the filter has a clock) and every end of
// stream. It accepts every media type, or only one major type. A gate can
// hold Receive back, as a downstream filter that blocks its upstream pin
// would; a flush lets a held Receive go, and deactivating the pin opens the
// gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "streams.h"
#include "annotatedmutex.h"

namespace vorn::test {

struct ReceivedSample {
    std::vector<uint8_t> data;
    // GetTime's result: S_OK, VFW_S_NO_STOP_TIME or VFW_E_SAMPLE_TIME_NOT_SET.
    HRESULT timeResult = E_FAIL;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool sync = false;
    bool discontinuity = false;
    bool preroll = false;
    // GetMediaTime succeeded.
    bool mediaTime = false;
    // Stream time on the sink's clock when Receive was called.
    std::optional<REFERENCE_TIME> arrival;
    std::chrono::steady_clock::time_point arrivedAt;
};

class RecordingSink;

class RecordingPin : public CBaseInputPin {
public:
    RecordingPin(RecordingSink* pFilter, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT Inactive() override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    RecordingSink* m_pSink;
};

// Made with new (count 0); the test holds the reference.
class RecordingSink : public CBaseFilter {
public:
    RecordingSink();

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    IPin* Pin() { return &m_pin; }

    // Waits (at most timeout) until `count` ends of stream came.
    bool WaitForEndOfStream(std::chrono::milliseconds timeout, int count = 1);
    // Waits (at most timeout) until at least n samples arrived.
    bool WaitForSamples(size_t n, std::chrono::milliseconds timeout);
    // Waits (at most timeout) until done(samples so far, ends of stream so
    // far) holds; called with the records' lock held.
    bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool(size_t, int)>& done);
    std::vector<ReceivedSample> Samples();
    size_t SampleCount();
    int EndOfStreamCount();
    // Forgets the samples and ends of stream recorded so far.
    void Clear();
    CMediaType ConnectionType();
    void CloseGate();
    void OpenGate();

    // The major type the pin accepts; GUID_NULL: every type.
    GUID acceptMajor = GUID_NULL;

private:
    friend class RecordingPin;
    void Record(ReceivedSample&& sample);
    void RecordEndOfStream();
    // Waits while the gate is closed and no flush runs; bounded, so that a
    // gate nobody opens cannot hang the test program.
    void PassGate();
    void SetFlushing(bool bFlushing);

    // The filter lock, shared with the pin; outermost.
    CCritSec m_lock;
    RecordingPin m_pin;
    // Guards the records, the gate and the flushing flag; taken on the
    // streaming thread inside Receive and by the test, never around a call
    // out of the sink. Innermost.
    vorn::Mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ReceivedSample> m_samples VORN_GUARDED_BY(m_mutex);
    int m_cEndOfStream VORN_GUARDED_BY(m_mutex) = 0;
    bool m_bGateClosed VORN_GUARDED_BY(m_mutex) = false;
    bool m_bFlushing VORN_GUARDED_BY(m_mutex) = false;
};

}  // namespace vorn::test
