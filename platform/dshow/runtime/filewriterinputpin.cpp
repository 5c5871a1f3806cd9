#include "platform/dshow/runtime/filewriterinputpin.h"

#include "platform/dshow/runtime/filewriter.h"
#include "platform/dshow/runtime/filewriterpuller.h"

CFileWriterInputPin::CFileWriterInputPin(CFileWriter* pFilter, CCritSec* pLock, CFileWriterPuller* pPuller,
                                         HRESULT* phr)
    : CBaseInputPin(NAME("file writer input pin"), pFilter, pLock, phr, u"in"),
      m_pWriter(pFilter),
      m_pPuller(pPuller) {}

HRESULT CFileWriterInputPin::CheckMediaType(const CMediaType*) { return S_OK; }

bool CFileWriterInputPin::IsPulling() const { return m_pPuller->IsConnected(); }

HRESULT CFileWriterInputPin::CompleteConnect(IPin* pReceivePin) {
    // Asking is what tells a pull source that this pin reads it; a pin that
    // pushes answers E_NOINTERFACE.
    IAsyncReader* pReader = nullptr;
    if (SUCCEEDED(pReceivePin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pReader))) && pReader) {
        HRESULT hr = m_pPuller->Connect(pReader);
        pReader->Release();
        if (FAILED(hr)) return hr;
    }
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CFileWriterInputPin::BreakConnect() {
    m_pPuller->Disconnect();
    return CBaseInputPin::BreakConnect();
}

HRESULT CFileWriterInputPin::Active() {
    HRESULT hr = CBaseInputPin::Active();
    if (SUCCEEDED(hr) && IsPulling()) hr = m_pPuller->Commit();
    return hr;
}

HRESULT CFileWriterInputPin::Inactive() {
    if (!IsPulling()) return CBaseInputPin::Inactive();
    // The base pin's Inactive decommits the allocator that an upstream pin
    // pushes with; a pulled connection has the puller's instead.
    m_bRunTimeError = FALSE;
    m_bFlushing = FALSE;
    return m_pPuller->Decommit();
}

STDMETHODIMP CFileWriterInputPin::Receive(IMediaSample* pSample) {
    if (IsPulling()) return E_UNEXPECTED;
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    return m_pWriter->Write(pSample);
}

STDMETHODIMP CFileWriterInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
    CheckPointer(pProps, E_POINTER);
    pProps->cBuffers = 0;
    pProps->cbBuffer = kWriteBlock;
    pProps->cbAlign = 1;
    pProps->cbPrefix = 0;
    return S_OK;
}

STDMETHODIMP CFileWriterInputPin::ReceiveCanBlock() { return S_FALSE; }

STDMETHODIMP CFileWriterInputPin::EndOfStream() {
    if (IsPulling()) return E_UNEXPECTED;
    if (IsFlushing() || IsStopped()) return S_OK;
    return m_pWriter->EndOfStream();
}

STDMETHODIMP CFileWriterInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    HRESULT hr = CBaseInputPin::BeginFlush();
    m_pWriter->BeginFlush();
    return hr;
}

STDMETHODIMP CFileWriterInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    HRESULT hr = CBaseInputPin::EndFlush();
    m_pWriter->EndFlush();
    return hr;
}
