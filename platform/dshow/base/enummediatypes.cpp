/*
 * Enumerates a pin's proposed types by asking GetMediaType for position n at each step instead of
 * keeping a list. A version number, taken from the pin at creation or Reset, shows whether the
 * proposals changed. A clone copies the position and version under the source's lock, and each
 * enumerator holds its own reference on the pin.
 */
#include "platform/dshow/base/enummediatypes.h"

#include <new>

#include "platform/dshow/base/basepin.h"

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes)
    : m_Position(0), m_pPin(pPin), m_Version(0), m_cRef(1) {
    m_pPin->AddRef();
    if (pEnumMediaTypes) {
        CAutoLock lock(&pEnumMediaTypes->m_Lock);
        m_Position = pEnumMediaTypes->m_Position;
        m_Version = pEnumMediaTypes->m_Version;
    } else {
        m_Version = m_pPin->GetMediaTypeVersion();
    }
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown)
        return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() { return (ULONG)InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) delete this;
    return (ULONG)cRef;
}

BOOL CEnumMediaTypes::AreWeOutOfSync() { return m_pPin->GetMediaTypeVersion() != m_Version; }

STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
    CheckPointer(ppMediaTypes, E_POINTER);
    if (pcFetched) {
        *pcFetched = 0;
    } else if (cMediaTypes > 1) {
        return E_INVALIDARG;
    }
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;

    ULONG cFetched = 0;
    while (cFetched < cMediaTypes) {
        CMediaType cmt;
        // Any answer other than S_OK (VFW_S_NO_MORE_ITEMS at the end, or an error) ends the fetch
        // with what was gathered so far.
        if (m_pPin->GetMediaType(m_Position, &cmt) != S_OK) break;
        AM_MEDIA_TYPE* pmt = CreateMediaType(&cmt);
        if (!pmt) {
            // After an allocation failure the copies already placed in the array are freed and
            // their slots cleared, so the caller owns nothing.
            for (ULONG i = 0; i < cFetched; i++) {
                DeleteMediaType(ppMediaTypes[i]);
                ppMediaTypes[i] = nullptr;
            }
            return E_OUTOFMEMORY;
        }
        m_Position++;
        ppMediaTypes[cFetched++] = pmt;
    }
    if (pcFetched) *pcFetched = cFetched;
    return cFetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes) {
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    // Skipping onto the end is fine; skipping past the last type is not.
    LONGLONG target = (LONGLONG)m_Position + cMediaTypes;
    // Clamped to the LONG range: a position of 5 plus a skip of 0xFFFFFFFF would otherwise wrap
    // negative.
    if (target > 0x7FFFFFFF) target = 0x7FFFFFFF;
    m_Position = (LONG)target;
    if (cMediaTypes == 0) return S_OK;
    CMediaType cmt;
    // Probes the last type skipped over: with types at positions 0 to 2, skipping 3 from 0 probes
    // 2 and gives S_OK, skipping 4 probes 3 and gives S_FALSE; the position moves either way.
    return m_pPin->GetMediaType(m_Position - 1, &cmt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
    CAutoLock lock(&m_Lock);
    m_Position = 0;
    m_Version = m_pPin->GetMediaTypeVersion();
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    CEnumMediaTypes* pClone = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
    *ppEnum = pClone;
    return pClone ? S_OK : E_OUTOFMEMORY;
}
