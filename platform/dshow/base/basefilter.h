// CBaseFilter: IBaseFilter over a fixed or growing set of pins that the
// derived class hands out by index (GetPin/GetPinCount, with a pin version
// that changes whenever the set changes). It keeps the filter state, the
// reference clock and the graph the filter has joined, activates and
// deactivates the connected pins on state changes, and forwards events to
// the graph's IMediaEventSink.
//
// Abort protocol: a filter remembers an abort raised by itself or caused by
// a downstream filter until OnError collects it; collecting clears both, a
// downstream abort wins, and only an own abort is reported to the graph
// (EC_ERRORABORT through NotifyGraphOnError).
//
// Locking: m_pLock is the derived class's filter lock (usually shared with
// its pins). State changes, connection and enumeration take it; a filter's
// streaming lock, if it has one, comes after it in the lock order.
#pragma once

#include <atomic>

#include "platform/dshow/base/critsec.h"
#include "platform/dshow/base/dllsetup.h"
#include "filterabort.h"
#include "platform/dshow/base/reftime.h"
#include "strmif.h"
#include "platform/dshow/base/unknown.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
    friend class CBasePin;

public:
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // IMediaFilter
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    // Stop calls Inactive on every connected pin, Pause (from Stopped)
    // Active, Run (after pausing when stopped) Run; pins are visited in
    // index order and a NULL pin ends the walk. A failure of Active or Run
    // is returned at once and the state stays as it was; Stop deactivates
    // every pin, returns the first failure and is stopped in any case.
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // The current stream time: the clock's time minus the Run start time.
    // VFW_E_NO_CLOCK without a clock.
    virtual HRESULT StreamTime(CRefTime& rtStream);

    BOOL IsActive();
    BOOL IsStopped() { return m_State == State_Stopped; }

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    // The graph is not referenced (it owns the filter); its IMediaEventSink
    // becomes m_pSink, also unreferenced. A NULL graph leaves both NULL.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // Sends an event to the graph's event sink; E_NOTIMPL outside a graph.
    // EC_COMPLETE always carries this filter's IBaseFilter as parameter 2.
    HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);
    IFilterGraph* GetFilterGraph() { return m_pGraph; }
    // Asks the graph to reconnect pPin (with pmt through IFilterGraph2 when
    // given). E_NOINTERFACE outside a graph.
    HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);

    virtual LONG GetPinVersion();
    void IncrementPinVersion();
    virtual int GetPinCount() = 0;
    // The pin at index n, without a reference added; NULL for a bad index.
    virtual CBasePin* GetPin(int n) = 0;

    // IAMovieSetup: registers the filter in the filter mapper from
    // GetSetupData (S_FALSE when there is none).
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;
    virtual LPAMOVIESETUP_FILTER GetSetupData() { return nullptr; }

    // Abort operations. The setters store hr (0 clears) and return the
    // matching E_ABORTED_BY_* code, or S_OK for 0.
    virtual HRESULT SetAbortedByDownstream(HRESULT hr);
    virtual HRESULT SetAbortedByThisFilter(HRESULT hr);
    // Collects a stored abort (see the class comment) or returns hr.
    virtual HRESULT OnError(HRESULT hr);
    // EC_ERRORABORT(hr, 0) to the graph when m_bNotifyGraphOnError and the
    // filter is in a graph; returns hr.
    virtual HRESULT NotifyGraphOnError(HRESULT hr);

protected:
    // Written under m_pLock; read without it by streaming threads (IsStopped).
    std::atomic<FILTER_STATE> m_State;
    IReferenceClock* m_pClock;
    CRefTime m_tStart;
    CLSID m_clsid;
    // The derived filter's lock (not owned): guards the state, the clock,
    // the graph and the name; outermost of the filter's locks.
    CCritSec* m_pLock;
    WCHAR* m_pName;
    IFilterGraph* m_pGraph;
    IMediaEventSink* m_pSink;
    LONG m_PinVersion;
    // Written and collected with interlocked exchanges, so that an abort
    // is collected by exactly one OnError however many threads call it.
    HRESULT m_hrAbortedByDownstream;
    HRESULT m_hrAbortedByThisFilter;
    BOOL m_bNotifyGraphOnError;
};

// Collects the abort values of a filter or an output pin: the downstream
// value wins and clears the own one. Returns the collected value (0 for
// none) and in *pbOwn whether it was the own one.
HRESULT CollectAbort(HRESULT* phrDownstream, HRESULT* phrThisFilter, BOOL* pbOwn);
