/*
 * Start, Run, Pause and Stop change the timer's state under one mutex and each notifies the
 * condition variable, so a WaitUntil blocked in its loop re-reads the state and recomputes the
 * stream time. Run is ignored until Start has been called after a Stop.
 */
#include "platform/media/source/streamtimer.h"

#include <algorithm>
#include "annotatedmutex.h"

namespace {

// The longest single sleep of a wait; the clock is read again after it.
constexpr REFERENCE_TIME kMaxStep = 200000;  // 20 ms

}  // namespace

CStreamTimer::CStreamTimer() : m_state(State::Stopped), m_pClock(nullptr), m_tStart(0), m_rtBeforeRun(0) {}

CStreamTimer::~CStreamTimer() { ReleaseClock(); }

void CStreamTimer::ReleaseClock() {
    if (m_pClock) m_pClock->Release();
    m_pClock = nullptr;
}

void CStreamTimer::Start() {
    vorn::MutexLock lock(m_mutex);
    ReleaseClock();
    m_state = State::Paused;
    m_tStart = 0;
    m_rtBeforeRun = 0;
    m_cv.notify_all();
}

void CStreamTimer::Run(IReferenceClock* pClock, REFERENCE_TIME tStart) {
    vorn::MutexLock lock(m_mutex);
    if (m_state == State::Stopped) return;
    if (pClock) pClock->AddRef();
    ReleaseClock();
    m_pClock = pClock;
    m_tStart = tStart;
    m_runAt = Counter::now();
    m_state = State::Running;
    m_cv.notify_all();
}

void CStreamTimer::Pause() {
    vorn::MutexLock lock(m_mutex);
    if (m_state != State::Running) return;
    // Banks the counter time run so far; the next Run resets m_runAt, so counting resumes from
    // this value.
    m_rtBeforeRun = CounterTime(Counter::now());
    m_state = State::Paused;
    m_cv.notify_all();
}

void CStreamTimer::Stop() {
    vorn::MutexLock lock(m_mutex);
    ReleaseClock();
    m_state = State::Stopped;
    m_cv.notify_all();
}

REFERENCE_TIME CStreamTimer::CounterTime(Counter::time_point now) const {
    // Converts nanoseconds to 100 ns units, e.g. 1.5 ms is 1,500,000 ns and gives 15000.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_runAt).count() / 100;
    return m_rtBeforeRun + elapsed;
}

bool CStreamTimer::WaitUntil(REFERENCE_TIME t) {
    vorn::MutexLock lock(m_mutex);
    for (;;) {
        if (m_state == State::Stopped) return false;
        if (m_state == State::Paused) {
            lock.Wait(m_cv);
            continue;
        }
        REFERENCE_TIME now = 0;
        REFERENCE_TIME clockTime = 0;
        // A failed GetTime falls back to the counter for this pass only; the next pass tries the
        // clock again.
        if (m_pClock && SUCCEEDED(m_pClock->GetTime(&clockTime))) {
            now = clockTime - m_tStart;
        } else {
            now = CounterTime(Counter::now());
        }
        if (now >= t) return true;
        const REFERENCE_TIME step = std::min(t - now, kMaxStep);
        // Rounds up to whole microseconds, so a step of 15 (1.5 µs) waits 2 µs rather than 1.
        lock.WaitFor(m_cv, std::chrono::microseconds((step + 9) / 10));
    }
}
