// A sink filter with one input pin that accepts any media type and records
// every sample it receives (bytes, times, properties, and the stream time
// of its arrival when the filter has a clock) and every end of stream. A
// gate can hold Receive back, as a downstream filter that blocks its
// upstream pin would; deactivating the pin opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "streams.h"

namespace mediatest {

struct ReceivedSample {
    std::vector<uint8_t> data;
    HRESULT timeResult = E_FAIL;  // GetTime's result
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool sync = false;
    bool discontinuity = false;
    bool preroll = false;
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

private:
    RecordingSink* m_pSink;
};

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
    std::vector<ReceivedSample> Samples();
    size_t SampleCount();
    int EndOfStreamCount();
    void CloseGate();
    void OpenGate();

private:
    friend class RecordingPin;
    void Record(ReceivedSample&& sample);
    void RecordEndOfStream();
    // Waits while the gate is closed; the pin's Inactive opens it.
    void PassGate();

    // The filter lock, shared with the pin; outermost.
    CCritSec m_lock;
    RecordingPin m_pin;
    // Guards the records and the gate; taken on the streaming thread inside
    // Receive and by the test, never around a call out of the sink.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ReceivedSample> m_samples;
    int m_cEndOfStream = 0;
    bool m_bGateClosed = false;
};

}  // namespace mediatest
