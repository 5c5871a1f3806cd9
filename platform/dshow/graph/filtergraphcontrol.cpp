// CFilterGraph: state changes, the reference clock and the default handling
// of EC_STARVATION.
#include <algorithm>

#include "platform/atl/comptr.h"
#include "platform/dshow/graph/filtergraph.h"
#include "platform/dshow/graph/pinlist.h"

namespace {

// The stream starts this long after Run, so that every filter has received
// its Run before the first sample is due.
constexpr REFERENCE_TIME kRunDelay = 100000;  // 10 ms
// How often a wait for filters in an intermediate state looks again.
constexpr DWORD kStatePollMs = 10;
// StopWhenReady waits at most this long for the pause to complete.
constexpr DWORD kStopWhenReadyMs = 10000;

}  // namespace

std::vector<IBaseFilter*> CFilterGraph::UpstreamOrderLocked() {
    // Depth first along the connected output pins; a filter is listed after
    // everything downstream of it. The visited marks also end cycles.
    std::vector<IBaseFilter*> order;
    std::vector<bool> visited(m_filters.size(), false);
    const PIN_DIRECTION output = PINDIR_OUTPUT;
    auto visit = [&](auto&& self, size_t index) -> void {
        m_csGraph.AssertHeld();  // the analysis does not carry held locks into lambdas
        visited[index] = true;
        CPinList outputs(m_filters[index].pFilter, &output);
        for (IPin* pOut : outputs) {
            CComPtr<IPin> pPeer;
            if (FAILED(pOut->ConnectedTo(&pPeer)) || !pPeer) continue;
            CComPtr<IBaseFilter> pNext;
            pNext.Attach(CPinList::OwnerOf(pPeer));
            if (!pNext) continue;
            int next = FindFilterLocked(pNext);
            if (next >= 0 && !visited[next]) self(self, static_cast<size_t>(next));
        }
        order.push_back(m_filters[index].pFilter);
    };
    for (size_t i = 0; i < m_filters.size(); ++i) {
        if (!visited[i]) visit(visit, i);
    }
    return order;
}

int CFilterGraph::CountStreamsLocked() {
    // A stream ends in a renderer: a filter that is fed through a connected
    // input and feeds nothing further.
    int cStreams = 0;
    for (const FilterEntry& e : m_filters) {
        bool fed = false;
        bool feeds = false;
        CPinList pins(e.pFilter);
        for (IPin* pPin : pins) {
            if (!CPinList::IsConnected(pPin)) continue;
            if (CPinList::HasDirection(pPin, PINDIR_INPUT)) {
                fed = true;
            } else {
                feeds = true;
            }
        }
        if (fed && !feeds) ++cStreams;
    }
    return cStreams;
}

void CFilterGraph::SetClockLocked(IReferenceClock* pClock) {
    if (pClock) pClock->AddRef();
    if (m_pClock) m_pClock->Release();
    m_pClock = pClock;
    for (const FilterEntry& e : m_filters) e.pFilter->SetSyncSource(pClock);
}

void CFilterGraph::ChooseClockLocked() {
    // A filter that offers a clock (a renderer tied to its device) is
    // preferred, renderers first; otherwise the system clock. Without
    // either the graph runs unclocked.
    CComPtr<IReferenceClock> pClock;
    for (IBaseFilter* pFilter : UpstreamOrderLocked()) {
        if (SUCCEEDED(pFilter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pClock))) && pClock) break;
        pClock.Release();
    }
    if (!pClock) pClock.CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER);
    SetClockLocked(pClock);
    m_bClockChosen = true;
}

HRESULT CFilterGraph::PauseLocked() {
    const FILTER_STATE from = m_State;
    if (from == State_Paused) return S_OK;
    if (from == State_Stopped) {
        if (!m_bClockChosen) ChooseClockLocked();
        m_events.BeginRun(CountStreamsLocked());
    } else if (m_pClock) {
        m_pClock->GetTime(&m_tPausedAt);
    }
    HRESULT hrResult = S_OK;
    for (IBaseFilter* pFilter : UpstreamOrderLocked()) {
        HRESULT hr = pFilter->Pause();
        if (FAILED(hr)) {
            StopLocked();
            return hr;
        }
        if (hr != S_OK) hrResult = S_FALSE;
    }
    m_State = State_Paused;
    return hrResult;
}

HRESULT CFilterGraph::RunLocked(REFERENCE_TIME tStart, bool bStartNow) {
    if (m_State == State_Running) return S_OK;
    const bool fromStopped = m_State == State_Stopped;
    HRESULT hrResult = S_OK;
    if (fromStopped) {
        hrResult = PauseLocked();
        if (FAILED(hrResult)) return hrResult;
    }
    if (bStartNow) {
        REFERENCE_TIME now = 0;
        if (m_pClock && SUCCEEDED(m_pClock->GetTime(&now))) {
            // A paused stream picks up where it stopped: its start moves by
            // the time spent paused.
            tStart = fromStopped ? now + kRunDelay : m_tStart + (now - m_tPausedAt);
        } else {
            tStart = 0;
        }
    }
    m_tStart = tStart;
    for (IBaseFilter* pFilter : UpstreamOrderLocked()) {
        HRESULT hr = pFilter->Run(tStart);
        if (FAILED(hr)) {
            StopLocked();
            return hr;
        }
        if (hr != S_OK) hrResult = S_FALSE;
    }
    m_State = State_Running;
    return hrResult;
}

HRESULT CFilterGraph::StopLocked() {
    HRESULT hrResult = S_OK;
    for (IBaseFilter* pFilter : UpstreamOrderLocked()) {
        HRESULT hr = pFilter->Stop();
        if (FAILED(hr) && SUCCEEDED(hrResult)) hrResult = hr;
    }
    m_State = State_Stopped;
    m_events.ResetCompletion();
    return hrResult;
}

HRESULT CFilterGraph::WaitForSteadyState(DWORD msTimeout) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        std::vector<CComPtr<IBaseFilter>> filters;
        {
            CAutoLock lock(&m_csGraph);
            for (const FilterEntry& e : m_filters) filters.emplace_back(e.pFilter);
        }
        bool intermediate = false;
        bool cantCue = false;
        for (IBaseFilter* pFilter : filters) {
            FILTER_STATE state;
            HRESULT hr = pFilter->GetState(0, &state);
            if (FAILED(hr)) return hr;
            if (hr == VFW_S_STATE_INTERMEDIATE) intermediate = true;
            if (hr == VFW_S_CANT_CUE) cantCue = true;
        }
        if (!intermediate) return cantCue && m_State == State_Paused ? VFW_S_CANT_CUE : S_OK;
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (msTimeout != INFINITE && elapsed >= msTimeout) return VFW_S_STATE_INTERMEDIATE;
        DWORD wait = kStatePollMs;
        if (msTimeout != INFINITE) wait = static_cast<DWORD>(std::min<ULONGLONG>(wait, msTimeout - elapsed));
        Sleep(wait);
    }
}

// ---------------------------------------------------------------------------
// IMediaControl

STDMETHODIMP CFilterGraph::Run() {
    CAutoLock lock(&m_csGraph);
    ++m_cStateRequests;
    return RunLocked(0, true);
}

STDMETHODIMP CFilterGraph::Pause() {
    CAutoLock lock(&m_csGraph);
    ++m_cStateRequests;
    return PauseLocked();
}

STDMETHODIMP CFilterGraph::Stop() {
    CAutoLock lock(&m_csGraph);
    ++m_cStateRequests;
    return StopLocked();
}

STDMETHODIMP CFilterGraph::GetState(LONG msTimeout, OAFilterState* pfs) {
    CheckPointer(pfs, E_POINTER);
    FILTER_STATE state;
    HRESULT hr = GetState(msTimeout < 0 ? INFINITE : static_cast<DWORD>(msTimeout), &state);
    *pfs = state;
    return hr;
}

STDMETHODIMP CFilterGraph::StopWhenReady() {
    {
        CAutoLock lock(&m_csGraph);
        ++m_cStateRequests;
        HRESULT hr = PauseLocked();
        if (FAILED(hr)) return hr;
    }
    WaitForSteadyState(kStopWhenReadyMs);
    return Stop();
}

// ---------------------------------------------------------------------------
// IMediaFilter

STDMETHODIMP CFilterGraph::GetClassID(CLSID* pClassID) {
    CheckPointer(pClassID, E_POINTER);
    *pClassID = CLSID_FilterGraph;
    return S_OK;
}

STDMETHODIMP CFilterGraph::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(&m_csGraph);
    ++m_cStateRequests;
    return RunLocked(tStart, false);
}

STDMETHODIMP CFilterGraph::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) {
    CheckPointer(State, E_POINTER);
    HRESULT hr = WaitForSteadyState(dwMilliSecsTimeout);
    *State = m_State;
    return hr;
}

STDMETHODIMP CFilterGraph::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock lock(&m_csGraph);
    SetClockLocked(pClock);
    m_bClockChosen = true;
    return S_OK;
}

STDMETHODIMP CFilterGraph::GetSyncSource(IReferenceClock** pClock) {
    CheckPointer(pClock, E_POINTER);
    CAutoLock lock(&m_csGraph);
    *pClock = m_pClock;
    if (m_pClock) m_pClock->AddRef();
    return S_OK;
}

STDMETHODIMP CFilterGraph::SetDefaultSyncSource() {
    CAutoLock lock(&m_csGraph);
    ChooseClockLocked();
    return S_OK;
}

// ---------------------------------------------------------------------------
// EC_STARVATION

DWORD WINAPI CFilterGraph::WorkerThread(LPVOID pv) {
    CFilterGraph* pGraph = static_cast<CFilterGraph*>(pv);
    const HANDLE handles[2] = {pGraph->m_hQuit, pGraph->m_hStarving};
    for (;;) {
        DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (wait != WAIT_OBJECT_0 + 1) return 0;
        pGraph->HandleStarvation();
    }
}

void CFilterGraph::HandleStarvation() {
    // Documented default: pause the running graph, wait until its pause has
    // completed (the starving filter holds it intermediate until it has data
    // again), then run again. Any state change the application makes
    // meanwhile takes over.
    LONG request;
    {
        CAutoLock lock(&m_csGraph);
        if (m_State != State_Running) return;
        request = m_cStateRequests;
        if (FAILED(PauseLocked())) return;
    }
    for (;;) {
        if (WaitForSingleObject(m_hQuit, kStatePollMs) == WAIT_OBJECT_0) return;
        {
            CAutoLock lock(&m_csGraph);
            if (m_cStateRequests != request || m_State != State_Paused) return;
        }
        if (WaitForSteadyState(0) != VFW_S_STATE_INTERMEDIATE) break;
    }
    CAutoLock lock(&m_csGraph);
    if (m_cStateRequests == request && m_State == State_Paused) RunLocked(0, true);
}
