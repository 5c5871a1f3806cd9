// Kernel objects of the platform library, for the other pieces built into it
// (Winsock makes its WSA events pollable through Event and EventSource).
//
// Model: every kernel object is a reference-counted Object. A HANDLE is an
// index into a process-wide handle table plus a generation number, so a stale
// or forged handle is rejected with ERROR_INVALID_HANDLE instead of touching
// freed memory, and a recycled slot never answers for an old handle. Each open
// handle holds one reference; every call that works on an object holds one
// more for its duration, so closing a handle while another thread waits on it
// or reads from it is safe (the object lives until the last user lets go).
//
// Waits: each waitable object has a small lock of its own guarding its
// signal state, its list of registered waits and (events) its sources. A
// wait checks its objects and registers on them with all of their locks held
// (taken in address order), and whoever changes a state hands the object to
// registered waiters under that object's lock alone, so signalling one object
// never contends with waits on others, no wake-up is lost and a wait consumes
// exactly the object that satisfied it (see wait.cpp).
//
// Lock order (outermost first; no other nesting exists):
//   timer-queue lock -> handle-table lock -> object locks (by address)
//   -> owned-mutex list lock -> names lock
// The prefix lock and the file-mapping views lock are leaves taken alone.
// Object destructors take only the names lock, so a reference may be dropped
// anywhere except under the names lock or the lock of the object itself.
// EventSource methods are always called with no kernel lock held; a source
// may call Event::Set/Reset/AddSource/RemoveSource/RefreshSources while
// holding its own lock, which thereby comes before all kernel locks.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel.h"

namespace vorn::kernel {

enum class ObjectKind { Thread, Event, Semaphore, Mutex, File, FileMapping, TimerQueue, Timer };

class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectKind Kind() const { return m_kind; }
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // Takes a reference unless the object is already being destroyed; for
    // tables that point at objects without owning them.
    bool TryAddRef();

    // The in-process name (events, semaphores, mutexes, file mappings), empty
    // for unnamed objects. Set once before the object is published.
    const std::string& Name() const { return m_name; }

protected:
    explicit Object(ObjectKind kind) : m_kind(kind) {}
    virtual ~Object();

private:
    friend class Names;
    std::atomic<long> m_refs{1};
    const ObjectKind m_kind;
    std::string m_name;
};

// An owning pointer to an object (one reference).
template <class T>
class Ref {
public:
    Ref() = default;
    // Adopts a reference the caller already holds.
    static Ref Adopt(T* p) {
        Ref r;
        r.m_p = p;
        return r;
    }
    // Takes a new reference.
    static Ref Share(T* p) {
        if (p) p->AddRef();
        return Adopt(p);
    }
    Ref(const Ref& o) : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    Ref(Ref&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <class U>
    Ref(Ref<U>&& o) noexcept : m_p(o.Detach()) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~Ref() {
        if (m_p) m_p->Release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T* Detach() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
    return Ref<T>::Adopt(new T(std::forward<Args>(args)...));
}

// Puts the object behind a new handle (one more reference). Returns NULL with
// ERROR_NOT_ENOUGH_MEMORY when the table is full.
HANDLE InsertHandle(Object* obj);
// The object behind a handle, with a reference; the calling thread's pseudo
// handle (GetCurrentThread()) resolves to that thread. Sets
// ERROR_INVALID_HANDLE and returns null for anything else.
Ref<Object> LookupHandle(HANDLE h);
// As LookupHandle, and also null (ERROR_INVALID_HANDLE) when the object is
// not of type T.
template <class T>
Ref<T> LookupHandleAs(HANDLE h) {
    Ref<Object> obj = LookupHandle(h);
    if (!obj) return {};
    if (obj->Kind() != T::kKind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    return Ref<T>::Adopt(static_cast<T*>(obj.Detach()));
}

struct WaitEntry;

// An object that WaitForSingleObject/WaitForMultipleObjects accept.
class Waitable : public Object {
public:
    // The object's own lock (see the model above).
    std::mutex& ObjectLock() const { return m_lock; }

protected:
    using Object::Object;

private:
    friend class Dispatcher;
    // Both called with the object's lock held. Signalled "for" a thread,
    // because a mutex is signalled for the thread that owns it.
    virtual bool IsSignalledFor(DWORD threadId) const = 0;
    // Consumes the signal on behalf of the thread (auto-reset, count, owner);
    // returns true when that acquired an abandoned mutex.
    virtual bool Acquire(DWORD threadId) = 0;

    // Guards the signal state of the derived object, the wait list below and
    // an event's descriptor and sources. Object locks nest only in address
    // order (a wait on several objects); see the lock order above.
    mutable std::mutex m_lock;
    WaitEntry* m_waitHead = nullptr;  // FIFO of registered waits; m_lock
    WaitEntry* m_waitTail = nullptr;
};

// Something a wait on an event polls besides the event itself (Winsock: a
// socket selected onto the event with WSAEventSelect). While a thread waits on
// an event that has sources, it polls their descriptors instead of sleeping on
// a condition variable and hands readiness to OnReady on its own thread, which
// may set the event and so end the wait: no background thread is involved.
// Sources are shared: a waiter may still call a source shortly after it was
// removed, so OnReady must check that its owner is still interested.
// What a source finds already holding takes part in choosing the lowest
// signalled index: a wait that finds one of its objects signalled polls the
// sources first, without waiting; one that finds none judges itself after its
// first poll, which then returns at once for a source that is ready.
class EventSource {
public:
    virtual ~EventSource() = default;
    // What to poll for now; false when nothing is of interest at the moment
    // (for example FD_READ already recorded and not yet re-enabled, so that a
    // readable socket does not spin the waiter). *stamp is handed back to
    // OnReady with the result of this poll, so that the source can tell
    // whether anything changed in between (several threads may poll one
    // source at once, each with its own stamp).
    virtual bool Interest(pollfd& pfd, uint64_t* stamp) = 0;
    // The descriptor from Interest became ready with these revents.
    virtual void OnReady(short revents, uint64_t stamp) = 0;
};

class Event final : public Waitable {
public:
    static constexpr ObjectKind kKind = ObjectKind::Event;
    Event(bool manualReset, bool initialState);
    ~Event() override;

    void Set();
    void Reset();
    // Releases the waiters that can be released now, then resets.
    void Pulse();
    // A snapshot; the state may change right after.
    bool IsSet() const;
    bool ManualReset() const { return m_manual; }

    // An eventfd that is readable exactly while the event is signalled, made
    // on first use (-1 when it cannot be made). Poll it for POLLIN only:
    // reading or writing it would break the correspondence. Valid while the
    // caller holds a reference to the event.
    int PollFd();

    void AddSource(std::shared_ptr<EventSource> source);
    void RemoveSource(const EventSource* source);
    // Tells current waiters to ask the sources' Interest again (call after
    // a source's interest changed, e.g. an FD_ event was re-enabled).
    void RefreshSources();

private:
    bool IsSignalledFor(DWORD threadId) const override;
    bool Acquire(DWORD threadId) override;
    void SetLocked();
    void ResetLocked();
    friend class Dispatcher;

    const bool m_manual;
    bool m_signalled;                                     // m_lock
    int m_fd = -1;                                        // m_lock
    std::vector<std::shared_ptr<EventSource>> m_sources;  // m_lock
};

}  // namespace vorn::kernel
