// Filters and fakes around the multiplexer for its tests and its benchmark:
// the support library's scripted source upstream, and a downstream sink
// that records every output sample (optionally posing as the network sink
// through the real IQVNetSnk slots). The tests pace the multiplexer with
// the hand-driven clock of the support library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <vector>

#include "tests/support/manualclock.h"
#include "tests/support/testref.h"
#include "interfaces/qvnetsnk.h"
#include "tests/support/scriptedsource.h"
#include "streams.h"
#include "annotatedmutex.h"

namespace muxtest {

// One reference on an object made with new (count 0), released when the
// holder goes.
template <class T>
using Ref = vorn::test::Ref<T, vorn::test::RefTake::kAddRef>;

// The upstream source is the support library's scripted source.
using vorn::test::ConnectPins;
using vorn::test::DisconnectPins;
using vorn::test::OutgoingSample;
using vorn::test::Pattern;
using vorn::test::SourceFilter;
using vorn::test::SourceOutputPin;
using vorn::test::Timed;
using vorn::test::Untimed;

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
    vorn::Mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<OutSample> m_samples VORN_GUARDED_BY(m_mutex);
    std::atomic<LONGLONG> m_cbReceived{0};
    std::atomic<int> m_cEndOfStream{0};
};

// Media types for the inputs.
CMediaType VideoType(DWORD dwBitRate, const GUID& subtype = MEDIASUBTYPE_H264);
CMediaType AudioType(DWORD nAvgBytesPerSec, const GUID& subtype = MEDIASUBTYPE_PCM);
CMediaType TypeWithoutFormat(const GUID& major, const GUID& subtype);

}  // namespace muxtest
