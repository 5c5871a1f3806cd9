// vorn::Mutex, a std::mutex that clang's thread-safety analysis can see, and
// vorn::MutexLock, its scoped holder. Plain C++ code (the platform's inside,
// tools, tests) uses them where it would use std::mutex and
// std::unique_lock/std::lock_guard, so that fields can say
// VORN_GUARDED_BY(m_mutex) and the thread-safety build checks every use.
//
// A condition variable waits through the holder (std::condition_variable
// needs the std::unique_lock inside it). A predicate runs with the lock
// held, but a lambda is a function of its own to the analysis, which would
// see its reads of guarded fields as unlocked: the lambda says what it holds.
//
//     vorn::MutexLock lock(m_mutex);
//     lock.Wait(m_cv, [&]() VORN_REQUIRES(m_mutex) { return m_bReady; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "threadsafety.h"

namespace vorn {

class VORN_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() VORN_ACQUIRE() { m_mutex.lock(); }
    void Unlock() VORN_RELEASE() { m_mutex.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

class VORN_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VORN_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() VORN_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets go of the lock before the scope ends (to call out, or to sleep)
    // and takes it again; the destructor releases only a lock it holds.
    void Unlock() VORN_RELEASE() { m_lock.unlock(); }
    void Lock() VORN_ACQUIRE() { m_lock.lock(); }

    // Release the lock while waiting and hold it again on return. Without a
    // predicate, also on a spurious wake-up: the caller checks its condition
    // again.
    void Wait(std::condition_variable& cv) { cv.wait(m_lock); }
    template <class Predicate>
    void Wait(std::condition_variable& cv, Predicate ready) {
        cv.wait(m_lock, ready);
    }
    // Whether ready() held before the time ran out.
    template <class Rep, class Period, class Predicate>
    bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& duration, Predicate ready) {
        return cv.wait_for(m_lock, duration, ready);
    }
    template <class Clock, class Duration>
    std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv.wait_until(m_lock, deadline);
    }
    template <class Rep, class Period>
    std::cv_status WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& duration) {
        return cv.wait_for(m_lock, duration);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace vorn
