/*
 * Enumerates a filter's pins by index through GetPin, against the pin count and version captured
 * at creation or Reset, so pins added later stay unseen until Reset. Each pin handed out carries
 * an AddRef for the caller, and the enumerator holds its own reference on the filter.
 */
#include "platform/dshow/base/enumpins.h"

#include <new>

#include "platform/dshow/base/basefilter.h"
#include "platform/dshow/base/basepin.h"

CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins)
    : m_Position(0), m_PinCount(0), m_pFilter(pFilter), m_Version(0), m_cRef(1) {
    m_pFilter->AddRef();
    if (pEnumPins) {
        CAutoLock lock(&pEnumPins->m_Lock);
        m_Position = pEnumPins->m_Position;
        m_PinCount = pEnumPins->m_PinCount;
        m_Version = pEnumPins->m_Version;
    } else {
        m_Version = m_pFilter->GetPinVersion();
        m_PinCount = m_pFilter->GetPinCount();
    }
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IEnumPins || riid == IID_IUnknown) return GetInterface(static_cast<IEnumPins*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() { return (ULONG)InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CEnumPins::Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) delete this;
    return (ULONG)cRef;
}

BOOL CEnumPins::AreWeOutOfSync() { return m_pFilter->GetPinVersion() != m_Version; }

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
    CheckPointer(ppPins, E_POINTER);
    if (pcFetched) {
        *pcFetched = 0;
    } else if (cPins > 1) {
        return E_INVALIDARG;
    }
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;

    ULONG cFetched = 0;
    while (cFetched < cPins && m_Position < m_PinCount) {
        CBasePin* pPin = m_pFilter->GetPin(m_Position);
        if (!pPin) {
            // The filter's pins changed under us without a new version:
            // hand back nothing rather than a partial, inconsistent set.
            for (ULONG i = 0; i < cFetched; i++) {
                ppPins[i]->Release();
                ppPins[i] = nullptr;
            }
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        m_Position++;
        ppPins[cFetched] = pPin;
        // The caller owns one reference for each returned pin and must Release each one.
        pPin->AddRef();
        cFetched++;
    }
    if (pcFetched) *pcFetched = cFetched;
    // S_FALSE when fewer pins were left than asked for: with 3 pins at position 2, asking for 2
    // returns 1 pin.
    return cFetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
    CAutoLock lock(&m_Lock);
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    // m_Position never exceeds m_PinCount here, so left is never negative, and comparing as
    // unsigned handles any cPins without overflow.
    ULONG left = (ULONG)(m_PinCount - m_Position);
    if (cPins > left) {
        // Skipping past the end leaves the position at the end and returns S_FALSE: with 4 pins at
        // position 1, a skip of 5 leaves position 4.
        m_Position = m_PinCount;
        return S_FALSE;
    }
    m_Position += (LONG)cPins;
    return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
    CAutoLock lock(&m_Lock);
    m_Version = m_pFilter->GetPinVersion();
    m_PinCount = m_pFilter->GetPinCount();
    m_Position = 0;
    return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    CEnumPins* pClone = new (std::nothrow) CEnumPins(m_pFilter, this);
    *ppEnum = pClone;
    return pClone ? S_OK : E_OUTOFMEMORY;
}
