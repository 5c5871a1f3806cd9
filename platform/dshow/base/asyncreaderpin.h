// CAsyncReaderPin: the base of an output pin "Output" that does not push:
// the downstream input pin pulls through the IAsyncReader this pin offers.
// The file source's pin and the live reader's pin are built on it; a derived
// pin says how a byte range is read (ReadRange) and how long the data is
// (ReadLength), and offers its media types.
//
// Connecting. A connection is refused with VFW_E_NO_TRANSPORT when the
// receiving pin did not ask this pin for IAsyncReader (or a reader interface
// derived from it, see GetReaderInterface) while connecting, since it would
// wait for samples that never come. An output pin receives no flush
// (IPin::BeginFlush and EndFlush give E_UNEXPECTED).
//
// IAsyncReader is served by a nested object (TReader), because IPin and
// IAsyncReader both have BeginFlush and EndFlush with different meanings:
// the reader's flush cancels reads.
//
// Requests. A sample asks for the bytes from its start time to its stop
// time, each a byte offset times 10,000,000 (UNITS), stop exclusive. Samples
// without both times give VFW_E_SAMPLE_TIME_NOT_SET; a negative start or a
// stop before the start E_INVALIDARG; more bytes than the sample's buffer
// holds VFW_E_BUFFER_OVERFLOW. A read that ReadRange ends short (S_FALSE)
// sets the sample's actual data length to its count and moves its stop time
// back to the end of the data; a read that starts at or beyond the end
// (HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)) leaves it no bytes and a stop time
// at its start. Request refuses a sample whose request fails its checks or
// lies past the end at once and queues nothing; any other read result
// completes the sample. Requests complete synchronously: Request reads at
// once and queues the sample with the read's result, which WaitForNext hands
// back in request order. Between the reader's BeginFlush and EndFlush,
// Request fails with VFW_E_WRONG_STATE and WaitForNext does not wait: it
// hands back a queued sample (with VFW_E_WRONG_STATE) or, when none is left,
// NULL with VFW_E_WRONG_STATE, so that a caller can collect its samples.
//
// Locking: the filter lock (the pin's) is outermost; m_queueLock comes after
// it and before whatever lock ReadRange takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>

#include "platform/dshow/base/basepin.h"
#include "annotatedmutex.h"

class CAsyncReaderPin : public CBasePin {
public:
    // How Request runs its read.
    enum class ReadLocking {
        // Under the queue lock: a sample read before the reader's BeginFlush
        // is queued before BeginFlush returns. For reads that never wait.
        UnderQueueLock,
        // Outside it: a read that waits for its bytes holds up neither
        // WaitForNext nor the flush (OnBeginFlush must end such a wait).
        Unlocked,
    };

    CAsyncReaderPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, ReadLocking readLocking);

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;

    // IPin: an output pin receives no flush (E_UNEXPECTED).
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

protected:
    // The reader object: IUnknown is the pin's (whose references are the
    // filter's), the IAsyncReader methods are the pin's below. Itf is
    // IAsyncReader or an interface derived from it, whose further methods a
    // class derived from TReader adds.
    template <class Itf>
    class TReader : public Itf {
    public:
        explicit TReader(CAsyncReaderPin* pPin) : m_pBasePin(pPin) {}

        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_pBasePin->QueryInterface(riid, ppv); }
        STDMETHODIMP_(ULONG) AddRef() override { return m_pBasePin->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_pBasePin->Release(); }

        STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                      IMemAllocator** ppActual) override {
            return CAsyncReaderPin::RequestAllocator(pPreferred, pProps, ppActual);
        }
        STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override {
            return m_pBasePin->Request(pSample, dwUser);
        }
        STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override {
            return m_pBasePin->WaitForNext(dwTimeout, ppSample, pdwUser);
        }
        STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override {
            CheckPointer(pSample, E_POINTER);
            return m_pBasePin->ReadSample(pSample);
        }
        STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override {
            LONG got = 0;
            return m_pBasePin->ReadRange(llPosition, lLength, pBuffer, &got);
        }
        STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override {
            if (!pTotal && !pAvailable) return E_POINTER;
            return m_pBasePin->ReadLength(pTotal, pAvailable);
        }
        STDMETHODIMP BeginFlush() override { return m_pBasePin->BeginReadFlush(); }
        STDMETHODIMP EndFlush() override { return m_pBasePin->EndReadFlush(); }

    private:
        CAsyncReaderPin* const m_pBasePin;
    };

    // The reader object this pin hands out for IID_IAsyncReader.
    virtual IAsyncReader* AsyncReader() = 0;
    // Hands out a reader interface (for a derived pin's own reader
    // interfaces) and counts as the receiving pin asking for the reader.
    HRESULT GetReaderInterface(LPUNKNOWN pUnk, void** ppv);

    // lLength bytes from llPosition into pBuffer, *pcbRead the count read:
    // S_OK with all of them, S_FALSE with the bytes up to the end of the
    // data, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) with none for a range that
    // starts at or beyond the end; any error otherwise.
    virtual HRESULT ReadRange(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead) = 0;
    // IAsyncReader::Length, with at least one of the two pointers set.
    virtual HRESULT ReadLength(LONGLONG* pTotal, LONGLONG* pAvailable) = 0;
    // The reader's flush, each called before the queue takes (OnBeginFlush)
    // or lets go (OnEndFlush) of the flush: a derived pin ends the waits of
    // its reads in OnBeginFlush.
    virtual void OnBeginFlush() {}
    virtual void OnEndFlush() {}

    // The preferred allocator when it takes the requested properties, else a
    // memory allocator of this component; an alignment of 0 is taken as 1,
    // so the granted alignment is a power of two.
    static HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps, IMemAllocator** ppActual);

private:
    struct Completed {
        IMediaSample* pSample;
        DWORD_PTR dwUser;
        HRESULT hr;
    };

    HRESULT Request(IMediaSample* pSample, DWORD_PTR dwUser);
    // VFW_E_TIMEOUT, with *ppSample NULL, when nothing completes in time.
    HRESULT WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser);
    // Checks a sample's request and reads it; its times and length as
    // described above.
    HRESULT ReadSample(IMediaSample* pSample);
    HRESULT BeginReadFlush();
    HRESULT EndReadFlush();

    const ReadLocking m_readLocking;
    // Guards m_completed and m_bFlushing; after the filter lock, before the
    // locks of ReadRange.
    vorn::Mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<Completed> m_completed VORN_GUARDED_BY(m_queueLock);
    bool m_bFlushing VORN_GUARDED_BY(m_queueLock) = false;
    // Set when IAsyncReader is asked for, cleared when a connection starts.
    std::atomic<bool> m_bQueriedForReader{false};
};
