// CLiveReaderPin: the live reader's output pin "Output" (MEDIATYPE_Stream,
// MEDIASUBTYPE_NetMuxStream). It does not push: the downstream pin pulls
// through the IAsyncReader and IStreamingAsyncReader this pin offers over
// the filter's CLiveWindow (see there for the rules of the reads). As with
// the file source, a connection is refused with VFW_E_NO_TRANSPORT when the
// receiving pin did not ask for IAsyncReader while connecting.
//
// IAsyncReader's Request, SyncRead and SyncReadAligned wait for their whole
// range (at most kRangeTimeoutMs, VFW_E_TIMEOUT then); a range that runs
// past the end of an ended stream returns its bytes up to the end with
// S_FALSE. Requests complete synchronously and WaitForNext hands them back
// in request order; between BeginFlush and EndFlush Request fails with
// VFW_E_WRONG_STATE and WaitForNext does not wait.
//
// The reader interfaces are a nested object, because IPin and IAsyncReader
// both have BeginFlush and EndFlush with different meanings.
//
// Locking: the filter lock (the pin's) is outermost; m_queueLock guards the
// completed requests and comes before the window's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "livewindow.h"
#include "streamingasyncreader.h"
#include "streams.h"

class CLiveReaderPin : public CBasePin {
public:
    static constexpr ULONG kRangeTimeoutMs = 15000;

    CLiveReaderPin(CBaseFilter* pFilter, CCritSec* pLock, CLiveWindow* pWindow, HRESULT* phr);

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;

    // IPin: an output pin receives no flush (E_UNEXPECTED).
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    class CReader : public IStreamingAsyncReader {
    public:
        explicit CReader(CLiveReaderPin* pPin) : m_pPin(pPin) {}

        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_pPin->QueryInterface(riid, ppv); }
        STDMETHODIMP_(ULONG) AddRef() override { return m_pPin->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_pPin->Release(); }

        // The preferred allocator when it takes the requested properties,
        // else a memory allocator of this component; an alignment of 0 is
        // taken as 1, so the granted alignment is a power of two.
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
        STDMETHODIMP PrepareLiveRead() override;

    private:
        CLiveReaderPin* const m_pPin;
    };

    struct Completed {
        IMediaSample* pSample;
        DWORD_PTR dwUser;
        HRESULT hr;
    };

    // Reads the range a sample's times give into it; S_FALSE moves its stop
    // time back to the end of the data.
    HRESULT ReadSample(IMediaSample* pSample);

    CLiveWindow* const m_pWindow;
    CReader m_reader;
    // Guards m_completed; before the window's lock.
    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<Completed> m_completed;
    // Set when IAsyncReader is asked for, cleared when a connection starts.
    std::atomic<bool> m_bQueriedForReader{false};
};
