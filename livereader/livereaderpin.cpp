/*
 * Implements the output pin as a thin layer over the filter's CLiveWindow. Every read through
 * IAsyncReader and IStreamingAsyncReader is answered by the window, and flushes are passed on to
 * it. Only the streaming ReadData hands a failing read to ReportEnd, which raises it to the graph.
 */
#include "livereader/livereaderpin.h"

#include "evcode.h"
#include "interfaces/vornids.h"

// m_reader is built after m_pWindow, in declaration order, because CReader copies the window
// pointer from the pin. Reads run unlocked because they may wait.
CLiveReaderPin::CLiveReaderPin(CBaseFilter* pFilter, CCritSec* pLock, CLiveWindow* pWindow, HRESULT* phr)
    : CAsyncReaderPin(NAME("live reader output pin"), pFilter, pLock, phr, ReadLocking::Unlocked),
      m_pWindow(pWindow),
      m_reader(this) {}

STDMETHODIMP CLiveReaderPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IStreamingAsyncReader) {
        return GetReaderInterface(static_cast<IStreamingAsyncReader*>(&m_reader), ppv);
    }
    return CAsyncReaderPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CLiveReaderPin::CheckMediaType(const CMediaType* pmt) {
    // Only the one type is accepted; any other gets S_FALSE rather than an error.
    return (pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_NetMuxStream) ? S_OK : S_FALSE;
}

HRESULT CLiveReaderPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    // Position 0 is the only type; later positions end the list.
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    pMediaType->InitMediaType();
    pMediaType->SetType(&MEDIATYPE_Stream);
    pMediaType->SetSubtype(&MEDIASUBTYPE_NetMuxStream);
    return S_OK;
}

HRESULT CLiveReaderPin::ReadRange(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead) {
    return m_pWindow->ReadRange(kRangeTimeoutMs, llPosition, lLength, pBuffer, pcbRead);
}

HRESULT CLiveReaderPin::ReadLength(LONGLONG* pTotal, LONGLONG* pAvailable) {
    // Always S_OK; both lengths are the window's own.
    m_pWindow->Length(pTotal, pAvailable);
    return S_OK;
}

void CLiveReaderPin::OnBeginFlush() { m_pWindow->BeginFlush(); }

void CLiveReaderPin::OnEndFlush() { m_pWindow->EndFlush(); }

void CLiveReaderPin::ReportEnd(HRESULT hrRead) {
    const HRESULT hr = m_pWindow->ClaimEndReport(hrRead);
    // The window decides whether this end is one to report, at most once per connection; only a
    // failure it returns raises EC_ERRORABORT.
    if (FAILED(hr)) m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
}

STDMETHODIMP CLiveReaderPin::CReader::ReadAvailable(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) {
    // Reports nothing: only ReadData passes an end to the graph.
    return m_pWindow->ReadAvailable(llPosition, lLength, pBuffer, plRead);
}

STDMETHODIMP CLiveReaderPin::CReader::ReadData(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer,
                                               LONG* plRead) {
    const HRESULT hr = m_pWindow->ReadData(ulTimeoutMs, llPosition, lLength, pBuffer, plRead);
    // The end of the data is a failure code too: a cut stream ends with it.
    if (FAILED(hr)) m_pOwner->ReportEnd(hr);
    return hr;
}

STDMETHODIMP CLiveReaderPin::CReader::PrepareLiveRead() { return S_OK; }
