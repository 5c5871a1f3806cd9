// CSystemClock: the system reference clock (CLSID_SystemClock). Its time is
// the platform's 10 MHz performance counter (CLOCK_MONOTONIC), already in
// REFERENCE_TIME units. GetTime never returns less than it returned before
// on this object, and returns S_FALSE when the value has not moved since the
// previous call, as documented.
//
// Advise requests:
// - AdviseTime(base, stream, event): the event is set once the clock reaches
//   base + stream; at once, inside the call, when that time has passed. The
//   sum must be greater than 0 and less than MAX_TIME (E_INVALIDARG).
// - AdvisePeriodic(start, period, semaphore): the semaphore is released by 1
//   at start, start + period, start + 2 period, ... (start > 0, period > 0).
//   Periods that pass while the clock cannot serve them (a busy machine, a
//   start in the past) are not made up: one release covers them, and the
//   next comes at the first period boundary after the clock's time.
// - Unadvise: S_OK when the request was pending, S_FALSE for an unknown
//   cookie or a one-shot request that has fired. Once Unadvise returns, the
//   request signals nothing any more.
// Handles are not duplicated: a handle the caller closes while its request
// is pending makes the signal fail harmlessly.
//
// One worker thread per clock object serves the requests; it starts with the
// first request that has to wait and ends when the clock is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "strmif.h"
#include "platform/dshow/base/unknown.h"
#include "annotatedmutex.h"

class CSystemClock : public CUnknown, public IReferenceClock {
public:
    explicit CSystemClock(LPUNKNOWN pUnk);
    ~CSystemClock() override;

    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

private:
    struct Advise {
        REFERENCE_TIME due;
        REFERENCE_TIME period;  // 0 for a one-shot request
        HANDLE handle;          // an event (one-shot) or a semaphore
    };

    // The counter, never below what this object returned before; *pbMoved
    // tells whether it is above it.
    REFERENCE_TIME Now(bool* pbMoved = nullptr);
    // Adds a request and wakes the worker (starting it the first time).
    // Called with m_lock held.
    HRESULT AddAdvise(const Advise& advise, DWORD_PTR* pdwAdviseCookie) VORN_REQUIRES(m_lock);
    void WorkerLoop();
    // Signals every request that is due at `now`; called with m_lock held.
    void FireDue(REFERENCE_TIME now) VORN_REQUIRES(m_lock);

    // Guards the advise table, the cookie counter, the worker's existence
    // and m_bStopping. The clock's only lock; handles are signalled while it
    // is held (so that nothing fires after Unadvise returns), which never
    // calls back into the clock.
    vorn::Mutex m_lock;
    std::condition_variable m_wake;
    std::map<DWORD_PTR, Advise> m_advises VORN_GUARDED_BY(m_lock);
    DWORD_PTR m_nextCookie VORN_GUARDED_BY(m_lock) = 1;
    bool m_bStopping VORN_GUARDED_BY(m_lock) = false;
    std::thread m_worker;

    // The largest time handed out so far; raised with compare-and-swap, so
    // GetTime takes no lock.
    std::atomic<REFERENCE_TIME> m_lastTime{0};
};
