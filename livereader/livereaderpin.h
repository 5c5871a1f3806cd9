// CLiveReaderPin: the live reader's output pin "Output" (MEDIATYPE_Stream,
// MEDIASUBTYPE_NetMuxStream). It does not push: the downstream pin pulls
// through the IAsyncReader and IStreamingAsyncReader this pin offers over
// the filter's CLiveWindow (see there for the rules of the reads), and, as
// with the file source, a connection is refused with VFW_E_NO_TRANSPORT
// when the receiving pin asked for neither while connecting (see
// CAsyncReaderPin for connecting, requests and flushing).
//
// IAsyncReader's Request, SyncRead and SyncReadAligned wait for their whole
// range (at most kRangeTimeoutMs, VFW_E_TIMEOUT then); a range that runs
// past the end of an ended stream returns its bytes up to the end with
// S_FALSE. Because a read may wait, Request reads outside the pin's queue
// lock; the reader's BeginFlush flushes the window first, which ends those
// waits.
//
// A read that meets an end of the connection that is an error (the silence
// limit, a refused logon; not the orderly end, not a stop) or a stream cut
// in a packet (whose reads still end with the orderly end, after its last
// whole packet) reports it to the graph once per connection as
// EC_ERRORABORT with the error: whatever pulls from this pin may take the
// orderly end for a whole stream, and without the event an application
// would take a cut stream for a whole one.
//
// Locking: the filter lock (the pin's) is outermost; the pin's queue lock
// comes before the window's lock.
#pragma once

#include "platform/dshow/base/asyncreaderpin.h"
#include "livereader/livewindow.h"
#include "interfaces/streamingasyncreader.h"
#include "streams.h"

class CLiveReaderPin : public CAsyncReaderPin {
public:
    static constexpr ULONG kRangeTimeoutMs = 15000;

    CLiveReaderPin(CBaseFilter* pFilter, CCritSec* pLock, CLiveWindow* pWindow, HRESULT* phr);

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

protected:
    IAsyncReader* AsyncReader() override { return &m_reader; }
    HRESULT ReadRange(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead) override;
    HRESULT ReadLength(LONGLONG* pTotal, LONGLONG* pAvailable) override;
    void OnBeginFlush() override;
    void OnEndFlush() override;

private:
    // IAsyncReader from the base pin; the streaming reads straight from the
    // window.
    class CReader : public TReader<IStreamingAsyncReader> {
    public:
        explicit CReader(CLiveReaderPin* pPin) : TReader(pPin), m_pOwner(pPin), m_pWindow(pPin->m_pWindow) {}

        STDMETHODIMP ReadAvailable(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) override;
        STDMETHODIMP ReadData(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer,
                              LONG* plRead) override;
        STDMETHODIMP PrepareLiveRead() override;

    private:
        CLiveReaderPin* const m_pOwner;
        CLiveWindow* const m_pWindow;
    };

    void ReportEnd(HRESULT hrRead);

    CLiveWindow* const m_pWindow;
    CReader m_reader;
};
