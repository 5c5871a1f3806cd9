#include "platform/dshow/runtime/asyncoutputpin.h"

#include <algorithm>

#include "platform/dshow/runtime/asyncfilesource.h"

CAsyncOutputPin::CAsyncOutputPin(CAsyncFileSource* pFilter, CCritSec* pLock, CSourceFile* pFile, HRESULT* phr)
    : CAsyncReaderPin(NAME("async output pin"), pFilter, pLock, phr, ReadLocking::UnderQueueLock),
      m_pSource(pFilter),
      m_pFile(pFile),
      m_reader(this) {}

HRESULT CAsyncOutputPin::CheckMediaType(const CMediaType* pmt) {
    const CMediaType& mine = m_pSource->OutputType();
    return (pmt->majortype == mine.majortype && pmt->subtype == mine.subtype) ? S_OK : S_FALSE;
}

HRESULT CAsyncOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_pSource->OutputType());
}

HRESULT CAsyncOutputPin::ReadRange(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead) {
    *pcbRead = 0;
    if (llPosition < 0 || lLength < 0) return E_INVALIDARG;
    if (lLength == 0) return S_OK;
    if (!pBuffer) return E_POINTER;
    // A read stops only at the end of the file, so none of it means the
    // position is at or past the end.
    const HRESULT hr = m_pFile->Read(llPosition, lLength, pBuffer, pcbRead);
    if (FAILED(hr)) return hr;
    if (*pcbRead == 0) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    return *pcbRead == lLength ? S_OK : S_FALSE;
}

HRESULT CAsyncOutputPin::ReadLength(LONGLONG* pTotal, LONGLONG* pAvailable) {
    LONGLONG size = 0;
    HRESULT hr = m_pFile->Size(&size);
    if (FAILED(hr)) return hr;
    if (pTotal) *pTotal = size;
    if (pAvailable) *pAvailable = size;
    return S_OK;
}
