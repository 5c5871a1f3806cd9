// CGraphEvents: the event side of the filter graph manager. Filters' events
// (IMediaEventSink::Notify, on any thread, often a streaming thread that
// holds its filter's locks) are recorded here and handed to the application
// through IMediaEvent(Ex): a bounded queue with a manual-reset event handle
// that is signalled while the queue holds events.
//
// Default handling, as documented for the filter graph manager:
// - EC_COMPLETE: each stream's renderer reports one; the application gets a
//   single EC_COMPLETE (status, 0) once every stream counted at the start of
//   the run has completed. With default handling cancelled every filter's
//   EC_COMPLETE is passed on with its IBaseFilter (not referenced) as
//   parameter 2.
// - EC_STARVATION: never queued; the graph handles it on a thread of its own
//   (Notify only reports that it should). Cancelled, it is queued.
// Every other event is queued as it comes.
//
// Notify never blocks on anything but this object's own lock and never
// calls back into a filter or the graph, so a filter may notify while it
// holds its locks.
#pragma once

#include <deque>
#include <vector>

#include "control.h"
#include "platform/dshow/base/critsec.h"
#include "strmif.h"

class CGraphEvents {
public:
    // Events beyond this many unread ones are dropped (the oldest first when
    // the new one ends a run: EC_COMPLETE, EC_ERRORABORT, EC_USERABORT).
    static constexpr size_t kMaxQueued = 512;

    explicit CGraphEvents(HRESULT* phr);
    ~CGraphEvents();
    CGraphEvents(const CGraphEvents&) = delete;
    CGraphEvents& operator=(const CGraphEvents&) = delete;

    // Records a filter's event; true when the graph should start its
    // default handling of a starvation.
    bool Notify(LONG code, LONG_PTR param1, LONG_PTR param2);
    // Queues an event of the graph's own, bypassing default handling.
    void Post(LONG code, LONG_PTR param1, LONG_PTR param2);

    // A run from stopped begins: cStreams renderers must each report
    // EC_COMPLETE before the application gets one.
    void BeginRun(int cStreams);
    // The graph stopped: completions reported so far no longer count.
    void ResetCompletion();

    // IMediaEvent / IMediaEventEx, less the graph state checks.
    HRESULT GetEventHandle(OAEVENT* hEvent);
    HRESULT GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout);
    HRESULT WaitForCompletion(LONG msTimeout, LONG* pEvCode);
    HRESULT CancelDefaultHandling(LONG lEvCode);
    HRESULT RestoreDefaultHandling(LONG lEvCode);
    static HRESULT FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2);
    HRESULT SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData);
    HRESULT SetNotifyFlags(LONG lNoNotifyFlags);
    HRESULT GetNotifyFlags(LONG* lplNoNotifyFlags);

private:
    struct Event {
        LONG code;
        LONG_PTR param1;
        LONG_PTR param2;
    };
    static bool EndsRun(LONG code) { return code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT; }
    // Under m_lock.
    void QueueLocked(LONG code, LONG_PTR param1, LONG_PTR param2) VORN_REQUIRES(m_lock);
    void CountCompletionLocked(HRESULT status, LONG_PTR filter) VORN_REQUIRES(m_lock);

    // Guards everything below. A leaf of the lock order: taken under the
    // graph lock and under filters' locks, and nothing is called while it
    // is held.
    CCritSec m_lock;
    std::deque<Event> m_queue VORN_GUARDED_BY(m_lock);
    // Manual reset; signalled while m_queue is not empty (or, with
    // notification off, after each stream's EC_COMPLETE).
    HANDLE m_hEvent;
    LONG m_lNoNotify VORN_GUARDED_BY(m_lock);
    bool m_bDefaultComplete VORN_GUARDED_BY(m_lock);
    bool m_bDefaultStarvation VORN_GUARDED_BY(m_lock);
    int m_cStreams VORN_GUARDED_BY(m_lock);
    // Filters (by IBaseFilter identity, unreferenced) that completed this run.
    std::vector<LONG_PTR> m_completed VORN_GUARDED_BY(m_lock);
    HRESULT m_hrCompletion VORN_GUARDED_BY(m_lock);
    bool m_bCompletionPosted VORN_GUARDED_BY(m_lock);
    OAHWND m_hwndNotify VORN_GUARDED_BY(m_lock);
    LONG m_lMsgNotify VORN_GUARDED_BY(m_lock);
    LONG_PTR m_lInstanceData VORN_GUARDED_BY(m_lock);
};
