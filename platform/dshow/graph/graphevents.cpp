/*
 * Queues graph events for the application and combines the per-renderer EC_COMPLETE reports into
 * one. Notify is the filter-facing entry: while default handling is on, it returns true for
 * EC_STARVATION, and it counts EC_COMPLETE against the stream count that BeginRun sets. Notify and
 * Post both queue through QueueLocked, which drops events when notification is off and bounds the
 * queue length. GetEvent and WaitForCompletion drain the queue, waiting on a manual-reset handle
 * that is signalled while the queue is not empty.
 */
#include "platform/dshow/graph/graphevents.h"

#include <algorithm>

#include "kernel.h"

CGraphEvents::CGraphEvents(HRESULT* phr)
    : m_hEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_lNoNotify(0),
      m_bDefaultComplete(true),
      m_bDefaultStarvation(true),
      m_cStreams(0),
      m_hrCompletion(S_OK),
      m_bCompletionPosted(false),
      m_hwndNotify(0),
      m_lMsgNotify(0),
      m_lInstanceData(0) {
    // A failed handle is reported through phr only if phr still holds success.
    if (!m_hEvent && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CGraphEvents::~CGraphEvents() {
    // Events still queued own their parameters, so those are freed here.
    for (const Event& e : m_queue) FreeEventParams(e.code, e.param1, e.param2);
    if (m_hEvent) CloseHandle(m_hEvent);
}

bool CGraphEvents::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
    CAutoLock lock(&m_lock);
    // A true result tells the caller that default starvation handling applies; nothing is queued.
    if (code == EC_STARVATION && m_bDefaultStarvation) return true;
    if (code == EC_COMPLETE) {
        // With notification off, the handle is signalled on each filter's EC_COMPLETE, before all
        // streams have reported.
        if (m_lNoNotify && m_hEvent) SetEvent(m_hEvent);
        if (m_bDefaultComplete) {
            CountCompletionLocked(static_cast<HRESULT>(param1), param2);
            return false;
        }
    }
    QueueLocked(code, param1, param2);
    return false;
}

void CGraphEvents::Post(LONG code, LONG_PTR param1, LONG_PTR param2) {
    CAutoLock lock(&m_lock);
    QueueLocked(code, param1, param2);
}

void CGraphEvents::CountCompletionLocked(HRESULT status, LONG_PTR filter) {
    // A renderer reports one EC_COMPLETE per stream and run; a repeat from
    // the same filter is not a second stream.
    if (filter && std::find(m_completed.begin(), m_completed.end(), filter) != m_completed.end()) return;
    m_completed.push_back(filter);
    if (FAILED(status) && SUCCEEDED(m_hrCompletion)) m_hrCompletion = status;
    // Using >= means that with zero streams the first report posts. m_bCompletionPosted keeps it
    // to one post per run.
    if (!m_bCompletionPosted && static_cast<int>(m_completed.size()) >= m_cStreams) {
        m_bCompletionPosted = true;
        QueueLocked(EC_COMPLETE, m_hrCompletion, 0);
    }
}

void CGraphEvents::QueueLocked(LONG code, LONG_PTR param1, LONG_PTR param2) {
    if (m_lNoNotify) {
        FreeEventParams(code, param1, param2);
        return;
    }
    // When the queue is full, an event that does not end a run is dropped. One that does end a run
    // replaces the oldest queued event.
    if (m_queue.size() >= kMaxQueued) {
        if (!EndsRun(code)) {
            FreeEventParams(code, param1, param2);
            return;
        }
        const Event& oldest = m_queue.front();
        FreeEventParams(oldest.code, oldest.param1, oldest.param2);
        m_queue.pop_front();
    }
    m_queue.push_back({code, param1, param2});
    if (m_hEvent) SetEvent(m_hEvent);
}

// Clearing the handle restarts the EC_COMPLETE signalling used while notification is off.
void CGraphEvents::BeginRun(int cStreams) {
    CAutoLock lock(&m_lock);
    m_cStreams = cStreams;
    m_completed.clear();
    m_hrCompletion = S_OK;
    m_bCompletionPosted = false;
    if (m_lNoNotify && m_hEvent) ResetEvent(m_hEvent);
}

// Unlike BeginRun, this keeps the stream count and the handle.
void CGraphEvents::ResetCompletion() {
    CAutoLock lock(&m_lock);
    m_completed.clear();
    m_hrCompletion = S_OK;
    m_bCompletionPosted = false;
}

HRESULT CGraphEvents::GetEventHandle(OAEVENT* hEvent) {
    if (!hEvent) return E_POINTER;
    *hEvent = reinterpret_cast<OAEVENT>(m_hEvent);
    return S_OK;
}

// A negative timeout waits forever. The queue is checked again after each wake, because another
// reader may have taken the event first.
HRESULT CGraphEvents::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) {
    if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
    *lEventCode = 0;
    *lParam1 = *lParam2 = 0;
    const bool infinite = msTimeout < 0;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        {
            CAutoLock lock(&m_lock);
            if (!m_queue.empty()) {
                const Event e = m_queue.front();
                m_queue.pop_front();
                if (m_queue.empty()) ResetEvent(m_hEvent);
                *lEventCode = e.code;
                *lParam1 = e.param1;
                *lParam2 = e.param2;
                return S_OK;
            }
            // With notification off nothing is ever queued, and the handle
            // follows EC_COMPLETE instead of the queue.
            if (m_lNoNotify) return E_ABORT;
        }
        DWORD wait = INFINITE;
        if (!infinite) {
            ULONGLONG elapsed = GetTickCount64() - start;
            if (elapsed >= static_cast<ULONGLONG>(msTimeout)) return E_ABORT;
            // With a 100 ms timeout and 30 ms already gone, the next wait is 70 ms.
            wait = static_cast<DWORD>(msTimeout - static_cast<LONG>(elapsed));
        }
        WaitForSingleObject(m_hEvent, wait);
    }
}

// Drains events until one ends a run, freeing the parameters of every event, the returned one
// included. A timeout surfaces as GetEvent's E_ABORT.
HRESULT CGraphEvents::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
    if (!pEvCode) return E_POINTER;
    *pEvCode = 0;
    const bool infinite = msTimeout < 0;
    const ULONGLONG deadline = GetTickCount64() + (infinite ? 0 : static_cast<ULONGLONG>(msTimeout));
    for (;;) {
        LONG remaining = -1;
        if (!infinite) {
            ULONGLONG now = GetTickCount64();
            remaining = now >= deadline ? 0 : static_cast<LONG>(deadline - now);
        }
        LONG code;
        LONG_PTR p1, p2;
        HRESULT hr = GetEvent(&code, &p1, &p2, remaining);
        if (FAILED(hr)) return hr;
        FreeEventParams(code, p1, p2);
        if (EndsRun(code)) {
            *pEvCode = code;
            return S_OK;
        }
    }
}

HRESULT CGraphEvents::CancelDefaultHandling(LONG lEvCode) {
    CAutoLock lock(&m_lock);
    if (lEvCode == EC_COMPLETE) {
        m_bDefaultComplete = false;
    } else if (lEvCode == EC_STARVATION) {
        m_bDefaultStarvation = false;
    } else {
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT CGraphEvents::RestoreDefaultHandling(LONG lEvCode) {
    CAutoLock lock(&m_lock);
    if (lEvCode == EC_COMPLETE) {
        m_bDefaultComplete = true;
    } else if (lEvCode == EC_STARVATION) {
        m_bDefaultStarvation = true;
    } else {
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT CGraphEvents::FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) {
    // EC_OLE_EVENT carries two BSTRs that the receiver owns; no other event
    // code the graph passes on carries anything to free.
    if (lEvCode == EC_OLE_EVENT) {
        SysFreeString(reinterpret_cast<BSTR>(lParam1));
        SysFreeString(reinterpret_cast<BSTR>(lParam2));
    }
    return S_OK;
}

HRESULT CGraphEvents::SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) {
    // No window system is part of this layer: the window is remembered, and
    // applications poll the event handle instead of waiting for messages.
    CAutoLock lock(&m_lock);
    m_hwndNotify = hwnd;
    m_lMsgNotify = lMsg;
    m_lInstanceData = lInstanceData;
    return S_OK;
}

HRESULT CGraphEvents::SetNotifyFlags(LONG lNoNotifyFlags) {
    // Only 0 and AM_MEDIAEVENT_NONOTIFY are accepted.
    if (lNoNotifyFlags != 0 && lNoNotifyFlags != AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    m_lNoNotify = lNoNotifyFlags;
    if (m_lNoNotify) {
        for (const Event& e : m_queue) FreeEventParams(e.code, e.param1, e.param2);
        m_queue.clear();
    }
    // The handle is brought back in line with the queue after the mode change.
    ResetEvent(m_hEvent);
    if (!m_lNoNotify && !m_queue.empty()) SetEvent(m_hEvent);
    return S_OK;
}

HRESULT CGraphEvents::GetNotifyFlags(LONG* lplNoNotifyFlags) {
    if (!lplNoNotifyFlags) return E_POINTER;
    CAutoLock lock(&m_lock);
    *lplNoNotifyFlags = m_lNoNotify;
    return S_OK;
}
