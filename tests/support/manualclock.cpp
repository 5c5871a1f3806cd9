/*
 * Keeps the time, the pending advises and every AdviseTime request under m_mutex. AdviseTime,
 * Advance and Set change that state and then call FireDue. FireDue takes out each advise whose due
 * time has been reached and sets its event only after the lock is released. WaitForPending waits
 * on m_changed, which only AdviseTime signals.
 */
#include "tests/support/manualclock.h"

#include <algorithm>
#include <chrono>

#include "kernel.h"
#include "annotatedmutex.h"

namespace vorn::test {

STDMETHODIMP ManualClock::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
        *ppv = static_cast<IReferenceClock*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP ManualClock::GetTime(REFERENCE_TIME* pTime) {
    if (!pTime) return E_POINTER;
    *pTime = Now();
    return S_OK;
}

REFERENCE_TIME ManualClock::Now() {
    vorn::MutexLock lock(m_mutex);
    return m_now;
}

STDMETHODIMP ManualClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                     DWORD_PTR* pdwAdviseCookie) {
    if (!pdwAdviseCookie) return E_POINTER;
    {
        vorn::MutexLock lock(m_mutex);
        m_requests.push_back({baseTime, streamTime});
        *pdwAdviseCookie = m_nextCookie++;
        // Cookies count up from 1, so each advise gets its own. The advise is due at base +
        // stream.
        m_pending.push_back({*pdwAdviseCookie, baseTime + streamTime, (HANDLE)hEvent});
    }
    // FireDue runs after the lock is let go, so an advise that is already due fires at once.
    FireDue();
    m_changed.notify_all();
    return S_OK;
}

STDMETHODIMP ManualClock::Unadvise(DWORD_PTR dwAdviseCookie) {
    vorn::MutexLock lock(m_mutex);
    auto it =
        std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.cookie == dwAdviseCookie; });
    if (it == m_pending.end()) return S_FALSE;
    m_pending.erase(it);
    return S_OK;
}

void ManualClock::FireDue() {
    std::vector<HANDLE> due;
    {
        vorn::MutexLock lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            // The check uses m_now, not Now(). A fired advise is removed, so it fires once.
            // Example: at time 100 with advises due at 150 and 250, Advance(100) moves the time to
            // 200 and fires only the first.
            if (it->due <= m_now) {
                due.push_back(it->event);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (HANDLE h : due) SetEvent(h);
}

void ManualClock::Advance(REFERENCE_TIME rt) {
    {
        vorn::MutexLock lock(m_mutex);
        m_now += rt;
    }
    FireDue();
}

void ManualClock::Set(REFERENCE_TIME rt) {
    {
        vorn::MutexLock lock(m_mutex);
        m_now = rt;
    }
    FireDue();
}

std::vector<ManualClock::Request> ManualClock::Requests() {
    vorn::MutexLock lock(m_mutex);
    return m_requests;
}

size_t ManualClock::PendingCount() {
    vorn::MutexLock lock(m_mutex);
    return m_pending.size();
}

bool ManualClock::WaitForPending(DWORD dwTimeoutMs) {
    vorn::MutexLock lock(m_mutex);
    return lock.WaitFor(m_changed, std::chrono::milliseconds(dwTimeoutMs),
                        [&]() VORN_REQUIRES(m_mutex) { return !m_pending.empty(); });
}

}  // namespace vorn::test
