// CStreamTimer: the stream time of a run, for pins that deliver at the pace
// of the clock. While running, the stream time is the reference clock's
// time minus the run's start time; without a clock (or when the clock
// fails) it is the time spent running, counted on the monotonic counter
// from Run and halted while paused. A wait follows the clock in short steps
// rather than trusting one long sleep, so a clock that drifts from the
// counter is still kept.
#pragma once

#include <chrono>
#include <condition_variable>

#include "strmif.h"
#include "annotatedmutex.h"

class CStreamTimer {
public:
    CStreamTimer();
    ~CStreamTimer();
    CStreamTimer(const CStreamTimer&) = delete;
    CStreamTimer& operator=(const CStreamTimer&) = delete;

    // Paused at stream time 0: the state of a run that has not started.
    void Start();
    // pClock may be NULL; the timer keeps a reference until Stop.
    void Run(IReferenceClock* pClock, REFERENCE_TIME tStart);
    void Pause();
    // Ends every wait, now and until the next Start.
    void Stop();

    // Waits while paused and until the stream time reaches t. false when
    // the timer was stopped.
    bool WaitUntil(REFERENCE_TIME t);

private:
    enum class State { Stopped, Paused, Running };
    using Counter = std::chrono::steady_clock;

    REFERENCE_TIME CounterTime(Counter::time_point now) const VORN_REQUIRES(m_mutex);
    void ReleaseClock() VORN_REQUIRES(m_mutex);

    // Guards every member below. Lock order: after the filter lock (state
    // changes call in with it held); the clock's own lock comes after this
    // one (GetTime is called with it held), and nothing else is taken.
    vorn::Mutex m_mutex;
    std::condition_variable m_cv;
    State m_state VORN_GUARDED_BY(m_mutex);
    IReferenceClock* m_pClock VORN_GUARDED_BY(m_mutex);
    REFERENCE_TIME m_tStart VORN_GUARDED_BY(m_mutex);
    // The counter's stream time: m_rtBeforeRun plus the time since m_runAt.
    REFERENCE_TIME m_rtBeforeRun VORN_GUARDED_BY(m_mutex);
    Counter::time_point m_runAt VORN_GUARDED_BY(m_mutex);
};
