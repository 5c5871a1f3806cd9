// Small filters and fakes for the base-class tests: a source with one output
// pin and a sink with one input pin that connect to each other directly
// (no graph manager) and a recording downstream pin for the output queue.
// The filters join the support library's fake graph.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fakegraph.h"
#include "streams.h"
#include "tests/support/testref.h"
#include "annotatedmutex.h"

namespace dshowtest {

// One reference on an object made with new (count 0).
template <class T>
using Ref = vorn::test::Ref<T, vorn::test::RefTake::kAddRef>;

inline CMediaType MakeType(const GUID& major, const GUID& sub) {
    CMediaType mt(&major);
    mt.SetSubtype(&sub);
    mt.SetFormatType(&FORMAT_None);
    return mt;
}

using Event = vorn::test::GraphEvent;
using vorn::test::FakeGraph;

inline const CLSID CLSID_TestSource = {0x1d5e0a01, 0x7a3c, 0x4b2e, {0x9a, 0x11, 0x30, 0x52, 0x6f, 0x01, 0x00, 0x01}};
inline const CLSID CLSID_TestSink = {0x1d5e0a01, 0x7a3c, 0x4b2e, {0x9a, 0x11, 0x30, 0x52, 0x6f, 0x01, 0x00, 0x02}};

class TestSource;

class TestOutputPin : public CBaseOutputPin {
public:
    TestOutputPin(TestSource* pFilter, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override {
        HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
        if (FAILED(hr)) return hr;
        return m_hrCompleteConnect;
    }
    HRESULT BreakConnect() override {
        m_cBreakConnect++;
        return CBaseOutputPin::BreakConnect();
    }
    HRESULT Active() override {
        m_cActive++;
        return FAILED(m_hrActive) ? m_hrActive : CBaseOutputPin::Active();
    }
    HRESULT Inactive() override {
        m_cInactive++;
        return CBaseOutputPin::Inactive();
    }

    IMemAllocator* Allocator() const { return m_pAllocator; }
    using CBasePin::IncrementTypeVersion;

    std::vector<CMediaType> m_offered;
    std::vector<CMediaType> m_accepted;
    ALLOCATOR_PROPERTIES m_request = {2, 4096, 1, 0};
    // When set, the downstream pin's allocator is refused in DecideBufferSize.
    IMemAllocator* m_refuseAllocator = nullptr;
    HRESULT m_hrCompleteConnect = S_OK;
    HRESULT m_hrActive = S_OK;
    int m_cBreakConnect = 0;
    int m_cActive = 0;
    int m_cInactive = 0;
};

class TestSource : public CBaseFilter {
public:
    explicit TestSource(LPUNKNOWN pUnk = nullptr, HRESULT* phr = nullptr)
        : CBaseFilter(NAME("test source"), pUnk, &m_lock, CLSID_TestSource), m_pin(this, &m_lock, phr) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    TestOutputPin* Pin() { return &m_pin; }
    using CBaseFilter::m_bNotifyGraphOnError;

    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new TestSource(pUnk, phr); }

    CCritSec m_lock;  // filter lock, shared with the pin; outermost

private:
    TestOutputPin m_pin;
};

class TestSink;

class TestInputPin : public CBaseInputPin {
public:
    TestInputPin(TestSink* pFilter, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override {
        HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
        if (FAILED(hr)) return hr;
        return m_hrCompleteConnect;
    }
    HRESULT BreakConnect() override {
        m_cBreakConnect++;
        return CBaseInputPin::BreakConnect();
    }
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override {
        if (FAILED(m_hrGetAllocator)) {
            *ppAllocator = nullptr;
            return m_hrGetAllocator;
        }
        return CBaseInputPin::GetAllocator(ppAllocator);
    }
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override {
        m_notified = pAllocator;
        return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
    }
    STDMETHODIMP Receive(IMediaSample* pSample) override {
        HRESULT hr = CBaseInputPin::Receive(pSample);
        if (hr == S_OK) m_received.push_back(pSample);
        return hr;
    }
    STDMETHODIMP EndOfStream() override {
        m_cEndOfStream++;
        return S_OK;
    }
    void SetRunTimeError() { m_bRunTimeError = TRUE; }
    IMemAllocator* Allocator() const { return m_pAllocator; }

    std::vector<CMediaType> m_offered;
    std::vector<CMediaType> m_accepted;
    HRESULT m_hrCompleteConnect = S_OK;
    HRESULT m_hrGetAllocator = S_OK;
    IMemAllocator* m_notified = nullptr;
    std::vector<IMediaSample*> m_received;
    int m_cBreakConnect = 0;
    int m_cEndOfStream = 0;
};

class TestSink : public CBaseFilter {
public:
    explicit TestSink(LPUNKNOWN pUnk = nullptr, HRESULT* phr = nullptr)
        : CBaseFilter(NAME("test sink"), pUnk, &m_lock, CLSID_TestSink), m_pin(this, &m_lock, phr) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    TestInputPin* Pin() { return &m_pin; }

    CCritSec m_lock;  // filter lock, shared with the pin; outermost

private:
    TestInputPin m_pin;
};

// A source and a sink that agree on one type, not yet connected.
// Connected pins hold references on each other's filters, as in a graph;
// the destructor disconnects them as a graph would before releasing.
struct Pair {
    Pair();
    ~Pair();
    HRESULT Connect() { return src->Pin()->Connect(sink->Pin(), nullptr); }
    Ref<TestSource> src;
    Ref<TestSink> sink;
};

// A downstream pin that records what reaches it, for the output queue.
// Receive can be made to block until Release() and to fail.
class RecordingPin : public IPin, public IMemInputPin {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }

    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pd) override {
        *pd = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override {
        Log("EOS");
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override {
        Log("BF");
        return S_OK;
    }
    STDMETHODIMP EndFlush() override {
        Log("EF");
        return S_OK;
    }
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME, double) override {
        Log("SEG" + std::to_string(tStart));
        return S_OK;
    }

    STDMETHODIMP GetAllocator(IMemAllocator**) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override { return m_hrCanBlock; }

    void Log(const std::string& s) {
        vorn::MutexLock lock(m_mutex);
        m_log.push_back(s);
    }
    std::vector<std::string> LogCopy() {
        vorn::MutexLock lock(m_mutex);
        return m_log;
    }
    // Waits (bounded) until the log has n entries.
    bool WaitForLog(size_t n, DWORD timeoutMs = 10000);

    std::atomic<LONG> m_cRef{1};
    HRESULT m_hrCanBlock = S_OK;
    // Sample numbers (start times) whose delivery fails with m_hrFail.
    REFERENCE_TIME m_failAt = -1;
    HRESULT m_hrFail = E_FAIL;
    std::vector<LONG> m_batchSizes;

private:
    vorn::Mutex m_mutex;
    std::vector<std::string> m_log VORN_GUARDED_BY(m_mutex);
};

// Samples numbered by their start time, from a committed memory allocator.
class SamplePool {
public:
    explicit SamplePool(LONG count, LONG size = 64);
    ~SamplePool();
    // A sample with start time n (one reference, which the caller hands on).
    IMediaSample* Get(REFERENCE_TIME n);
    LONG FreeCount();
    IMemAllocator* Allocator() const { return m_pAlloc; }

private:
    IMemAllocator* m_pAlloc = nullptr;
};

}  // namespace dshowtest
