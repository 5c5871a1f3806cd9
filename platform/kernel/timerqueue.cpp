// Timer queues.
//
// Each queue has one thread (started with its first timer) that runs the
// callbacks of all its timers, one at a time. So callbacks of one timer never
// overlap, and a periodic timer whose callback overruns its period runs again
// at once rather than piling up missed periods. Windows may run callbacks of
// one queue in parallel on its thread pool; no caller of ours relies on that.
//
// Deleting a timer (or a queue) while its callback runs: with no completion
// event the call returns FALSE with ERROR_IO_PENDING, with INVALID_HANDLE_VALUE
// it waits for the callback to return unless the caller is that callback
// (which cannot be waited for: it returns TRUE at once), and with an event it
// returns TRUE and the queue thread sets the event when the callback is done.
//
// Timer handles live in a table of their own: they are not kernel handles on
// Windows either, and do not count in GetProcessHandleCount. A queue handle is
// a kernel handle; closing it deletes the queue as DeleteTimerQueue does.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/kernel/kinternal.h"

namespace vorn::kernel {

using Clock = std::chrono::steady_clock;

class TimerQueue;

class Timer final : public Object {
public:
    static constexpr ObjectKind kKind = ObjectKind::Timer;
    Timer(Ref<TimerQueue> queue, WAITORTIMERCALLBACK callback, PVOID param, bool once)
        : Object(kKind), queue(std::move(queue)), callback(callback), param(param), once(once) {}

    const Ref<TimerQueue> queue;
    const WAITORTIMERCALLBACK callback;
    const PVOID param;
    const bool once;
    HANDLE handle = nullptr;
    // All below: the queue's lock.
    Clock::time_point due;
    DWORD period = 0;
    bool armed = false;
    bool fired = false;
    bool deleted = false;
    std::vector<Ref<Event>> completions;  // set once the running callback returns
};

class TimerQueue final : public Object {
public:
    static constexpr ObjectKind kKind = ObjectKind::TimerQueue;
    TimerQueue() : Object(kKind) {}

    // Guards everything below and the queue's timers' state; the outermost
    // kernel lock (the handle tables and the object locks come after it).
    std::mutex lock;
    std::condition_variable wake;  // the queue thread: schedule changed or queue deleted
    std::condition_variable idle;  // deleters: the running callback returned
    std::vector<Ref<Timer>> timers;
    Timer* running = nullptr;
    DWORD threadId = 0;
    bool threadStarted = false;
    bool deleted = false;
    std::vector<Ref<Event>> completions;  // queue deleted while a callback ran
};

namespace {

void RunQueue(Ref<TimerQueue> q) {
    std::unique_lock lock(q->lock);
    q->threadId = CurrentThreadId();
    while (!q->deleted) {
        Timer* next = nullptr;
        for (const auto& t : q->timers) {
            if (t->armed && (!next || t->due < next->due)) next = t.get();
        }
        if (!next) {
            q->wake.wait(lock);
            continue;
        }
        Clock::time_point now = Clock::now();
        if (next->due > now) {
            Clock::time_point due = next->due;  // the timer may go while we sleep
            q->wake.wait_until(lock, due);
            continue;
        }
        if (next->period) {
            next->due = std::max(next->due + std::chrono::milliseconds(next->period), now);
        } else {
            next->armed = false;
            next->fired = true;
        }
        Ref<Timer> timer = Ref<Timer>::Share(next);
        q->running = next;
        lock.unlock();
        timer->callback(timer->param, TRUE);
        lock.lock();
        q->running = nullptr;
        std::vector<Ref<Event>> done;
        if (timer->deleted) done.swap(timer->completions);
        if (q->deleted) done.insert(done.end(), q->completions.begin(), q->completions.end());
        q->completions.clear();
        for (const auto& event : done) event->Set();
        q->idle.notify_all();
    }
}

// Starts the queue's thread if needed; queue lock held.
bool StartThread(TimerQueue* q) {
    if (q->threadStarted) return true;
    try {
        std::thread(RunQueue, Ref<TimerQueue>::Share(q)).detach();
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    q->threadStarted = true;
    return true;
}

TimerQueue* DefaultQueue() {
    static TimerQueue* queue = new TimerQueue;  // lives for the process
    return queue;
}

Ref<TimerQueue> ResolveQueue(HANDLE h) {
    if (!h) return Ref<TimerQueue>::Share(DefaultQueue());
    return LookupHandleAs<TimerQueue>(h);
}

// NULL, INVALID_HANDLE_VALUE or an event handle.
struct Completion {
    bool wait = false;
    Ref<Event> event;
};

bool ParseCompletion(HANDLE h, Completion* out) {
    if (h == INVALID_HANDLE_VALUE) {
        out->wait = true;
    } else if (h) {
        out->event = LookupHandleAs<Event>(h);
        if (!out->event) return false;
    }
    return true;
}

// Finishes a deletion once the timer or queue is marked deleted; queue lock
// held. `busy` says whether a callback of what was deleted is running now.
BOOL CompleteDeletion(TimerQueue* q, std::unique_lock<std::mutex>& lock, const Completion& c, bool busy,
                      std::vector<Ref<Event>>* pending) {
    if (!busy) {
        if (c.event) c.event->Set();
        return TRUE;
    }
    if (c.wait) {
        if (q->threadId != CurrentThreadId()) {
            Timer* running = q->running;
            q->idle.wait(lock, [&] { return q->running != running; });
        }
        return TRUE;
    }
    if (c.event) {
        pending->push_back(c.event);
        return TRUE;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL DeleteQueue(Ref<TimerQueue> q, const Completion& c) {
    std::vector<Ref<Timer>> gone;  // released after the lock
    std::unique_lock lock(q->lock);
    q->deleted = true;
    gone.swap(q->timers);
    for (const auto& t : gone) {
        t->deleted = true;
        t->armed = false;
        TimerHandles().Remove(t->handle);
    }
    q->wake.notify_all();
    return CompleteDeletion(q.get(), lock, c, q->running != nullptr, &q->completions);
}

}  // namespace

void DeleteTimerQueueObject(Object* queue) {
    DeleteQueue(Ref<TimerQueue>::Share(static_cast<TimerQueue*>(queue)), Completion{});
}

}  // namespace vorn::kernel

using namespace vorn::kernel;

HANDLE CreateTimerQueue(void) {
    auto q = MakeRef<TimerQueue>();
    return InsertHandle(q.get());
}

BOOL DeleteTimerQueueEx(HANDLE TimerQueue, HANDLE CompletionEvent) {
    if (!TimerQueue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Completion c;
    Ref<vorn::kernel::TimerQueue> q = LookupHandleAs<vorn::kernel::TimerQueue>(TimerQueue);
    if (!q || !ParseCompletion(CompletionEvent, &c)) return FALSE;
    if (!KernelHandles().Remove(TimerQueue)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return DeleteQueue(std::move(q), c);
}

BOOL DeleteTimerQueue(HANDLE TimerQueue) { return DeleteTimerQueueEx(TimerQueue, nullptr); }

BOOL CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue, WAITORTIMERCALLBACK Callback, PVOID Parameter,
                           DWORD DueTime, DWORD Period, ULONG Flags) {
    if (!phNewTimer || !Callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Ref<vorn::kernel::TimerQueue> q = ResolveQueue(TimerQueue);
    if (!q) return FALSE;
    bool once = (Flags & WT_EXECUTEONLYONCE) != 0;
    auto timer = MakeRef<Timer>(q, Callback, Parameter, once);
    timer->handle = TimerHandles().Insert(timer.get());
    if (!timer->handle) return FALSE;
    std::lock_guard lock(q->lock);
    if (q->deleted || !StartThread(q.get())) {
        if (q->deleted) SetLastError(ERROR_INVALID_HANDLE);
        TimerHandles().Remove(timer->handle);
        return FALSE;
    }
    timer->due = Clock::now() + std::chrono::milliseconds(DueTime);
    timer->period = once ? 0 : Period;
    timer->armed = true;
    q->timers.push_back(timer);
    q->wake.notify_one();
    *phNewTimer = timer->handle;
    return TRUE;
}

namespace {

Ref<Timer> LookupTimer(HANDLE queue, HANDLE timer) {
    Ref<Object> obj = TimerHandles().Lookup(timer);
    if (!obj || obj->Kind() != ObjectKind::Timer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    auto t = Ref<Timer>::Adopt(static_cast<Timer*>(obj.Detach()));
    Ref<vorn::kernel::TimerQueue> q = ResolveQueue(queue);
    if (!q) return {};
    if (t->queue.get() != q.get()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    return t;
}

}  // namespace

BOOL ChangeTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, ULONG DueTime, ULONG Period) {
    Ref<vorn::kernel::Timer> t = LookupTimer(TimerQueue, Timer);
    if (!t) return FALSE;
    std::lock_guard lock(t->queue->lock);
    if (t->deleted) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Windows leaves a one-shot timer that has already expired alone.
    if (t->fired && !t->armed && t->period == 0) return TRUE;
    t->due = Clock::now() + std::chrono::milliseconds(DueTime);
    t->period = t->once ? 0 : Period;
    t->armed = true;
    t->queue->wake.notify_one();
    return TRUE;
}

BOOL DeleteTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, HANDLE CompletionEvent) {
    Completion c;
    Ref<vorn::kernel::Timer> t = LookupTimer(TimerQueue, Timer);
    if (!t || !ParseCompletion(CompletionEvent, &c)) return FALSE;
    if (!TimerHandles().Remove(Timer)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    vorn::kernel::TimerQueue* q = t->queue.get();
    Ref<vorn::kernel::Timer> gone;  // the queue's reference, released after the lock
    std::unique_lock lock(q->lock);
    t->deleted = true;
    t->armed = false;
    auto it = std::find_if(q->timers.begin(), q->timers.end(), [&](const auto& x) { return x.get() == t.get(); });
    if (it != q->timers.end()) {
        gone = std::move(*it);
        q->timers.erase(it);
    }
    return CompleteDeletion(q, lock, c, q->running == t.get(), &t->completions);
}
