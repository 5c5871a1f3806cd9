// The upstream half of a filter harness: a source filter with one output
// pin that offers one media type and delivers samples exactly as the test
// scripts them (bytes, times, flags), on the caller's thread. Connected
// straight to the filter under test, without the graph manager.
#pragma once

#include <vector>

#include "streams.h"

namespace vorn::test {

// How the source delivers one sample.
struct OutgoingSample {
    enum Times { kNone, kStartOnly, kBoth };
    std::vector<BYTE> bytes;
    Times times = kBoth;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool sync = false;
    bool discontinuity = false;
    // Media times, set on the sample only when hasMediaTimes.
    bool hasMediaTimes = false;
    LONGLONG mediaStart = 0;
    LONGLONG mediaStop = 0;
};

// n bytes counting up from seed, so that every sample's bytes differ.
std::vector<BYTE> Pattern(size_t n, BYTE seed = 0);
OutgoingSample Timed(size_t cb, REFERENCE_TIME start, REFERENCE_TIME stop, bool sync = false, BYTE seed = 0);
OutgoingSample Untimed(size_t cb, BYTE seed = 0);

class SourceFilter;

class SourceOutputPin : public CBaseOutputPin {
public:
    SourceOutputPin(SourceFilter* pFilter, CCritSec* pLock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;

private:
    SourceFilter* m_pSource;
};

// Made with new (count 0); the test holds the reference.
class SourceFilter : public CBaseFilter {
public:
    explicit SourceFilter(const CMediaType& mt, LONG cbBuffer = 65536, LONG cBuffers = 2);
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    SourceOutputPin* Pin() { return &m_pin; }

    // The sample's result from the connected input pin.
    HRESULT Deliver(const OutgoingSample& sample);
    HRESULT DeliverEndOfStream() { return m_pin.DeliverEndOfStream(); }
    HRESULT DeliverBeginFlush() { return m_pin.DeliverBeginFlush(); }
    HRESULT DeliverEndFlush() { return m_pin.DeliverEndFlush(); }

    const CMediaType m_mt;
    const LONG m_cbBuffer;
    const LONG m_cBuffers;
    // Filter lock, shared with the pin; outermost.
    CCritSec m_lock;

private:
    SourceOutputPin m_pin;
};

// Connects output to input directly, as a graph would.
HRESULT ConnectPins(IPin* pOutput, IPin* pInput, const AM_MEDIA_TYPE* pmt = nullptr);
void DisconnectPins(IPin* pOutput, IPin* pInput);

}  // namespace vorn::test
