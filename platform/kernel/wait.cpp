// Waits, events, semaphores and mutexes.
//
// Every waitable object has its own lock. A wait locks all of its objects (in
// address order, so that two waits never deadlock), checks them and, if none
// satisfies it, registers a WaitEntry on each of them before letting go. From
// then on whoever makes one of the objects signalled does so under that
// object's lock and hands it on at once (Dispatcher::Signalled):
//
// - an any-of waiter is claimed by moving its state from kWaiting to kDone
//   with one compare-and-swap, so that of several objects signalled at once
//   exactly one satisfies it, and only the claimant consumes its object;
// - a wait-all waiter is only woken: it locks all of its objects again and
//   judges them together, so that it consumes all of them or none.
//
// Hence the invariant: a registered, waiting any-of waiter has no object that
// could satisfy it, so the object that claims it is the lowest signalled
// index at that moment, and only that object is consumed.
//
// A signaller touches a waiter only under the lock of an object the waiter is
// registered on, and a waiter leaves only after unregistering from every
// object (taking each lock), so a waiter on the stack never goes away under a
// signaller. The result written by a claimant is read after that, under the
// same locks.
//
// A waiter sleeps on a futex of its own (its wake counter), or, when one of
// its events has sources, in poll() on the sources' descriptors plus the
// thread's wake-up eventfd. Ready sources are handed to OnReady with the
// waiter marked kBusy, so that events set by several sources at once are
// judged together, lowest index first, when the waiter checks itself
// afterwards. A waiter that found nothing signalled takes its first poll in
// kFirstLook (see Wait).
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

#include "platform/kernel/kinternal.h"

namespace vorn::kernel {

struct WaitEntry {
    Waiter* waiter;
    Waitable* object;
    DWORD index;
    WaitEntry* prev;  // both links: the object's lock
    WaitEntry* next;
};

// The states of a waiter. Only the waiter itself leaves kBusy, and only under
// the locks of all of its objects.
enum WaiterState : int {
    kWaiting,  // registered; an any-of waiter may be claimed
    kBusy,     // running source callbacks or judging itself: left alone
    // In its first poll, which looks at the sources that nothing has polled
    // yet: claimed only by an object at or below the lowest index that has
    // sources (nothing a source finds can come before it), else woken to
    // judge itself once the poll has run the sources, when the object is
    // still signalled. A pulse, gone by then, claims it at any index: a
    // source that was ready when the wait began returns its poll at once,
    // so only a pulse in those microseconds could win over it.
    kFirstLook,
    kDone,  // satisfied; result is valid once the waiter has unregistered
    kGone,  // timed out
};

// How a waiter sleeps, so that a wake-up takes the matching path.
enum SleepMode : int { kRunning, kFutex, kPolling };

struct Waiter {
    DWORD threadId = 0;
    bool waitAll = false;
    DWORD count = 0;
    Waitable* const* objects = nullptr;
    // The distinct objects in address order: the order their locks nest in.
    std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> lockOrder;
    DWORD lockCount = 0;
    std::array<WaitEntry, MAXIMUM_WAIT_OBJECTS> entries;
    bool registered = false;  // the waiter's own thread only
    std::atomic<int> state{kWaiting};
    // Written by whoever moves the state to kDone, under the lock of the
    // object that satisfied the wait (or of all of them).
    DWORD result = WAIT_FAILED;
    // The lowest index of an event with sources, for kFirstLook.
    DWORD firstSourceIndex = 0;
    // Bumped by every wake-up; the futex word the waiter sleeps on.
    std::atomic<uint32_t> wakes{0};
    std::atomic<int> sleepMode{kRunning};
    std::atomic<int> wakeFd{-1};

    void LockAll() const {
        for (DWORD i = 0; i < lockCount; ++i) lockOrder[i]->ObjectLock().lock();
    }
    void UnlockAll() const {
        for (DWORD i = lockCount; i-- > 0;) lockOrder[i]->ObjectLock().unlock();
    }
};

namespace {

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Sleeps while the word still holds `expected`, until the absolute monotonic
// deadline if one is given. Returns early on a wake, a signal or spuriously.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, std::optional<int64_t> deadlineNs) {
    timespec until{};
    if (deadlineNs) {
        until.tv_sec = static_cast<time_t>(*deadlineNs / 1000000000);
        until.tv_nsec = static_cast<long>(*deadlineNs % 1000000000);
    }
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected,
            deadlineNs ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// With the lock of one of the waiter's objects held. The counter is bumped
// before the sleep mode is read, and the waiter publishes its mode before it
// checks the counter, so either the waiter sees the bump or this sees the
// mode (both sequentially consistent).
void WakeWaiter(Waiter& w) {
    w.wakes.fetch_add(1);
    switch (w.sleepMode.load()) {
        case kFutex:
            FutexWakeOne(&w.wakes);
            break;
        case kPolling:
            if (int fd = w.wakeFd.load(std::memory_order_relaxed); fd >= 0) {
                uint64_t one = 1;
                (void)!write(fd, &one, sizeof one);
            }
            break;
        default:
            break;
    }
}

void DrainFd(int fd) {
    uint64_t value;
    (void)!read(fd, &value, sizeof value);
}

// A source in one poll, with the stamp its Interest gave for that poll.
struct PolledSource {
    EventSource* source;
    uint64_t stamp;
};

// Hands the sources that are ready now to OnReady, without waiting. Called
// with no kernel lock held.
void PollSourcesNow(const std::vector<std::shared_ptr<EventSource>>& sources) {
    std::vector<pollfd> fds;
    std::vector<PolledSource> polled;
    for (const auto& source : sources) {
        pollfd pfd{-1, 0, 0};
        uint64_t stamp = 0;
        if (source->Interest(pfd, &stamp) && pfd.fd >= 0) {
            pfd.revents = 0;
            fds.push_back(pfd);
            polled.push_back({source.get(), stamp});
        }
    }
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return;
    for (size_t i = 0; i < polled.size(); ++i) {
        if (fds[i].revents) polled[i].source->OnReady(fds[i].revents, polled[i].stamp);
    }
}

// Mutexes that have an owner, each holding a reference on itself, with the
// owning thread (kept here so that a thread's mutexes are found without
// their object locks).
struct OwnedList {
    // Guards `mutexes`; taken under a mutex's object lock, never the reverse.
    std::mutex lock;
    std::vector<std::pair<Mutex*, DWORD>> mutexes;
};

OwnedList& OwnedMutexes() {
    static auto* owned = new OwnedList;
    return *owned;
}

}  // namespace

// With no kernel lock held: the sources of the waiter's events, each event's
// list copied under its own lock. References to sources are only ever
// dropped without kernel locks, since a source's destructor may take the
// source's own lock.
bool Dispatcher::HasSources(Waitable* o) {
    return o->Kind() == ObjectKind::Event && !static_cast<Event*>(o)->m_sources.empty();
}

void Dispatcher::CollectSources(const Waiter& w, std::vector<std::shared_ptr<EventSource>>* out) {
    for (DWORD i = 0; i < w.lockCount; ++i) {
        Waitable* o = w.lockOrder[i];
        if (o->Kind() != ObjectKind::Event) continue;
        const auto& sources = static_cast<Event*>(o)->m_sources;
        std::lock_guard lock(o->ObjectLock());
        out->insert(out->end(), sources.begin(), sources.end());
    }
}

bool Dispatcher::TrySatisfy(Waiter& w) {
    if (!w.waitAll) {
        for (DWORD i = 0; i < w.count; ++i) {
            Waitable* o = w.objects[i];
            if (o->IsSignalledFor(w.threadId)) {
                w.result = (o->Acquire(w.threadId) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
                return true;
            }
        }
        return false;
    }
    for (DWORD i = 0; i < w.count; ++i) {
        if (!w.objects[i]->IsSignalledFor(w.threadId)) return false;
    }
    // Objects of a wait-all are distinct, so acquiring one leaves the others
    // signalled.
    w.result = WAIT_OBJECT_0;
    for (DWORD i = w.count; i-- > 0;) {
        if (w.objects[i]->Acquire(w.threadId)) w.result = WAIT_ABANDONED_0 + i;
    }
    return true;
}

// With the locks of all of the waiter's objects held.
void Dispatcher::Register(Waiter& w) {
    for (DWORD i = 0; i < w.count; ++i) {
        WaitEntry* e = &w.entries[i];
        Waitable* o = w.objects[i];
        *e = WaitEntry{&w, o, i, o->m_waitTail, nullptr};
        (o->m_waitTail ? o->m_waitTail->next : o->m_waitHead) = e;
        o->m_waitTail = e;
    }
    w.registered = true;
}

// With no kernel lock held: takes each object's lock in turn.
void Dispatcher::Unregister(Waiter& w) {
    if (!w.registered) return;
    for (DWORD i = 0; i < w.count; ++i) {
        WaitEntry* e = &w.entries[i];
        Waitable* o = e->object;
        std::lock_guard lock(o->ObjectLock());
        (e->prev ? e->prev->next : o->m_waitHead) = e->next;
        (e->next ? e->next->prev : o->m_waitTail) = e->prev;
    }
    w.registered = false;
}

// The waiter judges itself with all of its objects locked: after its sources
// ran (state kBusy, set by itself) or, for a wait-all, after a wake-up.
void Dispatcher::Evaluate(Waiter& w) {
    w.LockAll();
    const bool done = TrySatisfy(w);
    w.state.store(done ? kDone : kWaiting);
    w.UnlockAll();
}

void Dispatcher::Signalled(Waitable* obj, bool momentary) {
    for (WaitEntry* e = obj->m_waitHead; e; e = e->next) {
        Waiter& w = *e->waiter;
        if (!obj->IsSignalledFor(w.threadId)) continue;
        if (w.waitAll) {
            const int state = w.state.load();
            if (state == kWaiting || state == kFirstLook) WakeWaiter(w);
            continue;
        }
        int expected = kWaiting;
        if (!w.state.compare_exchange_strong(expected, kDone)) {
            if (expected != kFirstLook) continue;
            const bool claimable = e->index <= w.firstSourceIndex || momentary;
            if (!claimable || !w.state.compare_exchange_strong(expected, kDone)) {
                WakeWaiter(w);
                continue;
            }
        }
        // Entries of one waiter were appended in index order, so the first
        // one met is its lowest index for this object.
        w.result = (obj->Acquire(w.threadId) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + e->index;
        WakeWaiter(w);
    }
}

void Dispatcher::Kick(Waitable* obj) {
    for (WaitEntry* e = obj->m_waitHead; e; e = e->next) WakeWaiter(*e->waiter);
}

DWORD Dispatcher::Wait(Waitable* const* objects, DWORD count, bool waitAll, DWORD ms) {
    Waiter w;
    w.threadId = CurrentThreadId();
    w.waitAll = waitAll;
    w.count = count;
    w.objects = objects;
    std::copy(objects, objects + count, w.lockOrder.begin());
    if (count > 1) {
        std::sort(w.lockOrder.begin(), w.lockOrder.begin() + count, std::less<Waitable*>());
        w.lockCount =
            static_cast<DWORD>(std::unique(w.lockOrder.begin(), w.lockOrder.begin() + count) - w.lockOrder.begin());
    } else {
        w.lockCount = count;
    }
    std::optional<int64_t> deadline;
    if (ms != INFINITE) deadline = MonotonicNs() + int64_t{ms} * 1000000;

    std::vector<std::shared_ptr<EventSource>> sources;
    std::vector<pollfd> fds;
    std::vector<PolledSource> polled;
    // Sources record what has happened only when they are polled, yet a
    // condition that already holds (data waiting on a selected socket) must
    // count as the signal it would be on Windows, and the lowest signalled
    // index must win over it too. When an object is signalled already, the
    // sources are polled once before judging. When none is, the waiter
    // registers in kFirstLook and judges itself after its first poll, which
    // returns at once for a source that is ready: one poll instead of two
    // for every wait that has to sleep.
    CollectSources(w, &sources);
    bool firstLook = false;
    w.LockAll();
    if (!sources.empty()) {
        bool anySignalled = false;
        for (DWORD i = 0; i < w.lockCount && !anySignalled; ++i)
            anySignalled = w.lockOrder[i]->IsSignalledFor(w.threadId);
        if (anySignalled) {
            w.UnlockAll();
            PollSourcesNow(sources);
            w.LockAll();
        } else {
            firstLook = true;
            w.firstSourceIndex = w.count;
            for (DWORD i = 0; i < w.count; ++i) {
                if (HasSources(w.objects[i])) {
                    w.firstSourceIndex = i;
                    break;
                }
            }
        }
    }
    // Nothing is signalled under these locks when firstLook is set.
    if (!firstLook && TrySatisfy(w)) {
        w.UnlockAll();
        return w.result;
    }
    if (ms == 0 && !firstLook) {
        bool anySources = false;
        for (DWORD i = 0; i < w.lockCount && !anySources; ++i) anySources = HasSources(w.lockOrder[i]);
        if (!anySources) {
            w.UnlockAll();
            sources.clear();
            return WAIT_TIMEOUT;
        }
    }
    if (firstLook) w.state.store(kFirstLook);
    Register(w);
    w.UnlockAll();
    sources.clear();

    // Read before each judgement, so that a wake-up after it ends the next
    // sleep at once.
    uint32_t seen = w.wakes.load();
    for (;;) {
        if (w.state.load() == kDone) break;
        CollectSources(w, &sources);
        // A waiter still taking its first look times out only after it.
        if (ms != 0 && deadline && !firstLook && MonotonicNs() >= *deadline) {
            int expected = kWaiting;
            if (!w.state.compare_exchange_strong(expected, kGone)) break;  // claimed meanwhile
            Unregister(w);
            sources.clear();
            return WAIT_TIMEOUT;
        }
        bool ready = false;
        if (sources.empty() && firstLook) {
            // The sources went since they were collected: judge at once.
        } else if (sources.empty()) {
            w.sleepMode.store(kFutex);
            FutexWait(&w.wakes, seen, deadline);
            w.sleepMode.store(kRunning);
        } else {
            int wakeFd = w.wakeFd.load(std::memory_order_relaxed);
            if (wakeFd < 0) {
                wakeFd = CurrentThreadWakeFd();
                w.wakeFd.store(wakeFd, std::memory_order_relaxed);
                // A count left by an earlier wait is not drained here: it
                // only ends the first poll early, and that poll drains it;
                // a read on every wait would cost more than the rare extra
                // round.
            }
            for (const auto& source : sources) {
                pollfd pfd{-1, 0, 0};
                uint64_t stamp = 0;
                if (source->Interest(pfd, &stamp) && pfd.fd >= 0) {
                    pfd.revents = 0;
                    fds.push_back(pfd);
                    polled.push_back({source.get(), stamp});
                }
            }
            if (wakeFd >= 0) fds.push_back(pollfd{wakeFd, POLLIN, 0});
            int timeout = -1;
            if (deadline) {
                int64_t left = (*deadline - MonotonicNs() + 999999) / 1000000;
                timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
            }
            // Without a wake-up descriptor, poll in short slices instead.
            if (wakeFd < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
            w.sleepMode.store(kPolling);
            // Even when woken already, the sources are looked at once
            // without waiting: a zero time-out polls them exactly so.
            if (w.wakes.load() != seen) timeout = 0;
            if (poll(fds.data(), fds.size(), timeout) > 0) {
                if (wakeFd >= 0 && fds.back().revents) DrainFd(wakeFd);
                for (size_t i = 0; i < polled.size(); ++i) ready |= fds[i].revents != 0;
            }
            w.sleepMode.store(kRunning);
        }
        seen = w.wakes.load();
        int expected = firstLook ? kFirstLook : kWaiting;
        const bool judge = firstLook || ready;
        firstLook = false;
        if (judge && w.state.compare_exchange_strong(expected, kBusy)) {
            for (size_t i = 0; i < polled.size(); ++i) {
                if (fds[i].revents) polled[i].source->OnReady(fds[i].revents, polled[i].stamp);
            }
            Evaluate(w);
        } else if (waitAll) {
            Evaluate(w);
        }
        fds.clear();
        polled.clear();
        sources.clear();
        if (ms == 0 && w.state.load() != kDone) {
            // The one look a zero time-out allows has been taken.
            int expected = kWaiting;
            if (!w.state.compare_exchange_strong(expected, kGone)) break;
            Unregister(w);
            return WAIT_TIMEOUT;
        }
    }
    Unregister(w);
    return w.result;
}

// ---------------------------------------------------------------------------

Event::Event(bool manualReset, bool initialState) : Waitable(kKind), m_manual(manualReset), m_signalled(initialState) {}

Event::~Event() {
    if (m_fd >= 0) close(m_fd);
}

void Event::SetLocked() {
    if (m_signalled) return;
    m_signalled = true;
    if (m_fd >= 0) {
        uint64_t one = 1;
        (void)!write(m_fd, &one, sizeof one);
    }
}

void Event::ResetLocked() {
    if (!m_signalled) return;
    m_signalled = false;
    if (m_fd >= 0) DrainFd(m_fd);
}

bool Event::IsSignalledFor(DWORD) const { return m_signalled; }

bool Event::Acquire(DWORD) {
    if (!m_manual) ResetLocked();
    return false;
}

void Event::Set() {
    std::lock_guard lock(ObjectLock());
    if (m_signalled) return;
    SetLocked();
    Dispatcher::Signalled(this);
}

void Event::Reset() {
    std::lock_guard lock(ObjectLock());
    ResetLocked();
}

void Event::Pulse() {
    std::lock_guard lock(ObjectLock());
    SetLocked();
    Dispatcher::Signalled(this, true);
    ResetLocked();
}

bool Event::IsSet() const {
    std::lock_guard lock(ObjectLock());
    return m_signalled;
}

int Event::PollFd() {
    std::lock_guard lock(ObjectLock());
    if (m_fd < 0) m_fd = eventfd(m_signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_fd;
}

void Event::AddSource(std::shared_ptr<EventSource> source) {
    std::lock_guard lock(ObjectLock());
    m_sources.push_back(std::move(source));
    Dispatcher::Kick(this);
}

void Event::RemoveSource(const EventSource* source) {
    std::shared_ptr<EventSource> removed;  // destroyed after the lock
    std::lock_guard lock(ObjectLock());
    auto it = std::find_if(m_sources.begin(), m_sources.end(), [&](const auto& s) { return s.get() == source; });
    if (it == m_sources.end()) return;
    removed = std::move(*it);
    m_sources.erase(it);
    Dispatcher::Kick(this);
}

void Event::RefreshSources() {
    std::lock_guard lock(ObjectLock());
    Dispatcher::Kick(this);
}

// ---------------------------------------------------------------------------

void Mutex::Owned() {
    AddRef();
    OwnedList& owned = OwnedMutexes();
    std::lock_guard lock(owned.lock);
    owned.mutexes.emplace_back(this, owner);
}

Ref<Mutex> Mutex::Disowned() {
    OwnedList& owned = OwnedMutexes();
    std::lock_guard lock(owned.lock);
    owned.mutexes.erase(std::find_if(owned.mutexes.begin(), owned.mutexes.end(),
                                     [this](const auto& entry) { return entry.first == this; }));
    return Ref<Mutex>::Adopt(this);
}

bool Mutex::Acquire(DWORD threadId) {
    if (owner == 0) {
        owner = threadId;
        recursion = 1;
        Owned();
    } else {
        ++recursion;
    }
    return std::exchange(abandoned, false);
}

void Mutex::AbandonAll(DWORD threadId) {
    // The owned list's references, released after the object locks.
    std::vector<Ref<Mutex>> mine;
    {
        OwnedList& owned = OwnedMutexes();
        std::lock_guard lock(owned.lock);
        auto first = std::stable_partition(owned.mutexes.begin(), owned.mutexes.end(),
                                           [&](const auto& entry) { return entry.second != threadId; });
        for (auto it = first; it != owned.mutexes.end(); ++it) mine.push_back(Ref<Mutex>::Adopt(it->first));
        owned.mutexes.erase(first, owned.mutexes.end());
    }
    // Out of the list, these mutexes are still owned by the ending thread,
    // which releases nothing any more, so no other thread changes them
    // before they are freed here.
    for (const auto& m : mine) {
        std::lock_guard lock(m->ObjectLock());
        m->owner = 0;
        m->recursion = 0;
        m->abandoned = true;
        Dispatcher::Signalled(m.get());
    }
}

namespace {

// Publishes a new object under its name (if any) and returns a handle to it
// or to the existing object of that name. Sets the last error to 0 or
// ERROR_ALREADY_EXISTS on success, as Windows does for named objects.
HANDLE PublishAndOpen(const std::string& name, Object* fresh, bool* existed) {
    Ref<Object> obj = Ref<Object>::Share(fresh);
    *existed = false;
    if (!name.empty()) {
        obj = Names::FindOrPublish(name, fresh->Kind(), fresh, existed);
        if (!obj) return nullptr;
    }
    HANDLE h = InsertHandle(obj.get());
    if (h) SetLastError(*existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE NewEvent(BOOL manual, BOOL initial, bool nameOk, const std::string& name) {
    if (!nameOk) return nullptr;
    auto event = MakeRef<Event>(manual != FALSE, initial != FALSE);
    bool existed;
    return PublishAndOpen(name, event.get(), &existed);
}

HANDLE NewSemaphore(LONG initial, LONG maximum, bool nameOk, const std::string& name) {
    if (!nameOk) return nullptr;
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto sem = MakeRef<Semaphore>(initial, maximum);
    bool existed;
    return PublishAndOpen(name, sem.get(), &existed);
}

HANDLE NewMutex(BOOL initialOwner, bool nameOk, const std::string& name) {
    if (!nameOk) return nullptr;
    auto mutex = MakeRef<Mutex>(initialOwner ? CurrentThreadId() : 0);
    bool existed;
    HANDLE h = PublishAndOpen(name, mutex.get(), &existed);
    // A fresh mutex is owned from the moment it is visible; Windows ignores
    // the initial ownership when the name already existed.
    if (h && initialOwner && !existed) {
        std::lock_guard lock(mutex->ObjectLock());
        mutex->Owned();
    }
    return h;
}

bool IsWaitable(ObjectKind kind) {
    return kind == ObjectKind::Event || kind == ObjectKind::Semaphore || kind == ObjectKind::Mutex ||
           kind == ObjectKind::Thread;
}

}  // namespace

}  // namespace vorn::kernel

using namespace vorn::kernel;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return NewEvent(bManualReset, bInitialState, ok, name);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return NewEvent(bManualReset, bInitialState, ok, name);
}

BOOL SetEvent(HANDLE hEvent) {
    Ref<Event> event = LookupHandleAs<Event>(hEvent);
    if (!event) return FALSE;
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    Ref<Event> event = LookupHandleAs<Event>(hEvent);
    if (!event) return FALSE;
    event->Reset();
    return TRUE;
}

BOOL PulseEvent(HANDLE hEvent) {
    Ref<Event> event = LookupHandleAs<Event>(hEvent);
    if (!event) return FALSE;
    event->Pulse();
    return TRUE;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return NewSemaphore(lInitialCount, lMaximumCount, ok, name);
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return NewSemaphore(lInitialCount, lMaximumCount, ok, name);
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    Ref<Semaphore> sem = LookupHandleAs<Semaphore>(hSemaphore);
    if (!sem) return FALSE;
    std::lock_guard lock(sem->ObjectLock());
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lReleaseCount > sem->maximum - sem->count) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (lpPreviousCount) *lpPreviousCount = sem->count;
    sem->count += lReleaseCount;
    Dispatcher::Signalled(sem.get());
    return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return NewMutex(bInitialOwner, ok, name);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return NewMutex(bInitialOwner, ok, name);
}

BOOL ReleaseMutex(HANDLE hMutex) {
    Ref<Mutex> mutex = LookupHandleAs<Mutex>(hMutex);
    if (!mutex) return FALSE;
    Ref<Mutex> ownership;  // the owned list's reference, dropped after the lock
    std::lock_guard lock(mutex->ObjectLock());
    if (mutex->owner == 0 || mutex->owner != CurrentThreadId()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--mutex->recursion == 0) {
        mutex->owner = 0;
        ownership = mutex->Disowned();
        Dispatcher::Signalled(mutex.get());
    }
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<Ref<Object>, MAXIMUM_WAIT_OBJECTS> refs;
    std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> objects;
    for (DWORD i = 0; i < nCount; ++i) {
        refs[i] = LookupHandle(lpHandles[i]);
        if (!refs[i]) return WAIT_FAILED;
        if (!IsWaitable(refs[i]->Kind())) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects[i] = static_cast<Waitable*>(refs[i].get());
        if (bWaitAll && std::find(objects.begin(), objects.begin() + i, objects[i]) != objects.begin() + i) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
    return Dispatcher::Wait(objects.data(), nCount, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}
