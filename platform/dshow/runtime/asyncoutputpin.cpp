#include "asyncoutputpin.h"

#include "asyncfilesource.h"

CAsyncOutputPin::CAsyncOutputPin(CAsyncFileSource* pFilter, CCritSec* pLock, CSourceFile* pFile, HRESULT* phr)
    : CBasePin(NAME("async output pin"), pFilter, pLock, phr, u"Output", PINDIR_OUTPUT),
      m_pSource(pFilter),
      m_reader(this),
      m_queue(pFile) {}

STDMETHODIMP CAsyncOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IAsyncReader) {
        m_bQueriedForReader = true;
        return GetInterface(static_cast<IAsyncReader*>(&m_reader), ppv);
    }
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAsyncOutputPin::CheckMediaType(const CMediaType* pmt) {
    const CMediaType& mine = m_pSource->OutputType();
    return (pmt->majortype == mine.majortype && pmt->subtype == mine.subtype) ? S_OK : S_FALSE;
}

HRESULT CAsyncOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_pSource->OutputType());
}

HRESULT CAsyncOutputPin::CheckConnect(IPin* pPin) {
    m_bQueriedForReader = false;
    return CBasePin::CheckConnect(pPin);
}

HRESULT CAsyncOutputPin::CompleteConnect(IPin* pReceivePin) {
    if (!m_bQueriedForReader) return VFW_E_NO_TRANSPORT;
    return CBasePin::CompleteConnect(pReceivePin);
}

STDMETHODIMP CAsyncOutputPin::BeginFlush() { return E_UNEXPECTED; }

STDMETHODIMP CAsyncOutputPin::EndFlush() { return E_UNEXPECTED; }

STDMETHODIMP CAsyncOutputPin::CReader::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                                        IMemAllocator** ppActual) {
    CheckPointer(pProps, E_POINTER);
    CheckPointer(ppActual, E_POINTER);
    *ppActual = nullptr;
    ALLOCATOR_PROPERTIES request = *pProps;
    if (request.cbAlign <= 0) request.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    if (pPreferred && SUCCEEDED(pPreferred->SetProperties(&request, &actual))) {
        pPreferred->AddRef();
        *ppActual = pPreferred;
        return S_OK;
    }
    IMemAllocator* pOwn = nullptr;
    HRESULT hr = CreateMemoryAllocator(&pOwn);
    if (FAILED(hr)) return hr;
    hr = pOwn->SetProperties(&request, &actual);
    if (FAILED(hr)) {
        pOwn->Release();
        return hr;
    }
    *ppActual = pOwn;
    return S_OK;
}

STDMETHODIMP CAsyncOutputPin::CReader::Request(IMediaSample* pSample, DWORD_PTR dwUser) {
    return m_pPin->m_queue.Request(pSample, dwUser);
}

STDMETHODIMP CAsyncOutputPin::CReader::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) {
    return m_pPin->m_queue.WaitForNext(dwTimeout, ppSample, pdwUser);
}

STDMETHODIMP CAsyncOutputPin::CReader::SyncReadAligned(IMediaSample* pSample) {
    return m_pPin->m_queue.SyncReadAligned(pSample);
}

STDMETHODIMP CAsyncOutputPin::CReader::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) {
    return m_pPin->m_queue.SyncRead(llPosition, lLength, pBuffer);
}

STDMETHODIMP CAsyncOutputPin::CReader::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
    return m_pPin->m_queue.Length(pTotal, pAvailable);
}

STDMETHODIMP CAsyncOutputPin::CReader::BeginFlush() { return m_pPin->m_queue.BeginFlush(); }

STDMETHODIMP CAsyncOutputPin::CReader::EndFlush() { return m_pPin->m_queue.EndFlush(); }
