// CFilterGraph: connecting pins and building graphs through the filter
// mapper.
//
// Every step that connects or disconnects may change the pins of the
// filters involved (a demultiplexer creates its outputs while its input
// connects, a multiplexer adds an input as one connects) and may call back
// into the graph on this thread, so pins are read afresh after each such
// step (CPinList) and no iterator over the filter list is kept across one.
#include <string>

#include "platform/atl/comptr.h"
#include "platform/dshow/graph/filtercandidates.h"
#include "platform/dshow/graph/filtergraph.h"
#include "platform/dshow/graph/pinlist.h"
#include "platform/dshow/graph/sourcechooser.h"

namespace {

// How many filters a Connect may put between two pins, and how long a chain
// Render may build from one pin: bounds the search when registered filters
// accept each other's output in a circle.
constexpr int kMaxConnectDepth = 4;
constexpr int kMaxRenderDepth = 12;
// Media types of one pin handed to the mapper.
constexpr size_t kMaxTypePairs = 32;

// Returns GUID_NULL when the pin's owner is not found or GetClassID fails. Attach adopts the
// pointer from OwnerOf without an AddRef, so it is released when pOwner leaves scope.
CLSID ClassOf(IPin* pPin) {
    CLSID clsid = GUID_NULL;
    CComPtr<IBaseFilter> pOwner;
    pOwner.Attach(CPinList::OwnerOf(pPin));
    if (pOwner) pOwner->GetClassID(&clsid);
    return clsid;
}

}  // namespace

// Tries each unconnected input of pFilter in turn, or only pOnly when it is given, with no media
// type. It returns the first success, otherwise the last failure, or VFW_E_CANNOT_CONNECT when no
// input was tried. The input list is read once, before any attempt.
HRESULT CFilterGraph::ConnectToFreeInputLocked(IPin* pOut, IBaseFilter* pFilter, IPin* pOnly) {
    const PIN_DIRECTION input = PINDIR_INPUT;
    CPinList inputs(pFilter, &input);
    HRESULT hrLast = VFW_E_CANNOT_CONNECT;
    for (IPin* pIn : inputs) {
        if (pOnly && pIn != pOnly) continue;
        if (CPinList::IsConnected(pIn)) continue;
        HRESULT hr = pOut->Connect(pIn, nullptr);
        if (SUCCEEDED(hr)) return hr;
        hrLast = hr;
    }
    return hrLast;
}

// A direct connection is tried first. Otherwise one registered filter is inserted and the search
// recurses from its outputs. Depths 0 to 3 may each insert a filter, so a chain holds at most
// kMaxConnectDepth filters; at depth 4 only the direct attempt remains.
HRESULT CFilterGraph::ConnectLocked(IPin* pOut, IPin* pIn, int depth) {
    HRESULT hr = pOut->Connect(pIn, nullptr);
    if (SUCCEEDED(hr)) return hr;
    // No intermediate filter can cure these two results, so they are returned unchanged.
    if (hr == VFW_E_NOT_STOPPED || hr == VFW_E_ALREADY_CONNECTED) return hr;
    // If either pin is connected after the failed attempt, neither can take part in a new chain.
    if (CPinList::IsConnected(pOut) || CPinList::IsConnected(pIn)) return VFW_E_ALREADY_CONNECTED;
    // m_bAbort is set by Abort without the lock, and it is checked again before each candidate.
    if (depth >= kMaxConnectDepth || m_bAbort) return VFW_E_CANNOT_CONNECT;

    CFilterCandidates candidates;
    // Candidates are looked up from at most kMaxTypePairs media types of the output pin. If the
    // lookup fails, the connect fails.
    if (FAILED(candidates.Find(CPinList::MediaTypePairs(pOut, kMaxTypePairs), true))) return VFW_E_CANNOT_CONNECT;
    const CLSID upstream = ClassOf(pOut);
    const CLSID downstream = ClassOf(pIn);
    for (size_t i = 0; i < candidates.size() && !m_bAbort; ++i) {
        // Another instance of either end would only repeat the same attempt
        // one level further down.
        if (candidates[i].clsid != GUID_NULL && (candidates[i].clsid == upstream || candidates[i].clsid == downstream))
            continue;
        CComPtr<IBaseFilter> pFilter;
        // A candidate that cannot be created or added is skipped, and nothing is left in the graph
        // for it.
        if (FAILED(candidates.Create(i, &pFilter)) || !pFilter) continue;
        if (FAILED(AddFilterLocked(pFilter, candidates[i].name.empty() ? nullptr : candidates[i].name.c_str())))
            continue;
        // The new filter's outputs are listed only after its input connects, because connecting
        // may create them.
        if (SUCCEEDED(ConnectToFreeInputLocked(pOut, pFilter, nullptr))) {
            const PIN_DIRECTION output = PINDIR_OUTPUT;
            CPinList outputs(pFilter, &output);
            for (IPin* pNext : outputs) {
                if (CPinList::IsConnected(pNext)) continue;
                // The first output that reaches pIn ends the search and keeps the whole inserted
                // chain in the graph.
                if (SUCCEEDED(ConnectLocked(pNext, pIn, depth + 1))) return S_OK;
            }
        }
        // Reached when the candidate's input did not connect or none of its outputs led to pIn.
        // The candidate is removed before the next one is tried.
        RemoveFilterLocked(pFilter);
    }
    return VFW_E_CANNOT_CONNECT;
}

// Builds a chain from pOut by adding the first candidate that accepts it and then rendering each
// of that filter's free outputs. Unlike ConnectLocked, it skips only a second instance of the
// upstream filter. The chain may be up to kMaxRenderDepth filters long.
HRESULT CFilterGraph::RenderLocked(IPin* pOut, int depth) {
    if (depth >= kMaxRenderDepth || m_bAbort) return VFW_E_CANNOT_RENDER;
    CFilterCandidates candidates;
    if (FAILED(candidates.Find(CPinList::MediaTypePairs(pOut, kMaxTypePairs), false))) return VFW_E_CANNOT_RENDER;
    const CLSID upstream = ClassOf(pOut);
    for (size_t i = 0; i < candidates.size() && !m_bAbort; ++i) {
        if (candidates[i].clsid != GUID_NULL && candidates[i].clsid == upstream) continue;
        CComPtr<IBaseFilter> pFilter;
        if (FAILED(candidates.Create(i, &pFilter)) || !pFilter) continue;
        if (FAILED(AddFilterLocked(pFilter, candidates[i].name.empty() ? nullptr : candidates[i].name.c_str())))
            continue;
        if (FAILED(ConnectToFreeInputLocked(pOut, pFilter, nullptr))) {
            RemoveFilterLocked(pFilter);
            continue;
        }
        const PIN_DIRECTION output = PINDIR_OUTPUT;
        CPinList outputs(pFilter, &output);
        int cRendered = 0;
        int cFailed = 0;
        for (IPin* pNext : outputs) {
            // An output that is already connected counts as rendered.
            if (CPinList::IsConnected(pNext)) {
                ++cRendered;
            } else if (SUCCEEDED(RenderLocked(pNext, depth + 1))) {
                ++cRendered;
            } else {
                ++cFailed;
            }
        }
        // A filter without outputs is a renderer: the stream ends here.
        if (outputs.size() == 0 || cRendered > 0) return cFailed ? VFW_S_PARTIAL_RENDER : S_OK;
        RemoveFilterLocked(pFilter);
    }
    return VFW_E_CANNOT_RENDER;
}

// The chooser picks the source class and, optionally, a major type and subtype from the file. The
// filter must expose IFileSourceFilter. It is added under pszName, or the file path when pszName
// is null. If Load fails, it is removed again. ppFilter may be null.
HRESULT CFilterGraph::AddSourceFilterLocked(LPCWSTR pszFile, LPCWSTR pszName, IBaseFilter** ppFilter) {
    CSourceChooser::Choice choice;
    HRESULT hr = CSourceChooser::Choose(pszFile, &choice);
    if (FAILED(hr)) return hr;
    CComPtr<IBaseFilter> pFilter;
    hr = CoCreateInstance(choice.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&pFilter));
    if (FAILED(hr)) return hr;
    CComPtr<IFileSourceFilter> pSource;
    if (FAILED(pFilter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pSource))) || !pSource)
        return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
    hr = AddFilterLocked(pFilter, pszName ? pszName : pszFile);
    if (FAILED(hr)) return hr;
    CMediaType mt;
    if (choice.bHasType) {
        mt.SetType(&choice.majortype);
        mt.SetSubtype(&choice.subtype);
    }
    hr = pSource->Load(pszFile, choice.bHasType ? &mt : nullptr);
    if (FAILED(hr)) {
        RemoveFilterLocked(pFilter);
        return hr;
    }
    // Detach hands this reference to the caller.
    if (ppFilter) *ppFilter = pFilter.Detach();
    return S_OK;
}

// Connects the two pins with pmt and never inserts filters. Unlike Connect, it neither resets
// m_bAbort nor checks the graph state.
STDMETHODIMP CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppinOut, E_POINTER);
    CheckPointer(ppinIn, E_POINTER);
    CAutoLock lock(&m_csGraph);
    if (!InGraphLocked(ppinOut) || !InGraphLocked(ppinIn)) return VFW_E_NOT_IN_GRAPH;
    if (!CPinList::HasDirection(ppinOut, PINDIR_OUTPUT) || !CPinList::HasDirection(ppinIn, PINDIR_INPUT))
        return VFW_E_INVALID_DIRECTION;
    return ppinOut->Connect(ppinIn, pmt);
}

// Resetting m_bAbort first means an Abort made before this call has no effect on it.
STDMETHODIMP CFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn) {
    CheckPointer(ppinOut, E_POINTER);
    CheckPointer(ppinIn, E_POINTER);
    CAutoLock lock(&m_csGraph);
    m_bAbort = false;
    if (!InGraphLocked(ppinOut) || !InGraphLocked(ppinIn)) return VFW_E_NOT_IN_GRAPH;
    if (!CPinList::HasDirection(ppinOut, PINDIR_OUTPUT) || !CPinList::HasDirection(ppinIn, PINDIR_INPUT))
        return VFW_E_INVALID_DIRECTION;
    return ConnectLocked(ppinOut, ppinIn, 0);
}

// The pin must be in the graph, be an output, be unconnected, and the graph must be stopped.
STDMETHODIMP CFilterGraph::Render(IPin* ppinOut) {
    CheckPointer(ppinOut, E_POINTER);
    CAutoLock lock(&m_csGraph);
    m_bAbort = false;
    if (!InGraphLocked(ppinOut)) return VFW_E_NOT_IN_GRAPH;
    if (!CPinList::HasDirection(ppinOut, PINDIR_OUTPUT)) return VFW_E_INVALID_DIRECTION;
    if (CPinList::IsConnected(ppinOut)) return VFW_E_ALREADY_CONNECTED;
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    return RenderLocked(ppinOut, 0);
}

// The playlist argument is ignored. Each free output of the new source is rendered on its own.
STDMETHODIMP CFilterGraph::RenderFile(LPCWSTR lpcwstrFile, LPCWSTR /*lpcwstrPlayList*/) {
    CheckPointer(lpcwstrFile, E_POINTER);
    CAutoLock lock(&m_csGraph);
    m_bAbort = false;
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    CComPtr<IBaseFilter> pSource;
    HRESULT hr = AddSourceFilterLocked(lpcwstrFile, nullptr, &pSource);
    if (FAILED(hr)) return hr;
    const PIN_DIRECTION output = PINDIR_OUTPUT;
    CPinList outputs(pSource, &output);
    int cRendered = 0;
    HRESULT hrFailed = VFW_E_CANNOT_RENDER;
    bool partial = false;
    // hrFailed keeps the last failure. partial becomes true once any output fails or renders only
    // in part.
    for (IPin* pOut : outputs) {
        if (CPinList::IsConnected(pOut)) continue;
        hr = RenderLocked(pOut, 0);
        if (SUCCEEDED(hr)) {
            ++cRendered;
            partial = partial || hr == VFW_S_PARTIAL_RENDER;
        } else {
            hrFailed = hr;
            partial = true;
        }
    }
    // With two outputs where one renders and one fails, the result is VFW_S_PARTIAL_RENDER. With
    // none rendered, the source is removed and the last failure is returned.
    if (cRendered == 0) {
        RemoveFilterLocked(pSource);
        return hrFailed;
    }
    return partial ? VFW_S_PARTIAL_RENDER : S_OK;
}

STDMETHODIMP CFilterGraph::AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) {
    CheckPointer(lpcwstrFileName, E_POINTER);
    CheckPointer(ppFilter, E_POINTER);
    *ppFilter = nullptr;
    CAutoLock lock(&m_csGraph);
    return AddSourceFilterLocked(lpcwstrFileName, lpcwstrFilterName, ppFilter);
}

STDMETHODIMP CFilterGraph::AddSourceFilterForMoniker(IMoniker* pMoniker, IBindCtx* pCtx, LPCWSTR lpcwstrFilterName,
                                                     IBaseFilter** ppFilter) {
    CheckPointer(pMoniker, E_POINTER);
    CheckPointer(ppFilter, E_POINTER);
    *ppFilter = nullptr;
    CComPtr<IBaseFilter> pFilter;
    // The moniker is bound before the graph lock is taken; only adding the filter runs under the
    // lock.
    HRESULT hr = pMoniker->BindToObject(pCtx, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter));
    if (FAILED(hr)) return hr;
    if (!pFilter) return E_UNEXPECTED;
    CAutoLock lock(&m_csGraph);
    hr = AddFilterLocked(pFilter, lpcwstrFilterName);
    if (FAILED(hr)) return hr;
    *ppFilter = pFilter.Detach();
    return hr;
}

STDMETHODIMP CFilterGraph::Reconnect(IPin* ppin) { return ReconnectEx(ppin, nullptr); }

// Works from either end of a connection: when ppin is the input, the two pins are swapped so pOut
// is always the output. The input is disconnected first, then the output, and then they reconnect
// with pmt. If the reconnect fails, both pins stay disconnected.
STDMETHODIMP CFilterGraph::ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppin, E_POINTER);
    CAutoLock lock(&m_csGraph);
    CComPtr<IPin> pPeer;
    if (FAILED(ppin->ConnectedTo(&pPeer)) || !pPeer) return VFW_E_NOT_CONNECTED;
    IPin* pOut = ppin;
    IPin* pIn = pPeer;
    if (CPinList::HasDirection(ppin, PINDIR_INPUT)) std::swap(pOut, pIn);
    HRESULT hr = pIn->Disconnect();
    if (FAILED(hr)) return hr;
    hr = pOut->Disconnect();
    if (FAILED(hr)) return hr;
    return pOut->Connect(pIn, pmt);
}

STDMETHODIMP CFilterGraph::Disconnect(IPin* ppin) {
    CheckPointer(ppin, E_POINTER);
    CAutoLock lock(&m_csGraph);
    // Only the given pin is disconnected; its peer is left as it is.
    return ppin->Disconnect();
}

// AM_RENDEREX_RENDERTOEXISTINGRENDERERS is the only accepted flag; without it the call is the same
// as Render. With it, no new renderer is added, and no graph state check is made.
STDMETHODIMP CFilterGraph::RenderEx(IPin* pPinOut, DWORD dwFlags, DWORD* /*pvContext*/) {
    CheckPointer(pPinOut, E_POINTER);
    if (dwFlags & ~static_cast<DWORD>(AM_RENDEREX_RENDERTOEXISTINGRENDERERS)) return E_INVALIDARG;
    if (!(dwFlags & AM_RENDEREX_RENDERTOEXISTINGRENDERERS)) return Render(pPinOut);
    CAutoLock lock(&m_csGraph);
    m_bAbort = false;
    if (!InGraphLocked(pPinOut)) return VFW_E_NOT_IN_GRAPH;
    if (CPinList::IsConnected(pPinOut)) return VFW_E_ALREADY_CONNECTED;
    // The renderers are the filters without output pins; intermediate
    // filters may still be added between them and the pin.
    std::vector<CComPtr<IBaseFilter>> renderers;
    const PIN_DIRECTION output = PINDIR_OUTPUT;
    for (const FilterEntry& e : m_filters) {
        // The renderers are gathered into a list of held pointers first, because ConnectLocked
        // adds filters to m_filters while connecting.
        if (CPinList(e.pFilter, &output).size() == 0) renderers.emplace_back(e.pFilter);
    }
    const PIN_DIRECTION input = PINDIR_INPUT;
    for (IBaseFilter* pRenderer : renderers) {
        CPinList inputs(pRenderer, &input);
        for (IPin* pIn : inputs) {
            if (CPinList::IsConnected(pIn)) continue;
            // ConnectLocked may still insert intermediate filters before the renderer's input.
            if (SUCCEEDED(ConnectLocked(pPinOut, pIn, 0))) return S_OK;
        }
    }
    return VFW_E_CANNOT_RENDER;
}

// The log handle is ignored, and the call always succeeds.
STDMETHODIMP CFilterGraph::SetLogFile(DWORD_PTR /*hFile*/) { return S_OK; }

STDMETHODIMP CFilterGraph::Abort() {
    // The flag is set without the graph lock, so a build running on another thread sees it between
    // candidates. It stays set until the next Connect, Render, RenderFile or RenderEx with the
    // flag.
    m_bAbort = true;
    return S_OK;
}

// Returns S_FALSE from an Abort until a later build call resets the flag.
STDMETHODIMP CFilterGraph::ShouldOperationContinue() { return m_bAbort ? S_FALSE : S_OK; }

STDMETHODIMP CFilterGraph::RenderFile(BSTR strFilename) { return RenderFile(strFilename, nullptr); }

// None of the automation methods below build anything. Each clears its out pointer and returns
// E_NOTIMPL.
STDMETHODIMP CFilterGraph::AddSourceFilter(BSTR /*strFilename*/, IDispatch** ppUnk) {
    CheckPointer(ppUnk, E_POINTER);
    *ppUnk = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::get_FilterCollection(IDispatch** ppUnk) {
    CheckPointer(ppUnk, E_POINTER);
    *ppUnk = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::get_RegFilterCollection(IDispatch** ppUnk) {
    CheckPointer(ppUnk, E_POINTER);
    *ppUnk = nullptr;
    return E_NOTIMPL;
}
