// A reference clock that the test drives by hand: its time stands still
// until Set or Advance. An advise fires (its event is set) when the time
// reaches base + stream, at once when it already has. Lives on the stack of
// a test: the reference count is kept (tests read it) but never ends the
// object's life.
#pragma once

#include <atomic>
#include <condition_variable>
#include <vector>

#include "strmif.h"
#include "annotatedmutex.h"

namespace vorn::test {

class ManualClock : public IReferenceClock {
public:
    explicit ManualClock(REFERENCE_TIME now = 0) : m_now(now) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }

    // Now().
    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
    // S_FALSE for a cookie that is not pending (fired or never given).
    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

    // The time GetTime reports; a subclass may follow another time base.
    virtual REFERENCE_TIME Now();
    // Moves the time on by rt, or to rt, and fires what became due.
    void Advance(REFERENCE_TIME rt);
    void Set(REFERENCE_TIME rt);

    // Every AdviseTime call, in order.
    struct Request {
        REFERENCE_TIME base;
        REFERENCE_TIME stream;
    };
    std::vector<Request> Requests();
    // Advises given and neither fired nor withdrawn.
    size_t PendingCount();
    // Waits (bounded) until an advise is pending.
    bool WaitForPending(DWORD dwTimeoutMs = 10000);
    // The reference count (1 when nothing holds the clock).
    ULONG Refs() const { return m_cRef; }

    virtual ~ManualClock() = default;

private:
    struct Pending {
        DWORD_PTR cookie;
        REFERENCE_TIME due;
        HANDLE event;
    };
    void FireDue();

    std::atomic<ULONG> m_cRef{1};
    // Guards everything below; a leaf: taken alone, never while calling out
    // (the due events are set after it is let go).
    vorn::Mutex m_mutex;
    std::condition_variable m_changed;
    REFERENCE_TIME m_now VORN_GUARDED_BY(m_mutex);
    DWORD_PTR m_nextCookie VORN_GUARDED_BY(m_mutex) = 1;
    std::vector<Pending> m_pending VORN_GUARDED_BY(m_mutex);
    std::vector<Request> m_requests VORN_GUARDED_BY(m_mutex);
};

}  // namespace vorn::test
