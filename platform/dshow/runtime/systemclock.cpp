#include "platform/dshow/runtime/systemclock.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "platform/dshow/base/reftime.h"
#include "annotatedmutex.h"

namespace {

// The longest single wait of the worker; a request further away is reached
// in several waits, which keeps the arithmetic far from overflow.
constexpr REFERENCE_TIME kMaxWait = 3600LL * UNITS;

REFERENCE_TIME CounterTime() {
    LARGE_INTEGER counter = {}, frequency = {};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    if (frequency.QuadPart == UNITS || frequency.QuadPart <= 0) return counter.QuadPart;
    return REFERENCE_TIME(static_cast<__int128>(counter.QuadPart) * UNITS / frequency.QuadPart);
}

}  // namespace

CSystemClock::CSystemClock(LPUNKNOWN pUnk) : CUnknown(NAME("system clock"), pUnk) {}

CSystemClock::~CSystemClock() {
    {
        vorn::MutexLock lock(m_lock);
        m_bStopping = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

CUnknown* WINAPI CSystemClock::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CUnknown* pObject = new (std::nothrow) CSystemClock(pUnk);
    if (!pObject && phr) *phr = E_OUTOFMEMORY;
    return pObject;
}

STDMETHODIMP CSystemClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME CSystemClock::Now(bool* pbMoved) {
    const REFERENCE_TIME counter = CounterTime();
    REFERENCE_TIME last = m_lastTime.load();
    for (;;) {
        if (counter <= last) {
            if (pbMoved) *pbMoved = false;
            return last;
        }
        if (m_lastTime.compare_exchange_weak(last, counter)) {
            if (pbMoved) *pbMoved = true;
            return counter;
        }
    }
}

STDMETHODIMP CSystemClock::GetTime(REFERENCE_TIME* pTime) {
    CheckPointer(pTime, E_POINTER);
    bool moved = false;
    *pTime = Now(&moved);
    return moved ? S_OK : S_FALSE;
}

STDMETHODIMP CSystemClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                      DWORD_PTR* pdwAdviseCookie) {
    CheckPointer(pdwAdviseCookie, E_POINTER);
    *pdwAdviseCookie = 0;
    REFERENCE_TIME due = 0;
    if (__builtin_add_overflow(baseTime, streamTime, &due) || due <= 0 || due >= MAX_TIME) return E_INVALIDARG;
    if (!hEvent) return E_INVALIDARG;
    const HANDLE handle = reinterpret_cast<HANDLE>(hEvent);

    vorn::MutexLock lock(m_lock);
    if (due <= Now()) {
        SetEvent(handle);
        *pdwAdviseCookie = m_nextCookie++;
        return S_OK;
    }
    return AddAdvise({due, 0, handle}, pdwAdviseCookie);
}

STDMETHODIMP CSystemClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                          DWORD_PTR* pdwAdviseCookie) {
    CheckPointer(pdwAdviseCookie, E_POINTER);
    *pdwAdviseCookie = 0;
    if (startTime <= 0 || startTime >= MAX_TIME || periodTime <= 0 || !hSemaphore) return E_INVALIDARG;
    vorn::MutexLock lock(m_lock);
    return AddAdvise({startTime, periodTime, reinterpret_cast<HANDLE>(hSemaphore)}, pdwAdviseCookie);
}

STDMETHODIMP CSystemClock::Unadvise(DWORD_PTR dwAdviseCookie) {
    vorn::MutexLock lock(m_lock);
    return m_advises.erase(dwAdviseCookie) ? S_OK : S_FALSE;
}

HRESULT CSystemClock::AddAdvise(const Advise& advise, DWORD_PTR* pdwAdviseCookie) {
    const DWORD_PTR cookie = m_nextCookie++;
    try {
        m_advises.emplace(cookie, advise);
        if (!m_worker.joinable()) m_worker = std::thread([this] { WorkerLoop(); });
    } catch (const std::bad_alloc&) {
        m_advises.erase(cookie);
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        m_advises.erase(cookie);
        return E_OUTOFMEMORY;
    }
    *pdwAdviseCookie = cookie;
    m_wake.notify_one();
    return S_OK;
}

void CSystemClock::FireDue(REFERENCE_TIME now) {
    for (auto it = m_advises.begin(); it != m_advises.end();) {
        Advise& advise = it->second;
        if (advise.due > now) {
            ++it;
            continue;
        }
        if (advise.period == 0) {
            SetEvent(advise.handle);
            it = m_advises.erase(it);
            continue;
        }
        ReleaseSemaphore(advise.handle, 1, nullptr);
        const REFERENCE_TIME missed = (now - advise.due) / advise.period + 1;
        REFERENCE_TIME step = 0, next = 0;
        if (__builtin_mul_overflow(missed, advise.period, &step) || __builtin_add_overflow(advise.due, step, &next) ||
            next >= MAX_TIME) {
            it = m_advises.erase(it);
            continue;
        }
        advise.due = next;
        ++it;
    }
}

void CSystemClock::WorkerLoop() {
    vorn::MutexLock lock(m_lock);
    while (!m_bStopping) {
        const REFERENCE_TIME now = Now();
        FireDue(now);
        if (m_advises.empty()) {
            lock.Wait(m_wake);
            continue;
        }
        REFERENCE_TIME next = MAX_TIME;
        for (const auto& entry : m_advises) next = std::min(next, entry.second.due);
        const REFERENCE_TIME wait = std::min(next - now, kMaxWait);
        if (wait > 0) lock.WaitFor(m_wake, std::chrono::nanoseconds(wait * 100));
    }
}
