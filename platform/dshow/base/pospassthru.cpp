/*
 * Forwards IMediaSeeking and IMediaPosition calls to the interface of whatever pin m_pPin is
 * connected to. That interface is looked up afresh on each call and released right after. Only the
 * current-position queries (GetCurrentPosition, GetPositions, get_CurrentPosition) first try
 * GetMediaTime, so a derived class can report its own progress. The two rate setters reject zero
 * themselves before forwarding. Any failure to find a peer interface becomes E_NOTIMPL.
 */
#include "platform/dshow/base/pospassthru.h"

#include "uuids.h"

CPosPassThru::CPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CMediaPosition(pName, pUnk), m_pPin(pPin) {
    // A missing pin is reported only if phr holds no earlier failure. The object is still
    // constructed.
    if (!pPin && phr && SUCCEEDED(*phr)) *phr = E_POINTER;
}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    // Every other interface request, including IUnknown, is left to CMediaPosition.
    return CMediaPosition::NonDelegatingQueryInterface(riid, ppv);
}

namespace {

// *pp is cleared first, so every failure path leaves it null. The connected pin's reference is
// dropped after the query, and the caller owns the interface reference on S_OK. An unconnected
// pin, a failed query or a null result all give E_NOTIMPL.
template <class Itf>
HRESULT GetPeerInterface(IPin* pPin, REFIID riid, Itf** pp) {
    *pp = nullptr;
    if (!pPin) return E_NOTIMPL;
    IPin* pConnected = nullptr;
    if (FAILED(pPin->ConnectedTo(&pConnected)) || !pConnected) return E_NOTIMPL;
    HRESULT hr = pConnected->QueryInterface(riid, reinterpret_cast<void**>(pp));
    pConnected->Release();
    if (FAILED(hr) || !*pp) {
        *pp = nullptr;
        return E_NOTIMPL;
    }
    return S_OK;
}

}  // namespace

HRESULT CPosPassThru::GetPeer(IMediaPosition** ppMP) {
    CheckPointer(ppMP, E_POINTER);
    return GetPeerInterface(m_pPin, IID_IMediaPosition, ppMP);
}

HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** ppMS) {
    CheckPointer(ppMS, E_POINTER);
    return GetPeerInterface(m_pPin, IID_IMediaSeeking, ppMS);
}

// Calls one method of the peer's interface and releases it.
#define PASS_SEEKING(call)             \
    IMediaSeeking* pMS;                \
    HRESULT hr = GetPeerSeeking(&pMS); \
    if (FAILED(hr)) return hr;         \
    hr = pMS->call;                    \
    pMS->Release();                    \
    return hr

// This is the same pattern over IMediaPosition. The peer's result is returned unchanged, and a
// missing peer returns before any call.
#define PASS_POSITION(call)     \
    IMediaPosition* pMP;        \
    HRESULT hr = GetPeer(&pMP); \
    if (FAILED(hr)) return hr;  \
    hr = pMP->call;             \
    pMP->Release();             \
    return hr

STDMETHODIMP CPosPassThru::GetCapabilities(DWORD* pCapabilities) { PASS_SEEKING(GetCapabilities(pCapabilities)); }

STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD* pCapabilities) { PASS_SEEKING(CheckCapabilities(pCapabilities)); }

STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID* pFormat) { PASS_SEEKING(IsFormatSupported(pFormat)); }

STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID* pFormat) { PASS_SEEKING(QueryPreferredFormat(pFormat)); }

STDMETHODIMP CPosPassThru::GetTimeFormat(GUID* pFormat) { PASS_SEEKING(GetTimeFormat(pFormat)); }

STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID* pFormat) { PASS_SEEKING(IsUsingTimeFormat(pFormat)); }

STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID* pFormat) { PASS_SEEKING(SetTimeFormat(pFormat)); }

STDMETHODIMP CPosPassThru::GetDuration(LONGLONG* pDuration) { PASS_SEEKING(GetDuration(pDuration)); }

STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG* pStop) { PASS_SEEKING(GetStopPosition(pStop)); }

STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG* pCurrent) {
    CheckPointer(pCurrent, E_POINTER);
    LONGLONG llStart;
    // The end time is not asked for. With the base GetMediaTime this always falls through to the
    // peer.
    if (SUCCEEDED(GetMediaTime(&llStart, nullptr))) {
        *pCurrent = llStart;
        return S_OK;
    }
    PASS_SEEKING(GetCurrentPosition(pCurrent));
}

STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat) {
    PASS_SEEKING(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}

STDMETHODIMP CPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
    PASS_SEEKING(SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags));
}

STDMETHODIMP CPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    IMediaSeeking* pMS;
    HRESULT hr = GetPeerSeeking(&pMS);
    if (FAILED(hr)) return hr;
    // The peer fills both values first. Then only pCurrent is replaced by this filter's media
    // time, if the peer succeeded and GetMediaTime knows one. pStop always stays the peer's.
    hr = pMS->GetPositions(pCurrent, pStop);
    pMS->Release();
    LONGLONG llStart;
    if (SUCCEEDED(hr) && pCurrent && SUCCEEDED(GetMediaTime(&llStart, nullptr))) *pCurrent = llStart;
    return hr;
}

STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    PASS_SEEKING(GetAvailable(pEarliest, pLatest));
}

STDMETHODIMP CPosPassThru::SetRate(double dRate) {
    // Zero is refused before the peer is asked. Negative rates are passed through.
    if (dRate == 0.0) return E_INVALIDARG;
    PASS_SEEKING(SetRate(dRate));
}

STDMETHODIMP CPosPassThru::GetRate(double* pdRate) { PASS_SEEKING(GetRate(pdRate)); }

STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG* pllPreroll) { PASS_SEEKING(GetPreroll(pllPreroll)); }

STDMETHODIMP CPosPassThru::get_Duration(REFTIME* plength) { PASS_POSITION(get_Duration(plength)); }

STDMETHODIMP CPosPassThru::put_CurrentPosition(REFTIME llTime) { PASS_POSITION(put_CurrentPosition(llTime)); }

STDMETHODIMP CPosPassThru::get_CurrentPosition(REFTIME* pllTime) {
    CheckPointer(pllTime, E_POINTER);
    LONGLONG llStart;
    // Example: a start of 25000000 units gives 2.5 seconds.
    if (SUCCEEDED(GetMediaTime(&llStart, nullptr))) {
        // Media time is in 100 ns units; REFTIME in seconds.
        *pllTime = (REFTIME)llStart / 10000000.0;
        return S_OK;
    }
    PASS_POSITION(get_CurrentPosition(pllTime));
}

STDMETHODIMP CPosPassThru::get_StopTime(REFTIME* pllTime) { PASS_POSITION(get_StopTime(pllTime)); }

STDMETHODIMP CPosPassThru::put_StopTime(REFTIME llTime) { PASS_POSITION(put_StopTime(llTime)); }

STDMETHODIMP CPosPassThru::get_PrerollTime(REFTIME* pllTime) { PASS_POSITION(get_PrerollTime(pllTime)); }

STDMETHODIMP CPosPassThru::put_PrerollTime(REFTIME llTime) { PASS_POSITION(put_PrerollTime(llTime)); }

STDMETHODIMP CPosPassThru::put_Rate(double dRate) {
    if (dRate == 0.0) return E_INVALIDARG;
    PASS_POSITION(put_Rate(dRate));
}

STDMETHODIMP CPosPassThru::get_Rate(double* pdRate) { PASS_POSITION(get_Rate(pdRate)); }

STDMETHODIMP CPosPassThru::CanSeekForward(LONG* pCanSeekForward) { PASS_POSITION(CanSeekForward(pCanSeekForward)); }

STDMETHODIMP CPosPassThru::CanSeekBackward(LONG* pCanSeekBackward) { PASS_POSITION(CanSeekBackward(pCanSeekBackward)); }

// Because this fails, every current-position query in the base goes to the peer.
HRESULT CPosPassThru::GetMediaTime(LONGLONG* /*pStartTime*/, LONGLONG* /*pEndTime*/) { return E_FAIL; }
