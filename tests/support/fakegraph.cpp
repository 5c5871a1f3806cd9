/*
 * Forwards graph calls straight to the filters and pins they name, keeping no list of its own, and
 * records events under m_lock. Notify appends an event and wakes m_changed. Events, Codes and
 * WaitForEvent read the list under the same lock, so the filters' threads and the test see one
 * order.
 */
#include "tests/support/fakegraph.h"

#include <chrono>
#include "annotatedmutex.h"

namespace vorn::test {

STDMETHODIMP FakeGraph::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IUnknown is answered with the IFilterGraph base, so both queries give the same identity
    // pointer.
    if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
        *ppv = static_cast<IFilterGraph*>(this);
    } else if (riid == IID_IMediaEventSink) {
        *ppv = static_cast<IMediaEventSink*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP FakeGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
    if (!pFilter) return E_POINTER;
    // The filter keeps the graph pointer; nothing is recorded here.
    return pFilter->JoinFilterGraph(this, pName);
}

STDMETHODIMP FakeGraph::RemoveFilter(IBaseFilter* pFilter) {
    if (!pFilter) return E_POINTER;
    return pFilter->JoinFilterGraph(nullptr, nullptr);
}

STDMETHODIMP FakeGraph::ConnectDirect(IPin* pOut, IPin* pIn, const AM_MEDIA_TYPE* pmt) {
    if (!pOut || !pIn) return E_POINTER;
    return pOut->Connect(pIn, pmt);
}

STDMETHODIMP FakeGraph::Disconnect(IPin* pPin) {
    if (!pPin) return E_POINTER;
    return pPin->Disconnect();
}

STDMETHODIMP FakeGraph::Notify(LONG code, LONG_PTR p1, LONG_PTR p2) {
    {
        vorn::MutexLock lock(m_lock);
        m_events.push_back({code, p1, p2});
    }
    // Waiters are woken after the lock is released.
    m_changed.notify_all();
    return S_OK;
}

std::vector<GraphEvent> FakeGraph::Events() {
    vorn::MutexLock lock(m_lock);
    return m_events;
}

std::vector<LONG> FakeGraph::Codes() {
    vorn::MutexLock lock(m_lock);
    std::vector<LONG> codes;
    for (const GraphEvent& e : m_events) codes.push_back(e.code);
    return codes;
}

bool FakeGraph::WaitForEvent(LONG code, int timeoutMs, GraphEvent* pEvent) {
    vorn::MutexLock lock(m_lock);
    const GraphEvent* found = nullptr;
    // The predicate rescans the whole list, so an event notified before this call is found at
    // once. found points into m_events and is copied below while the lock is still held.
    lock.WaitFor(m_changed, std::chrono::milliseconds(timeoutMs), [&]() VORN_REQUIRES(m_lock) {
        for (const GraphEvent& e : m_events) {
            if (e.code == code) {
                found = &e;
                return true;
            }
        }
        return false;
    });
    if (found && pEvent) *pEvent = *found;
    return found != nullptr;
}

}  // namespace vorn::test
