// Filters around the demultiplexer for its tests, built on this program's
// copy of the base classes: a source whose output pin offers IAsyncReader
// over bytes in memory (and, in live mode, IStreamingAsyncReader over bytes
// that arrive while the test runs). The sinks that record every sample and
// the graph the filters join come from the support library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fakegraph.h"
#include "tests/support/recordingsink.h"
#include "interfaces/streamingasyncreader.h"
#include "tests/support/testref.h"
#include "streams.h"
#include "annotatedmutex.h"

class CNetDmx;

namespace dmxtest {

using vorn::test::Ref;

using Event = vorn::test::GraphEvent;
// Filters do not reference their graph.
using TestGraph = vorn::test::FakeGraph;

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
    // A medium gone bad from this position on: a read that reaches it fails
    // with kReadFault and reads nothing. -1: none.
    LONGLONG faultFrom = -1;
};

inline constexpr HRESULT kReadFault = HRESULT_FROM_WIN32(ERROR_READ_FAULT);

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
    HRESULT ReadAt(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead) VORN_REQUIRES(m_lock);

    // Filter lock, shared with the pin; outermost.
    CCritSec m_csFilter;
    TestReaderPin m_pin;
    Reader m_reader;
    // Guards everything below (of the script, what has arrived: its settings
    // are fixed from the constructor on); after m_csFilter, nothing is
    // called out while it is held.
    vorn::Mutex m_lock;
    std::condition_variable m_changed;
    ReaderScript m_script;
    std::vector<Done> m_done VORN_GUARDED_BY(m_lock);
    bool m_bFlushing VORN_GUARDED_BY(m_lock) = false;
    bool m_bLiveEnded VORN_GUARDED_BY(m_lock) = false;
    int m_cReadData VORN_GUARDED_BY(m_lock) = 0;
    int m_cFlushes VORN_GUARDED_BY(m_lock) = 0;
    std::vector<LONGLONG> m_readAvailablePositions VORN_GUARDED_BY(m_lock);
};

using vorn::test::ReceivedSample;

// The support library's recording sink, with the waits these tests count in
// milliseconds: a wait for samples also ends at an end of stream.
class TestSink : public vorn::test::RecordingSink {
public:
    bool WaitForSamples(size_t n, int timeoutMs) {
        return WaitUntil(std::chrono::milliseconds(timeoutMs),
                         [n](size_t cSamples, int cEndOfStream) { return cSamples >= n || cEndOfStream > 0; });
    }
    bool WaitForEndOfStream(int timeoutMs) {
        return RecordingSink::WaitForEndOfStream(std::chrono::milliseconds(timeoutMs));
    }
    // Receive waits while blocked (until unblocked, flushed or stopped).
    void SetBlocked(bool bBlocked) { bBlocked ? CloseGate() : OpenGate(); }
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
