// CFilterGraph: the filter graph manager (CLSID_FilterGraph). It owns the
// filters added to it, connects their pins (directly, or through registered
// filters chosen by merit through the filter mapper), renders files by the
// source their name or first bytes call for, runs, pauses and stops the
// graph, and passes the filters' events to the application with the
// documented default handling (see CGraphEvents).
//
// Locking, in lock order:
// 1. m_csGraph, the graph lock: the filter list, the connections made
//    through the graph, the graph state and the clock. Every IFilterGraph,
//    IGraphBuilder, IMediaControl and IMediaFilter call holds it while it
//    calls into filters, which take their own locks after it. It is
//    re-entrant: a filter may call back into the graph on the same thread
//    from inside a connect or disconnect (a demultiplexer drops its output
//    pins through IFilterGraph::Disconnect while its input connects).
// 2. Filters' locks.
// 3. Leaves, never held while calling out: the event lock inside
//    CGraphEvents and m_csSite. Filters notify events and ask for the site
//    from their streaming threads, possibly while a graph thread holds the
//    graph lock and waits for those threads to stop, so neither path may
//    touch the graph lock.
//
// EC_STARVATION's default handling (pause, wait for the pause to complete,
// run again) runs on the graph's own worker thread: the filter that raised
// it usually holds its locks on its streaming thread, and pausing it there
// would deadlock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "control.h"
#include "platform/dshow/graph/graphevents.h"
#include "streams.h"

class CFilterGraph : public CUnknown,
                     public IFilterGraph2,
                     public IMediaControl,
                     public IMediaEventEx,
                     public IMediaEventSink,
                     public IMediaFilter,
                     public IObjectWithSite {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CFilterGraph(LPUNKNOWN pUnk, HRESULT* phr);
    ~CFilterGraph() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IFilterGraph. Names are unique in a graph: a name in use gets a
    // number appended (VFW_S_DUPLICATE_NAME). Filters are kept in the order
    // they were added.
    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    // Disconnects both ends of each of the filter's connections; the graph
    // must be stopped.
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
    STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
    // IPin::Connect on the output pin, without intermediate filters.
    STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Reconnect(IPin* ppin) override;
    // Breaks this pin's side of the connection only, as documented.
    STDMETHODIMP Disconnect(IPin* ppin) override;
    STDMETHODIMP SetDefaultSyncSource() override;

    // IGraphBuilder
    // Directly, else through intermediate filters by merit.
    STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override;
    // Through registered filters until every stream ends in a renderer (a
    // filter without output pins); VFW_S_PARTIAL_RENDER when some do not.
    STDMETHODIMP Render(IPin* ppinOut) override;
    STDMETHODIMP RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) override;
    STDMETHODIMP AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) override;
    STDMETHODIMP SetLogFile(DWORD_PTR hFile) override;
    STDMETHODIMP Abort() override;
    STDMETHODIMP ShouldOperationContinue() override;

    // IFilterGraph2
    STDMETHODIMP AddSourceFilterForMoniker(IMoniker* pMoniker, IBindCtx* pCtx, LPCWSTR lpcwstrFilterName,
                                           IBaseFilter** ppFilter) override;
    STDMETHODIMP ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP RenderEx(IPin* pPinOut, DWORD dwFlags, DWORD* pvContext) override;

    // IDispatch of IMediaControl and IMediaEventEx: the graph carries no
    // type information, so late-bound callers get E_NOTIMPL.
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                        VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // IMediaControl (Stop and Pause also serve IMediaFilter). State changes
    // reach the filters in upstream order, renderers first, for every
    // transition; Run from Stopped pauses first. A failed Run or Pause
    // leaves the graph stopped.
    STDMETHODIMP Run() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override;
    STDMETHODIMP RenderFile(BSTR strFilename) override;
    STDMETHODIMP AddSourceFilter(BSTR strFilename, IDispatch** ppUnk) override;
    STDMETHODIMP get_FilterCollection(IDispatch** ppUnk) override;
    STDMETHODIMP get_RegFilterCollection(IDispatch** ppUnk) override;
    STDMETHODIMP StopWhenReady() override;

    // IMediaEvent / IMediaEventEx
    STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override;
    STDMETHODIMP GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) override;
    // VFW_E_WRONG_STATE unless running.
    STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
    STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override;
    STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override;
    STDMETHODIMP FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) override;
    STDMETHODIMP SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) override;
    STDMETHODIMP SetNotifyFlags(LONG lNoNotifyFlags) override;
    STDMETHODIMP GetNotifyFlags(LONG* lplNoNotifyFlags) override;

    // IMediaEventSink: any thread, any locks held by the caller.
    STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

    // IMediaFilter
    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    // Given to every filter, also to those added later. NULL runs the graph
    // without a clock.
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

    // IObjectWithSite: the application's site, through which filters reach
    // its services (IServiceProvider).
    STDMETHODIMP SetSite(IUnknown* pUnkSite) override;
    STDMETHODIMP GetSite(REFIID riid, void** ppvSite) override;

private:
    struct FilterEntry {
        IBaseFilter* pFilter;
        std::u16string name;
    };

    // Everything below named ...Locked runs under m_csGraph.
    int FindFilterLocked(IBaseFilter* pFilter) VORN_REQUIRES(m_csGraph);
    bool InGraphLocked(IPin* pPin) VORN_REQUIRES(m_csGraph);
    HRESULT UniqueNameLocked(IBaseFilter* pFilter, LPCWSTR pName, std::u16string* pUnique) VORN_REQUIRES(m_csGraph);
    HRESULT AddFilterLocked(IBaseFilter* pFilter, LPCWSTR pName) VORN_REQUIRES(m_csGraph);
    // Without the state check: also for undoing a failed build step.
    HRESULT RemoveFilterLocked(IBaseFilter* pFilter) VORN_REQUIRES(m_csGraph);
    HRESULT ConnectLocked(IPin* pOut, IPin* pIn, int depth) VORN_REQUIRES(m_csGraph);
    HRESULT RenderLocked(IPin* pOut, int depth) VORN_REQUIRES(m_csGraph);
    HRESULT AddSourceFilterLocked(LPCWSTR pszFile, LPCWSTR pszName, IBaseFilter** ppFilter) VORN_REQUIRES(m_csGraph);
    // Connects pOut to the first free input pin of pFilter that takes it.
    HRESULT ConnectToFreeInputLocked(IPin* pOut, IBaseFilter* pFilter, IPin* pOnly) VORN_REQUIRES(m_csGraph);

    // The filters, downstream ones before the filters that feed them.
    std::vector<IBaseFilter*> UpstreamOrderLocked() VORN_REQUIRES(m_csGraph);
    int CountStreamsLocked() VORN_REQUIRES(m_csGraph);
    void ChooseClockLocked() VORN_REQUIRES(m_csGraph);
    void SetClockLocked(IReferenceClock* pClock) VORN_REQUIRES(m_csGraph);
    HRESULT PauseLocked() VORN_REQUIRES(m_csGraph);
    HRESULT RunLocked(REFERENCE_TIME tStart, bool bStartNow) VORN_REQUIRES(m_csGraph);
    HRESULT StopLocked() VORN_REQUIRES(m_csGraph);
    // Waits, without the graph lock, until no filter reports an
    // intermediate state or the time runs out; the combined result.
    HRESULT WaitForSteadyState(DWORD msTimeout);

    static DWORD WINAPI WorkerThread(LPVOID pv);
    void HandleStarvation();

    CCritSec m_csGraph;  // the graph lock: first in the lock order (see the class comment)
    std::vector<FilterEntry> m_filters VORN_GUARDED_BY(m_csGraph);
    // Written under m_csGraph; read without it by Notify.
    std::atomic<FILTER_STATE> m_State;
    // Counts the application's state requests, so that the starvation
    // handler notices one made while it waited.
    LONG m_cStateRequests VORN_GUARDED_BY(m_csGraph);
    IReferenceClock* m_pClock VORN_GUARDED_BY(m_csGraph);
    // The application chose the clock (possibly none), or the default one
    // has been chosen: the graph does not choose again.
    bool m_bClockChosen VORN_GUARDED_BY(m_csGraph);
    REFERENCE_TIME m_tStart VORN_GUARDED_BY(m_csGraph);
    REFERENCE_TIME m_tPausedAt VORN_GUARDED_BY(m_csGraph);
    std::atomic<bool> m_bAbort;

    CGraphEvents m_events;

    CCritSec m_csSite;  // guards m_pSite; a leaf (see the class comment)
    IUnknown* m_pSite VORN_GUARDED_BY(m_csSite);

    HANDLE m_hWorker;
    HANDLE m_hStarving;  // auto reset: a starvation waits for the worker
    HANDLE m_hQuit;      // manual reset: the worker ends
};
