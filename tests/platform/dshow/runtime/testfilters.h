// Filters around the runtime objects, built on this program's copy of the
// base classes and connected directly (no graph manager): a push source, a
// pull-to-push adapter that reads a file source's IAsyncReader and pushes
// what it reads, a sink whose input never asks for IAsyncReader, a pull
// source whose reader answers as a test tells it. The filters join the
// support library's fake graph, which records the events they send.
#pragma once

#include <condition_variable>
#include <optional>
#include <vector>

#include "tests/support/fakegraph.h"
#include "tests/platform/dshow/runtime/rtsupport.h"
#include "annotatedmutex.h"

namespace dshowrt {

using Event = vorn::test::GraphEvent;
using vorn::test::FakeGraph;

// An output pin that pushes byte buffers, time-stamped with byte offsets.
class PushPin : public CBaseOutputPin {
public:
    PushPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
    // One sample with the bytes; its times (offset, offset + size) when an
    // offset is given, none otherwise. Deliver's result.
    HRESULT Send(const BYTE* data, LONG size, std::optional<LONGLONG> offset);

    LONG m_cbBuffer = 65536;
};

class PushSource : public CBaseFilter {
public:
    PushSource();
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    PushPin* Pin() { return &m_pin; }

private:
    CCritSec m_lock;  // filter lock, shared with the pin; outermost
    PushPin m_pin;
};

// An input pin that pulls: it takes the upstream pin's IAsyncReader while
// connecting, as a parser's input does.
class PullPin : public CBasePin {
public:
    PullPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr);
    ~PullPin() override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    IAsyncReader* Reader() const { return m_pReader; }

private:
    IAsyncReader* m_pReader = nullptr;
};

// Reads all of its upstream reader through Request/WaitForNext and pushes
// each piece downstream at its byte offset, then ends the stream.
class PullToPush : public CBaseFilter {
public:
    PullToPush();
    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override { return n == 0 ? static_cast<CBasePin*>(&m_in) : n == 1 ? &m_out : nullptr; }
    PullPin* In() { return &m_in; }
    PushPin* Out() { return &m_out; }
    // Copies in pieces of at most `piece` bytes; the first failure.
    HRESULT Copy(LONG piece);

private:
    CCritSec m_lock;  // filter lock, shared with the pins; outermost
    PullPin m_in;
    PushPin m_out;
};

// A sink whose input pin takes pushed samples only: it never asks for
// IAsyncReader.
class PushOnlySink : public CBaseFilter {
public:
    PushOnlySink();
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    CBaseInputPin* Pin() { return &m_pin; }

private:
    class InputPin : public CBaseInputPin {
    public:
        InputPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr)
            : CBaseInputPin(NAME("push-only input"), pFilter, pLock, phr, u"In") {}
        HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    };
    CCritSec m_lock;  // filter lock, shared with the pin; outermost
    InputPin m_pin;
};

// A pull source whose reader answers as its script says: the length it
// claims, the bytes it really has (byte i is ScriptedByte(i)), the
// alignment it demands, a read that fails, and reads that wait until the
// reader is flushed (a live source that has nothing more yet). Only
// RequestAllocator, SyncReadAligned, Length and the flush are implemented.
BYTE ScriptedByte(LONGLONG offset);

class ScriptedReaderSource : public CBaseFilter {
public:
    struct Script {
        LONGLONG length = 0;
        HRESULT lengthResult = S_OK;
        // The bytes there are; reads past them end short or at the end.
        // SetHas changes it later.
        LONGLONG has = 0;
        // Positions and lengths must be multiples of it (VFW_E_BADALIGN).
        LONG align = 1;
        // The read with this index (from 0, over the source's life) fails.
        int failingRead = -1;
        HRESULT failure = E_FAIL;
        // A read at or beyond this offset waits until the reader is flushed
        // and then fails with VFW_E_WRONG_STATE.
        LONGLONG waitFrom = -1;
    };

    explicit ScriptedReaderSource(const Script& script);
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    IPin* Pin() { return &m_pin; }

    void SetHas(LONGLONG has);
    int Reads();
    // Reads of offset 0: the passes a reader's client has begun.
    int Passes();
    int Flushes();
    // Reads waiting for a flush right now.
    int Waiting();

private:
    class OutputPin : public CBasePin {
    public:
        OutputPin(ScriptedReaderSource* pFilter, CCritSec* pLock);
        STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
        HRESULT CheckMediaType(const CMediaType* pmt) override;
        HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
        STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
        STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

    private:
        ScriptedReaderSource* const m_pSource;
    };

    class Reader : public IAsyncReader {
    public:
        explicit Reader(ScriptedReaderSource* pSource) : m_pSource(pSource) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                      IMemAllocator** ppActual) override;
        STDMETHODIMP Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
        STDMETHODIMP WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
        STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
        STDMETHODIMP SyncRead(LONGLONG, LONG, BYTE*) override { return E_NOTIMPL; }
        STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;
        STDMETHODIMP BeginFlush() override;
        STDMETHODIMP EndFlush() override;

    private:
        ScriptedReaderSource* const m_pSource;
    };

    const Script m_script;
    CCritSec m_lock;  // filter lock, shared with the pin; outermost
    OutputPin m_pin;
    Reader m_reader;
    // Guards the counters, m_has and m_bFlushing; taken by the reader's
    // calls only, after any filter lock of the caller.
    vorn::Mutex m_stateLock;
    std::condition_variable m_flushed;
    LONGLONG m_has VORN_GUARDED_BY(m_stateLock);
    bool m_bFlushing VORN_GUARDED_BY(m_stateLock) = false;
    int m_reads VORN_GUARDED_BY(m_stateLock) = 0;
    int m_passes VORN_GUARDED_BY(m_stateLock) = 0;
    int m_flushes VORN_GUARDED_BY(m_stateLock) = 0;
    int m_waiting VORN_GUARDED_BY(m_stateLock) = 0;
};

// The first pin of a filter with the given direction.
ComPtr<IPin> FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir);

}  // namespace dshowrt
