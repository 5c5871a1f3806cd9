// Filters and fakes around the multiplexer for its tests and its benchmark:
// an upstream source that delivers samples exactly as told, a downstream
// sink that records every output sample (optionally posing as the network
// sink through the real IQVNetSnk slots), and a reference clock whose time
// only moves when the test moves it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "qvnetsnk.h"
#include "streams.h"

namespace muxtest {

// One reference on a COM object, released when the holder goes.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    void reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    T* operator->() const { return m_p; }
    T* get() const { return m_p; }

private:
    T* m_p = nullptr;
};

// How a source delivers one sample.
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

// A source with one output pin that offers one media type and delivers
// samples on the caller's thread.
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
    // Filter lock, shared with the pin.
    CCritSec m_lock;

private:
    SourceOutputPin m_pin;
};

// One output sample as the sink received it.
struct OutSample {
    std::vector<BYTE> bytes;
    HRESULT hrTime = E_FAIL;
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT hrMediaTime = E_FAIL;
    LONGLONG mediaStart = 0, mediaStop = 0;
    bool sync = false, discontinuity = false, preroll = false;
};

class SinkFilter;

class SinkInputPin : public CBaseInputPin {
public:
    SinkInputPin(SinkFilter* pFilter, CCritSec* pLock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;

private:
    SinkFilter* m_pSink;
};

// A sink with one input pin for the packet stream. With bNetSnk it answers
// IQVNetSnk, of which only LastConnectionID and GetFastestQueueDuration do
// anything.
class SinkFilter : public CBaseFilter, public IQVNetSnk {
public:
    explicit SinkFilter(bool bNetSnk = false, bool bRecord = true);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    SinkInputPin* Pin() { return &m_pin; }

    std::vector<OutSample> Samples();
    std::vector<BYTE> Bytes();
    LONGLONG ByteCount() const { return m_cbReceived.load(); }
    int EndOfStreamCount() const { return m_cEndOfStream.load(); }
    // Bounded waits; false when the time ran out.
    bool WaitForBytes(LONGLONG cb, DWORD dwTimeoutMs = 10000);
    bool WaitForEndOfStream(DWORD dwTimeoutMs = 10000);
    void Clear();

    // IDispatch: not used by the multiplexer.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    // The sink's other members, declared from the interface's own list so
    // that the slots stay those of the real interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define MUXTEST_NOTIMPL(member, dispid, params) \
    STDMETHODIMP member params override { return E_NOTIMPL; }
    VORN_QVNETSNK1_MEMBERS(MUXTEST_NOTIMPL)
    VORN_QVNETSNK_MEMBERS(MUXTEST_NOTIMPL)
#undef MUXTEST_NOTIMPL
#pragma GCC diagnostic pop
    STDMETHODIMP get_LastConnectionID(LONG* pID) override;
    STDMETHODIMP GetFastestQueueDuration(DOUBLE* pValue) override;

    std::atomic<LONG> m_lastConnectionID{0};
    std::atomic<int> m_cLastConnectionIDCalls{0};
    std::atomic<double> m_fastestQueueDuration{0.0};
    std::atomic<HRESULT> m_hrFastestQueueDuration{S_OK};
    // The allocator the sink hands out refuses to commit while this is set,
    // so that the upstream output pin cannot be activated.
    std::atomic<bool> m_bFailCommit{false};

    // Filter lock, shared with the pin.
    CCritSec m_lock;

private:
    friend class SinkInputPin;
    void Record(IMediaSample* pSample);
    void RecordEndOfStream();

    const bool m_bNetSnk;
    const bool m_bRecord;
    SinkInputPin m_pin;
    // Guards m_samples; taken alone.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<OutSample> m_samples;
    std::atomic<LONGLONG> m_cbReceived{0};
    std::atomic<int> m_cEndOfStream{0};
};

// A reference clock that stands still until Advance. An advise fires when
// the time reaches base + stream, at once when it already has.
class FakeClock : public IReferenceClock {
public:
    explicit FakeClock(REFERENCE_TIME now = 1000000) : m_now(now) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }

    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

    void Advance(REFERENCE_TIME rt);
    void Set(REFERENCE_TIME rt);

    struct Request {
        REFERENCE_TIME base;
        REFERENCE_TIME stream;
    };
    std::vector<Request> Requests();
    size_t PendingCount();
    // Waits (bounded) until an advise is pending.
    bool WaitForPending(DWORD dwTimeoutMs = 10000);

    std::atomic<ULONG> m_cRef{1};

private:
    struct Pending {
        DWORD_PTR cookie;
        REFERENCE_TIME due;
        HANDLE event;
    };
    void FireDue();

    // Guards everything below; taken alone, never while calling out.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    REFERENCE_TIME m_now;
    DWORD_PTR m_nextCookie = 1;
    std::vector<Pending> m_pending;
    std::vector<Request> m_requests;
};

// Media types for the inputs.
CMediaType VideoType(DWORD dwBitRate, const GUID& subtype = MEDIASUBTYPE_H264);
CMediaType AudioType(DWORD nAvgBytesPerSec, const GUID& subtype = MEDIASUBTYPE_PCM);
CMediaType TypeWithoutFormat(const GUID& major, const GUID& subtype);

// Connects output to input directly, as a graph would.
HRESULT ConnectPins(IPin* pOutput, IPin* pInput, const AM_MEDIA_TYPE* pmt = nullptr);
void DisconnectPins(IPin* pOutput, IPin* pInput);

}  // namespace muxtest
