// CFilterGraph: identity, membership (IFilterGraph less the connections),
// the event interfaces and the site. Building is in filtergraphbuild.cpp,
// state changes and the clock in filtergraphcontrol.cpp.
#include "platform/dshow/graph/filtergraph.h"

#include <new>

#include "platform/atl/comptr.h"
#include "platform/dshow/graph/enumfilters.h"
#include "platform/dshow/graph/pinlist.h"
#include "registry.h"

namespace {

// Room for " 9999" after a name that is already taken.
constexpr size_t kMaxBaseName = MAX_FILTER_NAME - 1 - 5;

std::u16string RegisteredName(IBaseFilter* pFilter) {
    CLSID clsid;
    if (FAILED(pFilter->GetClassID(&clsid))) return u"";
    OLECHAR text[39];
    if (!StringFromGUID2(clsid, text, 39)) return u"";
    WCHAR name[MAX_FILTER_NAME];
    DWORD cb = sizeof(name);
    std::u16string key = u"CLSID\\" + std::u16string(text);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, name, &cb) != ERROR_SUCCESS)
        return u"";
    name[MAX_FILTER_NAME - 1] = 0;
    return name;
}

bool SameObject(IUnknown* a, IUnknown* b) {
    if (a == b) return true;
    CComPtr<IUnknown> ua, ub;
    a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
    b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub));
    return ua && ua.p == ub.p;
}

}  // namespace

CUnknown* WINAPI CFilterGraph::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CFilterGraph* pGraph = new (std::nothrow) CFilterGraph(pUnk, phr);
    if (!pGraph && phr) *phr = E_OUTOFMEMORY;
    return pGraph;
}

CFilterGraph::CFilterGraph(LPUNKNOWN pUnk, HRESULT* phr)
    : CUnknown(NAME("Filter Graph"), pUnk),
      m_State(State_Stopped),
      m_cStateRequests(0),
      m_pClock(nullptr),
      m_bClockChosen(false),
      m_tStart(0),
      m_tPausedAt(0),
      m_bAbort(false),
      m_events(phr),
      m_pSite(nullptr),
      m_hWorker(nullptr),
      m_hStarving(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_hQuit(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    if (m_hStarving && m_hQuit) m_hWorker = CreateThread(nullptr, 0, WorkerThread, this, 0, nullptr);
    if (!m_hWorker && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CFilterGraph::~CFilterGraph() {
    if (m_hWorker) {
        SetEvent(m_hQuit);
        WaitForSingleObject(m_hWorker, INFINITE);
        CloseHandle(m_hWorker);
    }
    if (m_hStarving) CloseHandle(m_hStarving);
    if (m_hQuit) CloseHandle(m_hQuit);

    CAutoLock lock(&m_csGraph);
    StopLocked();
    // Every connection first, so that no filter is left holding a peer of
    // a filter that has already gone.
    for (const FilterEntry& e : m_filters) {
        CPinList pins(e.pFilter);
        for (IPin* pPin : pins) {
            IPin* pPeer = nullptr;
            if (SUCCEEDED(pPin->ConnectedTo(&pPeer)) && pPeer) {
                pPeer->Disconnect();
                pPeer->Release();
                pPin->Disconnect();
            }
        }
    }
    while (!m_filters.empty()) {
        IBaseFilter* pFilter = m_filters.back().pFilter;
        m_filters.pop_back();
        pFilter->JoinFilterGraph(nullptr, nullptr);
        pFilter->Release();
    }
    SetClockLocked(nullptr);
    if (m_pSite) m_pSite->Release();
}

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // IFilterGraph always answers with the same pointer: filters name the
    // graph by that pointer's value (the demultiplexer's running-object-
    // table item for its key callback).
    if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder || riid == IID_IFilterGraph2)
        return GetInterface(static_cast<IFilterGraph2*>(this), ppv);
    if (riid == IID_IMediaControl || riid == IID_IDispatch) return GetInterface(static_cast<IMediaControl*>(this), ppv);
    if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
        return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
    if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    if (riid == IID_IMediaFilter || riid == IID_IPersist) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IObjectWithSite) return GetInterface(static_cast<IObjectWithSite*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// Membership

int CFilterGraph::FindFilterLocked(IBaseFilter* pFilter) {
    for (size_t i = 0; i < m_filters.size(); ++i) {
        if (m_filters[i].pFilter == pFilter) return static_cast<int>(i);
    }
    for (size_t i = 0; i < m_filters.size(); ++i) {
        if (SameObject(m_filters[i].pFilter, pFilter)) return static_cast<int>(i);
    }
    return -1;
}

bool CFilterGraph::InGraphLocked(IPin* pPin) {
    IBaseFilter* pOwner = CPinList::OwnerOf(pPin);
    if (!pOwner) return false;
    bool found = FindFilterLocked(pOwner) >= 0;
    pOwner->Release();
    return found;
}

HRESULT CFilterGraph::UniqueNameLocked(IBaseFilter* pFilter, LPCWSTR pName, std::u16string* pUnique) {
    std::u16string base = pName ? std::u16string(pName) : RegisteredName(pFilter);
    if (base.empty() && !pName) base = u"Filter";
    if (base.size() > MAX_FILTER_NAME - 1) base.resize(MAX_FILTER_NAME - 1);
    auto taken = [this](const std::u16string& name) {
        m_csGraph.AssertHeld();  // the analysis does not carry held locks into lambdas
        for (const FilterEntry& e : m_filters) {
            if (e.name == name) return true;
        }
        return false;
    };
    if (!taken(base)) {
        *pUnique = base;
        return S_OK;
    }
    if (base.size() > kMaxBaseName) base.resize(kMaxBaseName);
    for (int n = 1; n <= 9999; ++n) {
        // Room for any int, so the formatter can prove the text fits.
        char suffix[16];
        snprintf(suffix, sizeof(suffix), " %04d", n);
        std::u16string candidate = base + vorn::Utf8ToUtf16(suffix);
        if (!taken(candidate)) {
            *pUnique = candidate;
            return VFW_S_DUPLICATE_NAME;
        }
    }
    return VFW_E_DUPLICATE_NAME;
}

HRESULT CFilterGraph::AddFilterLocked(IBaseFilter* pFilter, LPCWSTR pName) {
    // One filter object can be in a graph once.
    if (FindFilterLocked(pFilter) >= 0) return E_INVALIDARG;
    std::u16string name;
    const HRESULT hrName = UniqueNameLocked(pFilter, pName, &name);
    if (FAILED(hrName)) return hrName;
    try {
        m_filters.push_back({pFilter, name});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    pFilter->AddRef();
    HRESULT hr = pFilter->JoinFilterGraph(static_cast<IFilterGraph*>(this), name.c_str());
    if (FAILED(hr)) {
        m_filters.pop_back();
        pFilter->Release();
        return hr;
    }
    if (m_pClock) pFilter->SetSyncSource(m_pClock);
    return hrName;
}

HRESULT CFilterGraph::RemoveFilterLocked(IBaseFilter* pFilter) {
    const int index = FindFilterLocked(pFilter);
    if (index < 0) return VFW_E_NOT_FOUND;
    IBaseFilter* pMember = m_filters[index].pFilter;
    FILTER_STATE state;
    if (SUCCEEDED(pMember->GetState(0, &state)) && state != State_Stopped) pMember->Stop();

    CPinList pins(pMember);
    for (IPin* pPin : pins) {
        IPin* pPeer = nullptr;
        if (SUCCEEDED(pPin->ConnectedTo(&pPeer)) && pPeer) {
            pPeer->Disconnect();
            pPeer->Release();
            pPin->Disconnect();
        }
    }
    if (m_pClock) {
        CComPtr<IReferenceClock> pOwnClock;
        if (SUCCEEDED(pMember->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pOwnClock))) &&
            SameObject(pOwnClock, m_pClock)) {
            SetClockLocked(nullptr);
            m_bClockChosen = false;
        }
    }
    // The entry may have moved while pins were disconnected: filters can
    // call back into the graph.
    const int current = FindFilterLocked(pMember);
    if (current >= 0) m_filters.erase(m_filters.begin() + current);
    pMember->JoinFilterGraph(nullptr, nullptr);
    pMember->SetSyncSource(nullptr);
    pMember->Release();
    return S_OK;
}

STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
    CheckPointer(pFilter, E_POINTER);
    CAutoLock lock(&m_csGraph);
    return AddFilterLocked(pFilter, pName);
}

STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
    CheckPointer(pFilter, E_POINTER);
    CAutoLock lock(&m_csGraph);
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    return RemoveFilterLocked(pFilter);
}

STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
    CheckPointer(ppEnum, E_POINTER);
    *ppEnum = nullptr;
    CAutoLock lock(&m_csGraph);
    std::vector<IBaseFilter*> filters;
    for (const FilterEntry& e : m_filters) filters.push_back(e.pFilter);
    *ppEnum = new (std::nothrow) CEnumFilters(filters, 0);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
    CheckPointer(ppFilter, E_POINTER);
    *ppFilter = nullptr;
    CheckPointer(pName, E_POINTER);
    CAutoLock lock(&m_csGraph);
    for (const FilterEntry& e : m_filters) {
        if (e.name == pName) {
            *ppFilter = e.pFilter;
            e.pFilter->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Events

STDMETHODIMP CFilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    // Starvation only matters while running; the worker checks again under
    // the graph lock.
    if (m_events.Notify(EventCode, EventParam1, EventParam2) && m_State == State_Running) SetEvent(m_hStarving);
    return S_OK;
}

STDMETHODIMP CFilterGraph::GetEventHandle(OAEVENT* hEvent) { return m_events.GetEventHandle(hEvent); }

STDMETHODIMP CFilterGraph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) {
    return m_events.GetEvent(lEventCode, lParam1, lParam2, msTimeout);
}

STDMETHODIMP CFilterGraph::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
    CheckPointer(pEvCode, E_POINTER);
    *pEvCode = 0;
    if (m_State != State_Running) return VFW_E_WRONG_STATE;
    return m_events.WaitForCompletion(msTimeout, pEvCode);
}

STDMETHODIMP CFilterGraph::CancelDefaultHandling(LONG lEvCode) { return m_events.CancelDefaultHandling(lEvCode); }

STDMETHODIMP CFilterGraph::RestoreDefaultHandling(LONG lEvCode) { return m_events.RestoreDefaultHandling(lEvCode); }

STDMETHODIMP CFilterGraph::FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) {
    return CGraphEvents::FreeEventParams(lEvCode, lParam1, lParam2);
}

STDMETHODIMP CFilterGraph::SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) {
    return m_events.SetNotifyWindow(hwnd, lMsg, lInstanceData);
}

STDMETHODIMP CFilterGraph::SetNotifyFlags(LONG lNoNotifyFlags) { return m_events.SetNotifyFlags(lNoNotifyFlags); }

STDMETHODIMP CFilterGraph::GetNotifyFlags(LONG* lplNoNotifyFlags) { return m_events.GetNotifyFlags(lplNoNotifyFlags); }

// ---------------------------------------------------------------------------
// IDispatch

STDMETHODIMP CFilterGraph::GetTypeInfoCount(UINT* pctinfo) {
    CheckPointer(pctinfo, E_POINTER);
    *pctinfo = 0;
    return S_OK;
}

STDMETHODIMP CFilterGraph::GetTypeInfo(UINT /*iTInfo*/, LCID /*lcid*/, ITypeInfo** ppTInfo) {
    CheckPointer(ppTInfo, E_POINTER);
    *ppTInfo = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

STDMETHODIMP CFilterGraph::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}

// ---------------------------------------------------------------------------
// IObjectWithSite

STDMETHODIMP CFilterGraph::SetSite(IUnknown* pUnkSite) {
    if (pUnkSite) pUnkSite->AddRef();
    IUnknown* pOld;
    {
        CAutoLock lock(&m_csSite);
        pOld = m_pSite;
        m_pSite = pUnkSite;
    }
    // Released outside the lock: the site's destructor may call back.
    if (pOld) pOld->Release();
    return S_OK;
}

STDMETHODIMP CFilterGraph::GetSite(REFIID riid, void** ppvSite) {
    CheckPointer(ppvSite, E_POINTER);
    *ppvSite = nullptr;
    CComPtr<IUnknown> pSite;
    {
        CAutoLock lock(&m_csSite);
        pSite = m_pSite;
    }
    if (!pSite) return E_FAIL;
    return pSite->QueryInterface(riid, ppvSite);
}
