/*
 * Implements connection negotiation and the pin-level IPin and IQualityControl calls shared by
 * input and output pins. Connect runs AgreeMediaType, which either tries one fully specified type
 * or walks both pins' enumerators through TryMediaTypes. Each candidate goes to AttemptConnection,
 * which runs CheckConnect, CheckMediaType, SetMediaType, the peer's ReceiveConnection and
 * CompleteConnect in that order, and unwinds with BreakConnect on any failure. ReceiveConnection
 * performs the receiving half of the same sequence. m_Connected holds a counted reference to the
 * peer from acceptance until DisconnectInternal or destruction.
 */
#include "platform/dshow/base/basepin.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/dshow/base/enummediatypes.h"

namespace {

// Result codes that say only "no" and carry nothing worth reporting over a
// more specific failure of another candidate type.
bool IsGenericRefusal(HRESULT hr) { return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED; }

}  // namespace

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr),
      m_pName(nullptr),
      m_Connected(nullptr),
      m_dir(dir),
      m_pLock(pLock),
      m_bRunTimeError(FALSE),
      m_bCanReconnectWhenActive(false),
      m_bTryMyTypesFirst(false),
      m_pFilter(pFilter),
      m_pQSink(nullptr),
      m_TypeVersion(1),
      m_tStart(),
      m_tStop(REFERENCE_TIME(MAX_TIME)),
      m_dRate(1.0) {
    // The name is copied, so the caller's string need not outlive the pin. A failed allocation
    // leaves m_pName null and sets E_OUTOFMEMORY only when *phr does not already hold a failure,
    // so the first error is kept.
    if (pName) {
        size_t len = std::char_traits<char16_t>::length(pName);
        m_pName = new (std::nothrow) WCHAR[len + 1];
        if (m_pName) {
            std::memcpy(m_pName, pName, (len + 1) * sizeof(WCHAR));
        } else if (phr && SUCCEEDED(*phr)) {
            *phr = E_OUTOFMEMORY;
        }
    }
}

CBasePin::~CBasePin() {
    // The filter disconnects its pins before deleting them; a pin deleted
    // while connected still gives back its peer reference.
    if (m_Connected) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Reference counts go to the filter, so anyone holding a pin keeps its whole filter alive.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pReceivePin, E_POINTER);
    CAutoLock cObjectLock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    // m_bCanReconnectWhenActive lets a derived pin connect while the filter is running or paused.
    if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;

    HRESULT hr;
    if (pmt) {
        CMediaType cmt;
        hr = cmt.Set(*pmt);
        if (SUCCEEDED(hr)) hr = AgreeMediaType(pReceivePin, &cmt);
    } else {
        hr = AgreeMediaType(pReceivePin, nullptr);
    }
    if (FAILED(hr)) {
        // Lets a derived pin drop what CheckConnect took, such as an output pin's m_pInputPin.
        BreakConnect();
        return hr;
    }
    return S_OK;
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
    // A fully specified type is tried alone with no enumeration; a partial one only filters the
    // candidates through MatchesPartial.
    if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int i = 0; i < 2; i++) {
        // The receiving pin's proposals come first unless this pin prefers
        // its own.
        bool bMine = (i == 0) == m_bTryMyTypesFirst;
        IEnumMediaTypes* pEnum = nullptr;
        HRESULT hr = bMine ? EnumMediaTypes(&pEnum) : pReceivePin->EnumMediaTypes(&pEnum);
        if (FAILED(hr) || !pEnum) continue;
        hr = TryMediaTypes(pReceivePin, pmt, pEnum);
        pEnum->Release();
        if (SUCCEEDED(hr)) return S_OK;
        // Generic refusals never overwrite hrFailure, but any other code does, so a specific
        // failure from the second pass replaces one from the first.
        if (!IsGenericRefusal(hr)) hrFailure = hr;
    }
    return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
    // Reset so that an enumerator already advanced still yields every type.
    HRESULT hr = pEnum->Reset();
    if (FAILED(hr)) return hr;

    HRESULT hrFailure = S_OK;
    for (;;) {
        AM_MEDIA_TYPE* pMediaType = nullptr;
        ULONG cFetched = 0;
        hr = pEnum->Next(1, &pMediaType, &cFetched);
        // Any end of enumeration, including an error from Next, stops the loop; a type that was
        // still fetched is freed.
        if (hr != S_OK || cFetched != 1 || !pMediaType) {
            DeleteMediaType(pMediaType);
            // Example: three candidates all refused with VFW_E_TYPE_NOT_ACCEPTED leave hrFailure
            // at S_OK, so the result is VFW_E_NO_ACCEPTABLE_TYPES.
            return hrFailure == S_OK ? VFW_E_NO_ACCEPTABLE_TYPES : hrFailure;
        }
        CMediaType candidate;
        hr = candidate.Set(*pMediaType);
        // The enumerator's copy is freed at once because candidate now holds its own copy.
        DeleteMediaType(pMediaType);
        if (SUCCEEDED(hr)) {
            if (!pmt || candidate.MatchesPartial(pmt)) {
                hr = AttemptConnection(pReceivePin, &candidate);
                if (SUCCEEDED(hr)) return hr;
                // Only the first specific failure is kept; later ones are ignored once hrFailure
                // has failed.
                if (SUCCEEDED(hrFailure) && !IsGenericRefusal(hr)) hrFailure = hr;
            }
        } else if (SUCCEEDED(hrFailure)) {
            hrFailure = hr;
        }
    }
}

HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }

    hr = CheckMediaType(pmt);
    // Only S_OK accepts the type; S_FALSE refuses it like an error.
    if (hr == S_OK) {
        // Set before SetMediaType and the peer's ReceiveConnection, so derived SetMediaType and
        // CompleteConnect code can already reach the peer.
        m_Connected = pReceivePin;
        m_Connected->AddRef();
        hr = SetMediaType(pmt);
        if (SUCCEEDED(hr)) {
            hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
            if (SUCCEEDED(hr)) {
                hr = CompleteConnect(pReceivePin);
                if (SUCCEEDED(hr)) return hr;
                // The peer has accepted the connection; undo its side too.
                pReceivePin->Disconnect();
            }
        }
    } else if (SUCCEEDED(hr) || IsGenericRefusal(hr)) {
        // S_FALSE and the unspecific refusals become the one code that says
        // "this type".
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }

    // BreakConnect runs while m_Connected is still set, so a derived BreakConnect can still see
    // the peer before the reference is dropped.
    BreakConnect();
    if (m_Connected) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    return hr;
}

STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pConnector, E_POINTER);
    CheckPointer(pmt, E_POINTER);
    CAutoLock cObjectLock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;

    // Same acceptance steps as AttemptConnection, but the type comes only from the connecting pin
    // and is taken as given, with no enumeration.
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }

    CMediaType cmt;
    hr = cmt.Set(*pmt);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(&cmt);
    if (hr != S_OK) {
        BreakConnect();
        if (SUCCEEDED(hr) || IsGenericRefusal(hr)) hr = VFW_E_TYPE_NOT_ACCEPTED;
        return hr;
    }

    m_Connected = pConnector;
    m_Connected->AddRef();
    hr = SetMediaType(&cmt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) return S_OK;
    }

    // The peer reference is dropped and BreakConnect undoes what CheckConnect set up.
    m_Connected->Release();
    m_Connected = nullptr;
    BreakConnect();
    return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
    CAutoLock cObjectLock(m_pLock);
    // Refused while the filter is not stopped; DisconnectInternal skips that check for derived
    // code.
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal() {
    CAutoLock cObjectLock(m_pLock);
    if (!m_Connected) return S_FALSE;
    HRESULT hr = BreakConnect();
    // If BreakConnect fails, the peer reference is kept and the pin stays connected.
    if (FAILED(hr)) return hr;
    m_Connected->Release();
    m_Connected = nullptr;
    return S_OK;
}

// No lock: streaming threads ask this (ReceiveCanBlock, pass-throughs)
// while a state change may hold the filter lock and wait for them.
STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
    CheckPointer(pPin, E_POINTER);
    // Read once into a local so the null check and AddRef act on the same pointer.
    IPin* pConnected = m_Connected;
    *pPin = pConnected;
    if (!pConnected) return VFW_E_NOT_CONNECTED;
    pConnected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    CheckPointer(pmt, E_POINTER);
    CAutoLock cObjectLock(m_pLock);
    if (IsConnected()) return CopyMediaType(pmt, &m_mt);
    // An unconnected pin still fills pmt: zeroed, with a sample size of 1 and fixed-size samples.
    std::memset(pmt, 0, sizeof(*pmt));
    pmt->lSampleSize = 1;
    pmt->bFixedSizeSamples = TRUE;
    return VFW_E_NOT_CONNECTED;
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    CheckPointer(pInfo, E_POINTER);
    pInfo->pFilter = m_pFilter;
    // The caller receives a filter reference and must release it.
    if (m_pFilter) m_pFilter->AddRef();
    if (m_pName) {
        // Truncated to MAX_PIN_NAME characters, including the terminator.
        lstrcpynW(pInfo->achName, m_pName, MAX_PIN_NAME);
    } else {
        pInfo->achName[0] = 0;
    }
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
    CheckPointer(pPinDir, E_POINTER);
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
    CheckPointer(Id, E_POINTER);
    const WCHAR* name = m_pName ? m_pName : u"";
    // cb includes the terminator: a three-character name takes 4 WCHARs, which is 8 bytes. The
    // caller frees the copy with CoTaskMemFree.
    size_t cb = (std::char_traits<char16_t>::length(name) + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
    if (!*Id) return E_OUTOFMEMORY;
    std::memcpy(*Id, name, cb);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pmt, E_POINTER);
    CMediaType cmt;
    // Every outcome maps to S_OK or S_FALSE; a type that cannot be copied is refused.
    if (FAILED(cmt.Set(*pmt))) return S_FALSE;
    return CheckMediaType(&cmt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    CEnumMediaTypes* pEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    *ppEnum = pEnum;
    return pEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    CAutoLock cObjectLock(m_pLock);
    // The segment stays at start 0, stop MAX_TIME and rate 1.0 until the first NewSegment.
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc) {
    CAutoLock cObjectLock(m_pLock);
    // The sink is stored as given, with no reference taken; a null sink makes PassNotify fall back
    // to the connected pin.
    m_pQSink = piqc;
    return S_OK;
}

HRESULT CBasePin::Active() { return S_OK; }

HRESULT CBasePin::Inactive() {
    m_bRunTimeError = FALSE;
    return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME /*tStart*/) { return S_OK; }

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    // m_mt is what ConnectionMediaType later reports.
    return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
    CheckPointer(pPin, E_POINTER);
    PIN_DIRECTION pd;
    HRESULT hr = pPin->QueryDirection(&pd);
    if (FAILED(hr)) return hr;
    // Two pins with the same direction, two outputs or two inputs, cannot connect.
    if (pd == m_dir) return VFW_E_INVALID_DIRECTION;
    return S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }

HRESULT CBasePin::CompleteConnect(IPin* /*pReceivePin*/) { return S_OK; }

// The base pin offers no type at any position.
HRESULT CBasePin::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/) { return E_UNEXPECTED; }

LONG CBasePin::GetMediaTypeVersion() { return m_TypeVersion; }

// Interlocked, so the count can be raised while another thread calls GetMediaTypeVersion; it
// starts at 1.
void CBasePin::IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }
