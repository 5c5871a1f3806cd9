// A filter graph as far as a filter sees one, without the graph manager:
// IFilterGraph and IMediaEventSink. It records every event the filters
// send, joins and removes filters, and connects and disconnects pins by
// calling the pins themselves. Lives on the stack of a test: the reference
// count is kept (tests read it) but never ends the object's life.
#pragma once

#include <atomic>
#include <condition_variable>
#include <vector>

#include "strmif.h"
#include "annotatedmutex.h"

namespace vorn::test {

// One event as IMediaEventSink::Notify received it.
struct GraphEvent {
    LONG code;
    LONG_PTR p1;
    LONG_PTR p2;
};

class FakeGraph : public IFilterGraph, public IMediaEventSink {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }

    // IBaseFilter::JoinFilterGraph with this graph, or with none.
    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    // IPin::Connect on the output pin.
    STDMETHODIMP ConnectDirect(IPin* pOut, IPin* pIn, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
    // IPin::Disconnect on the pin.
    STDMETHODIMP Disconnect(IPin* pPin) override;
    STDMETHODIMP SetDefaultSyncSource() override { return S_OK; }
    STDMETHODIMP Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override;

    // What was notified so far, in order.
    std::vector<GraphEvent> Events();
    // The codes of Events().
    std::vector<LONG> Codes();
    // Waits until an event with the code was notified; false after
    // timeoutMs. The first such event is copied to *pEvent.
    bool WaitForEvent(LONG code, int timeoutMs, GraphEvent* pEvent = nullptr);
    // The reference count (1 when nothing holds the graph).
    ULONG Refs() const { return m_cRef; }

private:
    std::atomic<ULONG> m_cRef{1};
    // Guards m_events; filters notify from their streaming threads. A leaf:
    // nothing is called while it is held.
    vorn::Mutex m_lock;
    std::condition_variable m_changed;
    std::vector<GraphEvent> m_events VORN_GUARDED_BY(m_lock);
};

}  // namespace vorn::test
