#include "filtercommon/basebuffer.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

CBaseBuffer::CBaseBuffer(PFN_BUFFER_FREE pfnFree, PFN_BUFFER_REALLOC pfnRealloc)
    : m_pData(NULL), m_cbUsed(0), m_cbCapacity(0), m_pfnFree(pfnFree), m_pfnRealloc(pfnRealloc) {}

CBaseBuffer::~CBaseBuffer() { CBaseBuffer::Clear(); }

void CBaseBuffer::Clear() {
    if (m_pData != NULL) m_pfnFree(m_pData);
    m_pData = NULL;
    m_cbUsed = 0;
    m_cbCapacity = 0;
}

BOOL CBaseBuffer::Reserve(LONG cb) {
    if (m_cbCapacity >= cb) return TRUE;
    BYTE* pNew = (BYTE*)m_pfnRealloc(m_pData, (SIZE_T)cb);
    if (pNew == NULL) return FALSE;
    m_pData = pNew;
    m_cbCapacity = cb;
    return TRUE;
}

LONGLONG CBaseBuffer::UsedAfter(LONG cb) const {
    if (cb < 0) return -1;
    LONGLONG cbTotal = (LONGLONG)m_cbUsed + cb;
    return cbTotal > INT32_MAX ? -1 : cbTotal;
}

HRESULT CBaseBuffer::Append(const void* pSource, LONG cb) {
    if (cb < 0) return E_INVALIDARG;
    if (cb == 0) return S_OK;
    if (pSource == NULL) return E_POINTER;
    LONGLONG cbTotal = UsedAfter(cb);
    if (cbTotal < 0) return E_OUTOFMEMORY;

    const BYTE* pbSource = (const BYTE*)pSource;
    if (m_cbCapacity < cbTotal) {
        // Appending part of our own contents: the block may move, so keep the
        // source as an offset across the reallocation.
        bool bInside = m_pData != NULL && pbSource >= m_pData && pbSource < m_pData + m_cbUsed;
        ptrdiff_t offset = bInside ? pbSource - m_pData : 0;
        BYTE* pNew = (BYTE*)m_pfnRealloc(m_pData, (SIZE_T)cbTotal);
        if (pNew == NULL) return E_OUTOFMEMORY;
        m_pData = pNew;
        m_cbCapacity = (LONG)cbTotal;
        if (bInside) pbSource = m_pData + offset;
    }
    memmove(m_pData + m_cbUsed, pbSource, (size_t)cb);
    m_cbUsed = (LONG)cbTotal;
    return S_OK;
}

HRESULT CBaseBuffer::Swap(CBaseBuffer* pOther) {
    if (pOther == NULL) return E_POINTER;
    BYTE* pData = m_pData;
    LONG cbUsed = m_cbUsed;
    LONG cbCapacity = m_cbCapacity;
    m_pData = pOther->m_pData;
    m_cbUsed = pOther->m_cbUsed;
    m_cbCapacity = pOther->m_cbCapacity;
    pOther->m_pData = pData;
    pOther->m_cbUsed = cbUsed;
    pOther->m_cbCapacity = cbCapacity;
    return S_OK;
}

HRESULT CBaseBuffer::Printf(const char* pszFormat, ...) {
    if (pszFormat == NULL) return E_POINTER;
    va_list args;
    va_start(args, pszFormat);
    va_list argsMeasure;
    va_copy(argsMeasure, args);
    int cch = vsnprintf(NULL, 0, pszFormat, argsMeasure);
    va_end(argsMeasure);

    HRESULT hr = S_OK;
    if (cch < 0) {
        hr = E_FAIL;
    } else if (cch >= INT32_MAX || !Reserve(cch + 1)) {
        hr = E_OUTOFMEMORY;
    } else {
        vsnprintf((char*)m_pData, (size_t)m_cbCapacity, pszFormat, args);
        m_cbUsed = cch + 1;
    }
    va_end(args);
    return hr;
}

HRESULT CBaseBuffer::GetWritePointer(BYTE** ppb, LONG cb) {
    if (cb < 0) return E_INVALIDARG;
    LONGLONG cbTotal = UsedAfter(cb);
    if (cbTotal < 0) return E_OUTOFMEMORY;
    if (!Reserve((LONG)cbTotal)) return E_OUTOFMEMORY;
    if (ppb != NULL) *ppb = m_pData == NULL ? NULL : m_pData + m_cbUsed;
    return S_OK;
}
