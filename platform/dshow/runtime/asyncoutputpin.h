// CAsyncOutputPin: the file source's output pin "Output". It does not push:
// the downstream input pin pulls through the IAsyncReader this pin offers
// (see CReadRequestQueue for the reads). A connection is refused with
// VFW_E_NO_TRANSPORT when the receiving pin did not ask this pin for
// IAsyncReader while connecting, since it would wait for samples that never
// come.
//
// The pin offers the one media type the filter chose when it loaded its file
// and accepts only types with that major type and subtype.
//
// IAsyncReader is served by a nested object, because IPin and IAsyncReader
// both have BeginFlush and EndFlush with different meanings: an output pin
// takes no flush from upstream, while the reader's flush cancels reads.
#pragma once

#include <atomic>

#include "readrequestqueue.h"
#include "streams.h"

class CAsyncFileSource;

class CAsyncOutputPin : public CBasePin {
public:
    CAsyncOutputPin(CAsyncFileSource* pFilter, CCritSec* pLock, CSourceFile* pFile, HRESULT* phr);

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;

    // IPin: an output pin receives no flush (E_UNEXPECTED).
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    class CReader : public IAsyncReader {
    public:
        explicit CReader(CAsyncOutputPin* pPin) : m_pPin(pPin) {}

        // The pin's identity and references (which are the filter's).
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_pPin->QueryInterface(riid, ppv); }
        STDMETHODIMP_(ULONG) AddRef() override { return m_pPin->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_pPin->Release(); }

        // The preferred allocator when it takes the requested properties,
        // else a memory allocator of this component. An alignment of 0 is
        // taken as 1.
        STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                      IMemAllocator** ppActual) override;
        STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
        STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
        STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
        STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
        // Total and available are both the file's size: the file is whole.
        STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;
        STDMETHODIMP BeginFlush() override;
        STDMETHODIMP EndFlush() override;

    private:
        CAsyncOutputPin* const m_pPin;
    };

    CAsyncFileSource* const m_pSource;
    CReader m_reader;
    CReadRequestQueue m_queue;
    // Set when IAsyncReader is asked for, cleared when a connection starts.
    std::atomic<bool> m_bQueriedForReader{false};
};
