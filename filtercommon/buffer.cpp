#include "filtercommon/buffer.h"

#include <cstdlib>

static void RuntimeFree(void* pBlock) { free(pBlock); }

static void* RuntimeRealloc(void* pBlock, SIZE_T cb) { return realloc(pBlock, cb); }

CBuffer::CBuffer() : CBaseBuffer(RuntimeFree, RuntimeRealloc), m_pOwnedObject(NULL) {}

CBuffer::~CBuffer() { CBuffer::Clear(); }

void CBuffer::Clear() {
    CBaseBuffer::Clear();
    if (m_pOwnedObject != NULL) {
        COwnedObject* pObject = m_pOwnedObject;
        m_pOwnedObject = NULL;
        delete pObject;
    }
}

HRESULT CBuffer::Assign(const void* pSource, LONG cb) {
    if (cb < 0) return E_INVALIDARG;
    if (!Reserve(cb)) return E_OUTOFMEMORY;
    if (cb > 0) {
        // A source inside our own block needs no reallocation (it lies within
        // the used bytes, so cb <= capacity) but may overlap the destination.
        if (pSource != NULL)
            memmove(m_pData, pSource, (size_t)cb);
        else
            memset(m_pData, 0, (size_t)cb);
    }
    m_cbUsed = cb;
    return S_OK;
}
