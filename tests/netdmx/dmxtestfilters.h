// Filters around the demultiplexer for its tests, built on this program's
// copy of the base classes: a source whose output pin offers IAsyncReader
// over bytes in memory (and, in live mode, IStreamingAsyncReader over bytes
// that arrive while the test runs), a sink that records every sample it
// receives, and a graph as far as a filter sees one (it connects,
// disconnects and records events).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "streamingasyncreader.h"
#include "streams.h"

class CNetDmx;

namespace dmxtest {

// Holds one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : m_p(p) {}
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    void Reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** Out() {
        Reset();
        return &m_p;
    }
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p = nullptr;
};

struct Event {
    LONG code;
    LONG_PTR p1;
    LONG_PTR p2;
};

// Lives on the stack; filters do not reference their graph.
class TestGraph : public IFilterGraph, public IMediaEventSink {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin* pOut, IPin* pIn, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin* pPin) override;
    STDMETHODIMP SetDefaultSyncSource() override { return S_OK; }
    STDMETHODIMP Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override;

    std::vector<Event> Events();
    // Waits until an event with the code arrives; false after timeoutMs.
    bool WaitForEvent(LONG code, int timeoutMs, Event* pEvent = nullptr);

private:
    // Guards m_events; filters notify from their streaming threads. A leaf:
    // nothing is called while it is held.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// The bytes a reader serves and how it behaves.
struct ReaderScript {
    std::vector<BYTE> bytes;
    // Live mode: IStreamingAsyncReader is offered, and only the first
    // `arrived` bytes are there until more arrive (Arrive, EndLive).
    bool live = false;
    size_t arrived = 0;
    // Length's total; -1: the size of `bytes`.
    LONGLONG total = -1;
    // ReadAvailable at or beyond the end of what arrived: the end of the
    // data instead of nothing (a reader whose stream is over).
    bool availableEnds = false;
    // Granted pull allocator: buffers and size (0: what is asked).
    LONG cBuffers = 0;
    LONG cbBuffer = 0;
    // Live mode: a reader that keeps only its newest bytes; reads that
    // start before this position fail with kBeforeWindow.
    LONGLONG windowStart = 0;
    // Length's available count; -1: what arrived. A reader that reports
    // more than it serves.
    LONGLONG lengthAvailable = -1;
};

// What the live reader's reads before its window start fail with.
inline constexpr HRESULT kBeforeWindow = HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK);

class TestReaderSource;

// The source's output pin; IAsyncReader is a nested object, since IPin and
// IAsyncReader both have flush methods with other meanings.
class TestReaderPin : public CBasePin {
public:
    TestReaderPin(TestReaderSource* pFilter, CCritSec* pLock, HRESULT* phr);
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

private:
    TestReaderSource* m_pSource;
};

class TestReaderSource : public CBaseFilter {
public:
    explicit TestReaderSource(ReaderScript script);
    ~TestReaderSource() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    IPin* Pin() { return &m_pin; }

    // Live mode: more bytes arrive, or the stream ends (ReadData returns
    // the end of the data once everything arrived was read).
    void Arrive(size_t cb);
    void EndLive();

    int ReadDataCalls();
    int FlushCount();
    // The window start moves on (live mode).
    void SetWindowStart(LONGLONG llStart);
    // The positions ReadAvailable was called with, oldest first; cleared.
    std::vector<LONGLONG> TakeReadAvailablePositions();

    class Reader : public IStreamingAsyncReader {
    public:
        explicit Reader(TestReaderSource* pSource) : m_pSource(pSource) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                      IMemAllocator** ppActual) override;
        STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
        STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
        STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
        STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
        STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;
        STDMETHODIMP BeginFlush() override;
        STDMETHODIMP EndFlush() override;
        STDMETHODIMP ReadAvailable(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) override;
        STDMETHODIMP ReadData(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer,
                              LONG* plRead) override;
        STDMETHODIMP PrepareLiveRead() override { return S_OK; }

    private:
        TestReaderSource* m_pSource;
    };

private:
    friend class TestReaderPin;
    friend class Reader;

    struct Done {
        IMediaSample* pSample;
        DWORD_PTR dwUser;
        HRESULT hr;
    };
    // Reads at most lLength bytes at llPosition of what has arrived:
    // S_FALSE short of the end, the end of data at or beyond it.
    HRESULT ReadAt(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead);

    // Filter lock, shared with the pin; outermost.
    CCritSec m_csFilter;
    TestReaderPin m_pin;
    Reader m_reader;
    // Guards everything below; after m_csFilter, nothing is called out while
    // it is held.
    std::mutex m_lock;
    std::condition_variable m_changed;
    ReaderScript m_script;
    std::vector<Done> m_done;
    bool m_bFlushing = false;
    bool m_bLiveEnded = false;
    int m_cReadData = 0;
    int m_cFlushes = 0;
    std::vector<LONGLONG> m_readAvailablePositions;
};

struct ReceivedSample {
    std::vector<BYTE> data;
    HRESULT timeResult;  // GetTime's result: S_OK, VFW_S_NO_STOP_TIME or VFW_E_SAMPLE_TIME_NOT_SET
    REFERENCE_TIME start;
    REFERENCE_TIME stop;
    bool sync;
    bool discontinuity;
    bool preroll;
    bool mediaTime;
};

class TestSink;

class TestSinkPin : public CBaseInputPin {
public:
    TestSinkPin(TestSink* pSink, CCritSec* pLock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    TestSink* m_pSink;
};

// Records what arrives; refuses media types whose major type differs from
// `acceptMajor` when that is set.
class TestSink : public CBaseFilter {
public:
    TestSink();
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    IPin* Pin() { return &m_pin; }

    std::vector<ReceivedSample> Samples();
    int EndOfStreamCount();
    // Waits until n samples or an end of stream have arrived.
    bool WaitForSamples(size_t n, int timeoutMs);
    bool WaitForEndOfStream(int timeoutMs);
    // Receive waits while blocked (until unblocked or flushed).
    void SetBlocked(bool bBlocked);
    CMediaType ConnectionType();
    void Clear();

    GUID acceptMajor = GUID_NULL;

private:
    friend class TestSinkPin;

    // Filter lock, shared with the pin; outermost.
    CCritSec m_csFilter;
    TestSinkPin m_pin;
    // Guards the records; innermost.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ReceivedSample> m_samples;
    int m_cEndOfStream = 0;
    bool m_bBlocked = false;
    bool m_bFlushing = false;
};

// Source, demultiplexer and one sink per output, in a TestGraph.
class DmxChain {
public:
    explicit DmxChain(ReaderScript script);
    ~DmxChain();

    // Connects the source to the demultiplexer's input.
    HRESULT ConnectInput();
    // Connects output i to a new sink (which then exists as Sink(i)).
    HRESULT ConnectOutput(int i);
    // Connects every output; the first failure.
    HRESULT ConnectAllOutputs();
    IPin* OutputPin(int i);
    int OutputCount();
    TestSink* Sink(int i) { return m_sinks.at(i).get(); }

    // Downstream first, as a graph manager runs and stops filters.
    HRESULT Pause();
    HRESULT Run();
    HRESULT Stop();

    TestGraph graph;
    TestReaderSource* source;
    IBaseFilter* dmx;  // one reference
    CNetDmx* netdmx;

private:
    std::vector<std::unique_ptr<TestSink>> m_sinks;
};

}  // namespace dmxtest
