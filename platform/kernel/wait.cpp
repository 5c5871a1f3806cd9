// The dispatcher (waits), events, semaphores and mutexes.
//
// A wait first checks its objects under the dispatcher lock and, if none
// satisfies it, registers a WaitEntry on each of them in the same critical
// section. From then on whoever makes one of the objects signalled satisfies
// the waiter directly (Dispatcher::Signalled): it consumes the object for the
// waiter, unregisters it and wakes it. Hence the invariant: a registered,
// non-busy waiter has no object that could satisfy it, so an any-of wait
// satisfied by object i gets the lowest signalled index, and only that object
// is consumed.
//
// A waiter sleeps on its own condition variable, or, when one of its events
// has sources, in poll() on the sources' descriptors plus the thread's wake-up
// eventfd. Ready sources are handed to OnReady with the waiter marked busy, so
// that events set by several sources at once are judged together, lowest
// index first, when the waiter checks itself afterwards.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <optional>

#include "platform/kernel/kinternal.h"

namespace vorn::kernel {

struct WaitEntry {
    Waiter* waiter;
    Waitable* object;
    DWORD index;
    WaitEntry* prev;
    WaitEntry* next;
};

// All fields but the constant ones: dispatcher lock.
struct Waiter {
    DWORD threadId = 0;
    bool waitAll = false;
    DWORD count = 0;
    Waitable* const* objects = nullptr;
    std::array<WaitEntry, MAXIMUM_WAIT_OBJECTS> entries;
    bool registered = false;
    bool done = false;    // satisfied; result is valid
    bool busy = false;    // running source callbacks: others leave it alone
    bool kicked = false;  // sources changed: collect them again
    bool polling = false;
    int wakeFd = -1;
    DWORD result = WAIT_FAILED;
    std::condition_variable cv;
};

namespace {

using Clock = std::chrono::steady_clock;

void WakeWaiter(Waiter& w) {
    if (w.polling && w.wakeFd >= 0) {
        uint64_t one = 1;
        (void)!write(w.wakeFd, &one, sizeof one);
    } else {
        w.cv.notify_one();
    }
}

void DrainFd(int fd) {
    uint64_t value;
    (void)!read(fd, &value, sizeof value);
}

// Hands the sources that are ready now to OnReady, without waiting. Called
// without the dispatcher lock.
void PollSourcesNow(const std::vector<std::shared_ptr<EventSource>>& sources) {
    std::vector<pollfd> fds;
    std::vector<EventSource*> polled;
    for (const auto& source : sources) {
        pollfd pfd{-1, 0, 0};
        if (source->Interest(pfd) && pfd.fd >= 0) {
            pfd.revents = 0;
            fds.push_back(pfd);
            polled.push_back(source.get());
        }
    }
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return;
    for (size_t i = 0; i < polled.size(); ++i) {
        if (fds[i].revents) polled[i]->OnReady(fds[i].revents);
    }
}

// Mutexes that have an owner, each holding a reference on itself; dispatcher
// lock.
std::vector<Mutex*>& OwnedMutexes() {
    static auto* owned = new std::vector<Mutex*>;
    return *owned;
}

}  // namespace

std::mutex& Dispatcher::Lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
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

void Dispatcher::Unregister(Waiter& w) {
    if (!w.registered) return;
    for (DWORD i = 0; i < w.count; ++i) {
        WaitEntry* e = &w.entries[i];
        Waitable* o = e->object;
        (e->prev ? e->prev->next : o->m_waitHead) = e->next;
        (e->next ? e->next->prev : o->m_waitTail) = e->prev;
    }
    w.registered = false;
}

void Dispatcher::Finish(Waiter& w) {
    Unregister(w);
    w.done = true;
    WakeWaiter(w);
}

void Dispatcher::Signalled(Waitable* obj) {
    for (;;) {
        WaitEntry* e = obj->m_waitHead;
        for (; e; e = e->next) {
            Waiter& w = *e->waiter;
            if (w.busy || !obj->IsSignalledFor(w.threadId)) continue;
            if (w.waitAll) {
                if (TrySatisfy(w)) break;
                continue;
            }
            // Entries of one waiter were appended in index order, so the
            // first one met is its lowest index for this object.
            w.result = (obj->Acquire(w.threadId) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + e->index;
            break;
        }
        if (!e) return;
        Finish(*e->waiter);
    }
}

void Dispatcher::Kick(Waitable* obj) {
    for (WaitEntry* e = obj->m_waitHead; e; e = e->next) {
        if (e->waiter->kicked) continue;
        e->waiter->kicked = true;
        WakeWaiter(*e->waiter);
    }
}

void Dispatcher::CollectSources(const Waiter& w, std::vector<std::shared_ptr<EventSource>>* out) {
    for (DWORD i = 0; i < w.count; ++i) {
        Waitable* o = w.objects[i];
        if (o->Kind() != ObjectKind::Event || std::find(w.objects, w.objects + i, o) != w.objects + i) continue;
        const auto& sources = static_cast<Event*>(o)->m_sources;
        out->insert(out->end(), sources.begin(), sources.end());
    }
}

DWORD Dispatcher::Wait(Waitable* const* objects, DWORD count, bool waitAll, DWORD ms) {
    Waiter w;
    w.threadId = CurrentThreadId();
    w.waitAll = waitAll;
    w.count = count;
    w.objects = objects;
    std::optional<Clock::time_point> deadline;
    if (ms != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(ms);

    // Declared before the lock: references to sources are only ever dropped
    // without it, since a source's destructor may take the source's own lock.
    std::vector<std::shared_ptr<EventSource>> sources;
    std::vector<pollfd> fds;
    std::vector<EventSource*> polled;
    std::unique_lock lock(Lock());
    CollectSources(w, &sources);
    if (!sources.empty()) {
        // Sources record what has happened only when they are polled. Poll
        // them once before judging the objects, so that a condition that
        // already holds (data waiting on a selected socket) counts as the
        // signal it would be on Windows, and the lowest signalled index wins
        // over it too.
        lock.unlock();
        PollSourcesNow(sources);
        sources.clear();
        lock.lock();
    }
    if (TrySatisfy(w)) return w.result;
    CollectSources(w, &sources);
    if (ms == 0 && sources.empty()) return WAIT_TIMEOUT;
    Register(w);

    for (;;) {
        if (sources.empty()) {
            w.polling = false;
            if (deadline) {
                w.cv.wait_until(lock, *deadline);
            } else {
                w.cv.wait(lock);
            }
        } else {
            if (!w.polling) {
                w.polling = true;
                if (w.wakeFd < 0) w.wakeFd = CurrentThreadWakeFd();
                // A count left by an earlier wait is not drained here: it
                // only ends the first poll early, and that poll drains it;
                // a read on every wait would cost more than the rare
                // extra round.
            }
            lock.unlock();
            for (const auto& source : sources) {
                pollfd pfd{-1, 0, 0};
                if (source->Interest(pfd) && pfd.fd >= 0) {
                    pfd.revents = 0;
                    fds.push_back(pfd);
                    polled.push_back(source.get());
                }
            }
            if (w.wakeFd >= 0) fds.push_back(pollfd{w.wakeFd, POLLIN, 0});
            int timeout = -1;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
            }
            // Without a wake-up descriptor, poll in short slices instead.
            if (w.wakeFd < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
            bool ready = false;
            if (poll(fds.data(), fds.size(), timeout) > 0) {
                if (w.wakeFd >= 0 && fds.back().revents) DrainFd(w.wakeFd);
                for (size_t i = 0; i < polled.size(); ++i) ready |= fds[i].revents != 0;
            }
            if (ready) {
                lock.lock();
                bool run = w.busy = !w.done;
                lock.unlock();
                for (size_t i = 0; run && i < polled.size(); ++i) {
                    if (fds[i].revents) polled[i]->OnReady(fds[i].revents);
                }
            }
            fds.clear();
            polled.clear();
            sources.clear();
            lock.lock();
            if (w.busy) {
                w.busy = false;
                if (TrySatisfy(w)) {
                    Unregister(w);
                    w.done = true;
                }
            }
        }
        if (w.done) return w.result;
        if (deadline && Clock::now() >= *deadline) {
            Unregister(w);
            return WAIT_TIMEOUT;
        }
        w.kicked = false;
        CollectSources(w, &sources);
    }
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
    std::lock_guard lock(Dispatcher::Lock());
    if (m_signalled) return;
    SetLocked();
    Dispatcher::Signalled(this);
}

void Event::Reset() {
    std::lock_guard lock(Dispatcher::Lock());
    ResetLocked();
}

void Event::Pulse() {
    std::lock_guard lock(Dispatcher::Lock());
    SetLocked();
    Dispatcher::Signalled(this);
    ResetLocked();
}

bool Event::IsSet() const {
    std::lock_guard lock(Dispatcher::Lock());
    return m_signalled;
}

int Event::PollFd() {
    std::lock_guard lock(Dispatcher::Lock());
    if (m_fd < 0) m_fd = eventfd(m_signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_fd;
}

void Event::AddSource(std::shared_ptr<EventSource> source) {
    std::lock_guard lock(Dispatcher::Lock());
    m_sources.push_back(std::move(source));
    Dispatcher::Kick(this);
}

void Event::RemoveSource(const EventSource* source) {
    std::shared_ptr<EventSource> removed;  // destroyed after the lock
    std::lock_guard lock(Dispatcher::Lock());
    auto it = std::find_if(m_sources.begin(), m_sources.end(), [&](const auto& s) { return s.get() == source; });
    if (it == m_sources.end()) return;
    removed = std::move(*it);
    m_sources.erase(it);
    Dispatcher::Kick(this);
}

void Event::RefreshSources() {
    std::lock_guard lock(Dispatcher::Lock());
    Dispatcher::Kick(this);
}

// ---------------------------------------------------------------------------

void Mutex::Owned() {
    AddRef();
    OwnedMutexes().push_back(this);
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

void Mutex::AbandonAll(DWORD threadId, std::vector<Ref<Mutex>>* drop) {
    auto& owned = OwnedMutexes();
    size_t first = drop->size();
    auto mine = std::stable_partition(owned.begin(), owned.end(), [&](Mutex* m) { return m->owner != threadId; });
    for (auto it = mine; it != owned.end(); ++it) drop->push_back(Ref<Mutex>::Adopt(*it));
    owned.erase(mine, owned.end());
    for (size_t i = first; i < drop->size(); ++i) {
        Mutex* m = (*drop)[i].get();
        m->owner = 0;
        m->recursion = 0;
        m->abandoned = true;
        Dispatcher::Signalled(m);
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
        std::lock_guard lock(Dispatcher::Lock());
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
    std::lock_guard lock(Dispatcher::Lock());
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
    std::lock_guard lock(Dispatcher::Lock());
    if (mutex->owner == 0 || mutex->owner != CurrentThreadId()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--mutex->recursion == 0) {
        mutex->owner = 0;
        auto& owned = OwnedMutexes();
        owned.erase(std::find(owned.begin(), owned.end(), mutex.get()));
        ownership = Ref<Mutex>::Adopt(mutex.get());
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
