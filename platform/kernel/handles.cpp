// Objects, handle tables, the namespace of named objects and the last error.
#include <cerrno>
#include <unordered_map>

#include "platform/kernel/kinternal.h"

namespace vorn::kernel {

namespace {

thread_local DWORD t_lastError = 0;

// Live handles are capped so that a handle leak ends in a clear error rather
// than in unbounded memory.
constexpr uint32_t kMaxSlots = 1u << 20;

constexpr uintptr_t kPseudoCurrentThread = static_cast<uintptr_t>(-2);

}  // namespace

bool Object::TryAddRef() {
    long n = m_refs.load(std::memory_order_relaxed);
    while (n != 0) {
        if (m_refs.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

Object::~Object() {
    if (!m_name.empty()) Names::Remove(this);
}

HANDLE HandleTable::Encode(uint32_t index, uint32_t gen) const {
    return reinterpret_cast<HANDLE>((static_cast<uintptr_t>(gen) << 32) | (static_cast<uintptr_t>(index + 1) << 2) |
                                    m_tag);
}

bool HandleTable::Decode(HANDLE h, uint32_t* index) const {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if ((v & 3) != m_tag) return false;
    uintptr_t slot = (v & 0xFFFFFFFFu) >> 2;
    if (slot == 0 || slot > m_slots.size()) return false;
    const Slot& s = m_slots[slot - 1];
    if (!s.obj || Encode(static_cast<uint32_t>(slot - 1), s.gen) != h) return false;
    *index = static_cast<uint32_t>(slot - 1);
    return true;
}

HANDLE HandleTable::Insert(Object* obj) {
    std::lock_guard lock(m_lock);
    uint32_t index;
    if (m_freeHead != kNone) {
        index = m_freeHead;
        m_freeHead = m_slots[index].nextFree;
        if (m_freeHead == kNone) m_freeTail = kNone;
    } else if (m_slots.size() < kMaxSlots) {
        index = static_cast<uint32_t>(m_slots.size());
        m_slots.push_back(Slot{nullptr, 1, kNone});
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    obj->AddRef();
    m_slots[index].obj = obj;
    ++m_count;
    return Encode(index, m_slots[index].gen);
}

Ref<Object> HandleTable::Lookup(HANDLE h) const {
    std::shared_lock lock(m_lock);
    uint32_t index;
    if (!Decode(h, &index)) return {};
    return Ref<Object>::Share(m_slots[index].obj);
}

Ref<Object> HandleTable::Remove(HANDLE h) {
    std::lock_guard lock(m_lock);
    uint32_t index;
    if (!Decode(h, &index)) return {};
    Slot& s = m_slots[index];
    Ref<Object> obj = Ref<Object>::Adopt(s.obj);
    s.obj = nullptr;
    if (++s.gen == 0) s.gen = 1;
    s.nextFree = kNone;
    if (m_freeTail == kNone) {
        m_freeHead = index;
    } else {
        m_slots[m_freeTail].nextFree = index;
    }
    m_freeTail = index;
    --m_count;
    return obj;
}

DWORD HandleTable::Count() const {
    std::shared_lock lock(m_lock);
    return m_count;
}

HandleTable& KernelHandles() {
    // Never destroyed: detached threads may still close handles while the
    // process runs its exit handlers.
    static HandleTable* table = new HandleTable(0);
    return *table;
}

HandleTable& TimerHandles() {
    static HandleTable* table = new HandleTable(2);
    return *table;
}

HANDLE InsertHandle(Object* obj) { return KernelHandles().Insert(obj); }

Ref<Object> LookupHandle(HANDLE h) {
    if (reinterpret_cast<uintptr_t>(h) == kPseudoCurrentThread) return CurrentThreadObject();
    Ref<Object> obj = KernelHandles().Lookup(h);
    if (!obj) SetLastError(ERROR_INVALID_HANDLE);
    return obj;
}

namespace {

// Guards the name map; innermost of all kernel locks (object destructors take
// it, so no reference may be dropped while it is held).
std::mutex& NamesLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Name -> object, not owning: an object removes its entry when destroyed.
std::unordered_map<std::string, Object*>& NameMap() {
    static auto* map = new std::unordered_map<std::string, Object*>;
    return *map;
}

}  // namespace

Ref<Object> Names::FindOrPublish(const std::string& name, ObjectKind kind, Object* fresh, bool* existed) {
    Ref<Object> clash;  // released after the lock: it may be the last reference
    std::lock_guard lock(NamesLock());
    auto& map = NameMap();
    auto it = map.find(name);
    // An entry whose count already reached zero belongs to an object being
    // destroyed; its destructor is waiting for this lock to erase it, and the
    // name is free to take over.
    if (it != map.end() && it->second->TryAddRef()) {
        if (it->second->Kind() != kind) {
            clash = Ref<Object>::Adopt(it->second);
            SetLastError(ERROR_INVALID_HANDLE);
            return {};
        }
        *existed = true;
        return Ref<Object>::Adopt(it->second);
    }
    *existed = false;
    if (!fresh) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return {};
    }
    fresh->m_name = name;
    map[name] = fresh;
    return Ref<Object>::Share(fresh);
}

void Names::Remove(Object* obj) {
    std::lock_guard lock(NamesLock());
    auto& map = NameMap();
    auto it = map.find(obj->m_name);
    if (it != map.end() && it->second == obj) map.erase(it);
}

bool ObjectName(LPCSTR name, std::string* out) {
    out->clear();
    if (!name || !*name) return true;
    std::string_view text(name);
    if (text.size() > 260) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // One process has one session, whose namespace unprefixed names already
    // use; "Global\" names stay apart. Windows allows a backslash only after
    // the namespace prefix.
    std::string_view rest = text;
    if (text.substr(0, 6) == "Local\\") {
        text.remove_prefix(6);
        rest = text;
    } else if (text.substr(0, 7) == "Global\\") {
        rest.remove_prefix(7);
    }
    if (rest.find('\\') != std::string_view::npos) {
        SetLastError(ERROR_BAD_PATHNAME);
        return false;
    }
    out->assign(text);
    return true;
}

bool ObjectName(LPCWSTR name, std::string* out) {
    if (!name || !*name) {
        out->clear();
        return true;
    }
    std::string narrow = NarrowArg(name);
    return ObjectName(narrow.c_str(), out);
}

DWORD ErrorFromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case EXDEV:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
        case EAGAIN:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
        case ESPIPE:
            return ERROR_INVALID_PARAMETER;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EBUSY:
            return ERROR_BUSY;
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case EOVERFLOW:
            return ERROR_ARITHMETIC_OVERFLOW;
        case EFAULT:
            return ERROR_NOACCESS;
        default:
            return ERROR_GEN_FAILURE;
    }
}

void SetLastErrorFromErrno() { SetLastError(ErrorFromErrno(errno)); }

}  // namespace vorn::kernel

using namespace vorn::kernel;

DWORD GetLastError(void) { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

BOOL CloseHandle(HANDLE hObject) {
    // Closing a pseudo handle has no effect on Windows.
    if (reinterpret_cast<uintptr_t>(hObject) == kPseudoCurrentThread) return TRUE;
    Ref<Object> obj = KernelHandles().Remove(hObject);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (obj->Kind() == ObjectKind::TimerQueue) DeleteTimerQueueObject(obj.get());
    return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess, LPHANDLE lpTarget, DWORD, BOOL,
                     DWORD dwOptions) {
    if (hSourceProcess != GetCurrentProcess() || hTargetProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Ref<Object> obj = LookupHandle(hSource);
    if (!obj) return FALSE;
    // A timer queue has exactly one handle: closing it deletes the queue.
    if (obj->Kind() == ObjectKind::TimerQueue) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The source goes whether or not the copy succeeds, as on Windows.
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSource);
    if (!lpTarget) {
        if (dwOptions & DUPLICATE_CLOSE_SOURCE) return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE copy = InsertHandle(obj.get());
    if (!copy) return FALSE;
    *lpTarget = copy;
    return TRUE;
}

BOOL GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount) {
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!pdwHandleCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pdwHandleCount = KernelHandles().Count();
    return TRUE;
}
