// Declarations shared by the kernel piece's own sources (not by other pieces;
// those use kobject.h).
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/kobject.h"

namespace vorn::kernel {

// A table of handles. Values are (generation << 32) | ((slot + 1) << 2) | tag:
// never NULL, never a pseudo handle, distinct between tables (kernel handles
// have tag 0, timer handles tag 2), and a slot's generation changes every
// time it is freed, so an old handle does not name the slot's next object.
// Freed slots are reused oldest first.
class HandleTable {
public:
    explicit HandleTable(uintptr_t tag) : m_tag(tag) {}
    HANDLE Insert(Object* obj);
    Ref<Object> Lookup(HANDLE h) const;
    Ref<Object> Remove(HANDLE h);
    DWORD Count() const;

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Slot {
        Object* obj;
        uint32_t gen;
        uint32_t nextFree;
    };
    bool Decode(HANDLE h, uint32_t* index) const;
    HANDLE Encode(uint32_t index, uint32_t gen) const;

    // Guards the slots, the free list and the count; after the timer-queue
    // lock, before the object locks. No reference is dropped under it.
    // Shared for lookups, which every call on a handle makes, so that
    // threads working on different objects do not queue on it.
    mutable std::shared_mutex m_lock;
    std::vector<Slot> m_slots;
    uint32_t m_freeHead = kNone;
    uint32_t m_freeTail = kNone;
    DWORD m_count = 0;
    const uintptr_t m_tag;
};

HandleTable& KernelHandles();
HandleTable& TimerHandles();

// The in-process namespace of named objects.
class Names {
public:
    // Returns the live object called `name`, with a reference and *existed
    // set; otherwise publishes `fresh` under the name (when given) and
    // returns it with a new reference. Null with the last error set when the
    // name belongs to an object of another kind (ERROR_INVALID_HANDLE) or is
    // unknown and there is nothing to publish (ERROR_FILE_NOT_FOUND).
    static Ref<Object> FindOrPublish(const std::string& name, ObjectKind kind, Object* fresh, bool* existed);
    static void Remove(Object* obj);
};

// Checks an object name: NULL or empty means unnamed (true, *out empty).
// False with the last error set for names Windows rejects.
bool ObjectName(LPCSTR name, std::string* out);
bool ObjectName(LPCWSTR name, std::string* out);

struct Waiter;

// The machinery behind WaitForSingleObject/WaitForMultipleObjects (the model
// is described in kobject.h and wait.cpp).
class Dispatcher {
public:
    // With the object's lock held, after `obj` may have become signalled:
    // hands it to registered waits, oldest first, while it stays signalled
    // for them, and wakes the wait-all waits that it may complete. A
    // momentary signal (PulseEvent) is gone once this returns, so it is
    // handed to waits in their first look too (see wait.cpp).
    static void Signalled(Waitable* obj, bool momentary = false);
    // With the object's lock held: wakes the waits on `obj` without
    // satisfying them so that they look at the event sources again.
    static void Kick(Waitable* obj);
    static DWORD Wait(Waitable* const* objects, DWORD count, bool waitAll, DWORD ms);

private:
    static bool TrySatisfy(Waiter& w);
    static void Register(Waiter& w);
    static void Unregister(Waiter& w);
    static void Evaluate(Waiter& w);
    static void CollectSources(const Waiter& w, std::vector<std::shared_ptr<EventSource>>* out);
    // Whether an object of a wait has event sources (a selected socket);
    // with the object's lock held.
    static bool HasSources(Waitable* o);
};

class Thread final : public Waitable {
public:
    static constexpr ObjectKind kKind = ObjectKind::Thread;
    Thread(DWORD id, LPTHREAD_START_ROUTINE start, LPVOID param, bool suspended)
        : Waitable(kKind), id(id), start(start), param(param), suspendCount(suspended ? 1 : 0) {}

    const DWORD id;
    const LPTHREAD_START_ROUTINE start;  // null for threads not made by CreateThread
    const LPVOID param;
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
    // All below: the object lock.
    DWORD suspendCount;
    std::condition_variable resumed;
    bool exited = false;
    DWORD exitCode = STILL_ACTIVE;

private:
    bool IsSignalledFor(DWORD) const override { return exited; }
    bool Acquire(DWORD) override { return false; }
};

class Semaphore final : public Waitable {
public:
    static constexpr ObjectKind kKind = ObjectKind::Semaphore;
    Semaphore(LONG initial, LONG maximum) : Waitable(kKind), count(initial), maximum(maximum) {}
    LONG count;  // the object lock
    const LONG maximum;

private:
    bool IsSignalledFor(DWORD) const override { return count > 0; }
    bool Acquire(DWORD) override {
        --count;
        return false;
    }
};

class Mutex final : public Waitable {
public:
    static constexpr ObjectKind kKind = ObjectKind::Mutex;
    explicit Mutex(DWORD initialOwner) : Waitable(kKind), owner(initialOwner), recursion(initialOwner ? 1 : 0) {}
    // All below: the object lock. An owned mutex is in the owned list and
    // holds a reference on itself until released or abandoned.
    DWORD owner;
    LONG recursion;
    bool abandoned = false;

    // With the object lock held: enters the mutex in the owned list.
    void Owned();
    // With the object lock held: takes the mutex out of the owned list and
    // returns the list's reference, for release after the lock.
    Ref<Mutex> Disowned();
    // With no kernel lock held: frees every mutex `threadId` owns, marks
    // them abandoned and wakes their waiters.
    static void AbandonAll(DWORD threadId);

private:
    bool IsSignalledFor(DWORD threadId) const override { return owner == 0 || owner == threadId; }
    bool Acquire(DWORD threadId) override;
};

// The calling thread's record (made on first use for threads we did not
// create): its identifier and, lazily, its thread object and wake-up fd.
DWORD CurrentThreadId();
Ref<Thread> CurrentThreadObject();
// An eventfd that wakes this thread out of a poll-mode wait; -1 if none.
int CurrentThreadWakeFd();

// What closing a timer queue's handle does: deletes the queue without
// waiting for a running callback.
void DeleteTimerQueueObject(Object* queue);

// errno -> Win32 error; never 0.
DWORD ErrorFromErrno(int err);
void SetLastErrorFromErrno();

// UTF-16 -> UTF-8 for NUL-terminated wide arguments (paths, names).
std::string NarrowArg(LPCWSTR text);

}  // namespace vorn::kernel
