/*
 * Implements IBaseFilter, IMediaFilter and IAMovieSetup for filters whose derived class hands out
 * pins by index. State changes walk the connected pins under the filter lock, and Run passes
 * through Pause when the filter is stopped. The Run start time is published atomically, so
 * StreamTime can read it without the lock. Joining a graph keeps unreferenced pointers to the
 * graph and its event sink, and events, error aborts and reconnections go through them. Abort
 * values are stored and collected with interlocked exchanges, so each stored abort is returned by
 * one collection.
 */
#include "platform/dshow/base/basefilter.h"

#include <cstring>
#include <new>

#include "platform/dshow/base/basepin.h"
#include "platform/dshow/base/enumpins.h"
#include "uuids.h"

// The filter starts stopped, with no clock, graph or name, and with pin version 1; pLock belongs
// to the derived class.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk),
      m_State(State_Stopped),
      m_pClock(nullptr),
      m_clsid(clsid),
      m_pLock(pLock),
      m_pName(nullptr),
      m_pGraph(nullptr),
      m_pSink(nullptr),
      m_PinVersion(1),
      m_hrAbortedByDownstream(0),
      m_hrAbortedByThisFilter(0),
      m_bNotifyGraphOnError(TRUE) {}

// phr is ignored; construction here cannot fail.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* /*phr*/)
    : CBaseFilter(pName, pUnk, pLock, clsid) {}

// Frees the name copied in JoinFilterGraph and drops the clock reference taken in SetSyncSource.
CBaseFilter::~CBaseFilter() {
    delete[] m_pName;
    if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
    CheckPointer(pClsID, E_POINTER);
    *pClsID = m_clsid;
    return S_OK;
}

// State changes finish inside Stop, Pause and Run, so there is never a transition to wait for and
// dwMSecs is ignored.
STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State) {
    CheckPointer(State, E_POINTER);
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock cObjectLock(m_pLock);
    // AddRef before Release, so setting the clock already held does not drop its last reference in
    // between.
    if (pClock) pClock->AddRef();
    if (m_pClock) m_pClock->Release();
    m_pClock = pClock;
    return S_OK;
}

// The caller owns the returned reference; with no clock it gets NULL and still S_OK.
STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
    CheckPointer(pClock, E_POINTER);
    CAutoLock cObjectLock(m_pLock);
    *pClock = m_pClock;
    if (m_pClock) m_pClock->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::Stop() {
    CAutoLock cObjectLock(m_pLock);
    HRESULT hr = S_OK;
    // Pins are only deactivated when leaving Paused or Running, so a second Stop does not call
    // Inactive again.
    if (m_State != State_Stopped) {
        int cPins = GetPinCount();
        for (int c = 0; c < cPins; c++) {
            CBasePin* pPin = GetPin(c);
            if (!pPin) break;
            // An unconnected pin was never activated.
            if (pPin->IsConnected()) {
                HRESULT hrTmp = pPin->Inactive();
                if (FAILED(hrTmp) && SUCCEEDED(hr)) hr = hrTmp;
            }
        }
    }
    m_State = State_Stopped;
    return hr;
}

STDMETHODIMP CBaseFilter::Pause() {
    CAutoLock cObjectLock(m_pLock);
    // From Paused or Running no pin is touched: Running to Paused only changes the recorded state.
    if (m_State == State_Stopped) {
        int cPins = GetPinCount();
        for (int c = 0; c < cPins; c++) {
            CBasePin* pPin = GetPin(c);
            if (!pPin) break;
            if (pPin->IsConnected()) {
                HRESULT hr = pPin->Active();
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
    CAutoLock cObjectLock(m_pLock);
    // Streaming threads read the start time through StreamTime without the
    // filter lock (a renderer asks while Run is on its way), so it is
    // published as one atomic word.
    __atomic_store_n(&m_tStart.m_time, tStart, __ATOMIC_RELEASE);
    if (m_State == State_Stopped) {
        // Example: Run from Stopped activates every connected pin through Pause, then calls Run on
        // each of them, ending Running.
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    if (m_State != State_Running) {
        int cPins = GetPinCount();
        for (int c = 0; c < cPins; c++) {
            CBasePin* pPin = GetPin(c);
            if (!pPin) break;
            if (pPin->IsConnected()) {
                HRESULT hr = pPin->Run(tStart);
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

HRESULT CBaseFilter::StreamTime(CRefTime& rtStream) {
    if (!m_pClock) return VFW_E_NO_CLOCK;
    REFERENCE_TIME now = 0;
    HRESULT hr = m_pClock->GetTime(&now);
    if (FAILED(hr)) return hr;
    // Example: a clock at 50,000,000 and a start time of 20,000,000 give a stream time of
    // 30,000,000, three seconds in 100-nanosecond units.
    rtStream = now - __atomic_load_n(&m_tStart.m_time, __ATOMIC_ACQUIRE);
    return S_OK;
}

BOOL CBaseFilter::IsActive() {
    CAutoLock cObjectLock(m_pLock);
    // True for both Paused and Running.
    return m_State != State_Stopped;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    CEnumPins* pEnum = new (std::nothrow) CEnumPins(this, nullptr);
    *ppEnum = pEnum;
    // *ppEnum is NULL when the enumerator could not be allocated.
    return pEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    CheckPointer(ppPin, E_POINTER);
    *ppPin = nullptr;
    CheckPointer(Id, E_POINTER);
    CAutoLock cObjectLock(m_pLock);
    int cPins = GetPinCount();
    for (int i = 0; i < cPins; i++) {
        CBasePin* pPin = GetPin(i);
        if (!pPin) break;
        // The comparison is exact and case-sensitive, pins without a name are skipped, and the
        // first match in index order wins.
        if (pPin->Name() && lstrcmpW(pPin->Name(), Id) == 0) {
            *ppPin = pPin;
            pPin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    CheckPointer(pInfo, E_POINTER);
    CAutoLock cObjectLock(m_pLock);
    if (m_pName) {
        // lstrcpynW copies at most MAX_FILTER_NAME - 1 characters and always terminates, so a
        // longer name is cut short.
        lstrcpynW(pInfo->achName, m_pName, MAX_FILTER_NAME);
    } else {
        pInfo->achName[0] = 0;
    }
    pInfo->pGraph = m_pGraph;
    // The caller releases the graph reference handed out in pInfo.
    if (m_pGraph) m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    CAutoLock cObjectLock(m_pLock);
    m_pGraph = pGraph;
    // Cleared first, so leaving the graph (a NULL pGraph) also leaves no sink.
    m_pSink = nullptr;
    if (m_pGraph) {
        IMediaEventSink* pSink = nullptr;
        if (SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink))) && pSink) {
            // The graph outlives its membership; holding the reference
            // would make a cycle.
            m_pSink = pSink;
            pSink->Release();
        }
    }
    delete[] m_pName;
    m_pName = nullptr;
    if (pName) {
        // The copy includes the terminator, hence len + 1 characters.
        size_t len = std::char_traits<char16_t>::length(pName);
        m_pName = new (std::nothrow) WCHAR[len + 1];
        // The graph is already joined at this point, so only the name is lost on this failure.
        if (!m_pName) return E_OUTOFMEMORY;
        std::memcpy(m_pName, pName, (len + 1) * sizeof(WCHAR));
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* /*pVendorInfo*/) { return E_NOTIMPL; }

HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    IMediaEventSink* pSink = m_pSink;
    if (!pSink) return E_NOTIMPL;
    // Any parameter 2 the caller passed for EC_COMPLETE is replaced.
    if (EventCode == EC_COMPLETE) EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    return pSink->Notify(EventCode, EventParam1, EventParam2);
}

HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt) {
    IFilterGraph* pGraph = m_pGraph;
    if (!pGraph) return E_NOINTERFACE;
    // Without a media type, the plain Reconnect of IFilterGraph is enough.
    if (pmt) {
        IFilterGraph2* pGraph2 = nullptr;
        HRESULT hr = pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(&pGraph2));
        if (FAILED(hr)) return hr;
        hr = pGraph2->ReconnectEx(pPin, pmt);
        pGraph2->Release();
        return hr;
    }
    return pGraph->Reconnect(pPin);
}

LONG CBaseFilter::GetPinVersion() { return m_PinVersion; }

// Interlocked, so increments from several threads are not lost.
void CBaseFilter::IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }

namespace {

// IAMovieSetup's Register (bRegister) and Unregister: the filter's setup
// data through the filter mapper; S_FALSE for a filter without any.
HRESULT RegisterSetupData(LPAMOVIESETUP_FILTER psetupdata, BOOL bRegister) {
    if (!psetupdata) return S_FALSE;
    IFilterMapper2* pMapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(&pMapper));
    if (FAILED(hr)) return hr;
    hr = AMovieSetupRegisterFilter2(psetupdata, pMapper, bRegister);
    pMapper->Release();
    return hr;
}

}  // namespace

STDMETHODIMP CBaseFilter::Register() { return RegisterSetupData(GetSetupData(), TRUE); }

STDMETHODIMP CBaseFilter::Unregister() { return RegisterSetupData(GetSetupData(), FALSE); }

// Example: with a downstream value of E_FAIL and an own value also set, E_FAIL is returned, both
// are cleared and *pbOwn stays FALSE. With only an own value, that value is returned and *pbOwn is
// TRUE.
HRESULT CollectAbort(HRESULT* phrDownstream, HRESULT* phrThisFilter, BOOL* pbOwn) {
    *pbOwn = FALSE;
    HRESULT hrDownstream = InterlockedExchange(phrDownstream, 0);
    if (hrDownstream != 0) {
        // The own value is cleared as well, so it is not reported later as a separate abort.
        InterlockedExchange(phrThisFilter, 0);
        return hrDownstream;
    }
    HRESULT hrOwn = InterlockedExchange(phrThisFilter, 0);
    *pbOwn = hrOwn != 0;
    return hrOwn;
}

HRESULT CBaseFilter::SetAbortedByDownstream(HRESULT hr) {
    InterlockedExchange(&m_hrAbortedByDownstream, hr);
    // The caller can return this code directly to mark where the abort came from.
    return hr != 0 ? E_ABORTED_BY_DOWNSTREAM_FILTER : S_OK;
}

HRESULT CBaseFilter::SetAbortedByThisFilter(HRESULT hr) {
    InterlockedExchange(&m_hrAbortedByThisFilter, hr);
    return hr != 0 ? E_ABORTED_BY_THIS_FILTER : S_OK;
}

HRESULT CBaseFilter::OnError(HRESULT hr) {
    BOOL bOwn;
    HRESULT hrCollected = CollectAbort(&m_hrAbortedByDownstream, &m_hrAbortedByThisFilter, &bOwn);
    // With nothing stored, the caller's own error passes through unchanged.
    if (hrCollected == 0) return hr;
    // Only an abort raised by this filter is reported; a downstream one is left for the filter
    // that raised it.
    if (bOwn) NotifyGraphOnError(hrCollected);
    return hrCollected;
}

HRESULT CBaseFilter::NotifyGraphOnError(HRESULT hr) {
    IMediaEventSink* pSink = m_pSink;
    // The result of Notify is ignored; hr is returned so a caller can report and return in one
    // step.
    if (m_bNotifyGraphOnError && pSink) pSink->Notify(EC_ERRORABORT, hr, 0);
    return hr;
}
