// Named file mappings, in-process and memory backed (the page-file case of
// Windows). A mapping is a memfd, so every view of it shares the same pages
// while each view has an address of its own; memory is used only as pages are
// touched. Each view holds a reference, so a mapping lives while a handle or
// a view holds it.
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "platform/kernel/kinternal.h"

namespace vorn::kernel {

// Owns the memfd and closes it on destruction, so the shared pages last while any handle or
// registered view still holds a reference.
class FileMapping final : public Object {
public:
    static constexpr ObjectKind kKind = ObjectKind::FileMapping;
    FileMapping(int fd, uint64_t size, DWORD protect) : Object(kKind), fd(fd), size(size), protect(protect) {}
    ~FileMapping() override { close(fd); }

    const int fd;
    const uint64_t size;
    // Only the low byte of flProtect, which is one of PAGE_READONLY, PAGE_READWRITE or
    // kPageWriteCopy; MapViewOfFile grants write views only for PAGE_READWRITE.
    const DWORD protect;
};

}  // namespace vorn::kernel

using namespace vorn::kernel;

namespace {

constexpr DWORD kPageWriteCopy = 0x08;

// View offsets must be multiples of this: 0x10000 passes, 0x1000 is refused.
constexpr uint64_t kGranularity = 65536;  // Windows' allocation granularity
// A new mapping above this size is refused before any memfd is created; reopening an existing
// named mapping skips the check.
constexpr uint64_t kMaxMapping = 1ULL << 40;

// The reference keeps the mapping alive while mapped, and the length is what munmap needs later.
struct View {
    Ref<FileMapping> mapping;
    size_t length;
};

// Guards the map of views; a leaf lock (no reference is dropped under it).
std::mutex& ViewsLock() {
    // Allocated once and never deleted, so it stays usable during static destruction.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Keyed by the exact base address mmap returned; UnmapViewOfFile finds a view only by that
// address.
std::map<uintptr_t, View>& Views() {
    static auto* views = new std::map<uintptr_t, View>;
    return *views;
}

// Only memory-backed mappings (hFile of INVALID_HANDLE_VALUE) are made; a rejected name returns
// null with no error set here.
HANDLE NewMapping(HANDLE hFile, DWORD flProtect, DWORD high, DWORD low, bool nameOk, const std::string& name) {
    if (!nameOk) return nullptr;
    if (hFile != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    DWORD page = flProtect & 0xFF;
    // High 1 and low 0 give 4 GiB.
    uint64_t size = (static_cast<uint64_t>(high) << 32) | low;
    if ((page != PAGE_READONLY && page != PAGE_READWRITE && page != kPageWriteCopy) || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    Ref<Object> obj;
    if (!name.empty()) {
        // With a null object this only looks up; a null result with ERROR_FILE_NOT_FOUND means the
        // name is free, so creation follows.
        obj = Names::FindOrPublish(name, ObjectKind::FileMapping, nullptr, &existed);
        if (!obj && GetLastError() != ERROR_FILE_NOT_FOUND) return nullptr;
    }
    if (!obj) {
        if (size > kMaxMapping) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        int fd = memfd_create("vorn-mapping", MFD_CLOEXEC);
        if (fd < 0) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        auto fresh = MakeRef<FileMapping>(fd, size, page);
        // On failure fresh is dropped, which closes the memfd.
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        obj = Ref<Object>::Share(fresh.get());
        if (!name.empty()) {
            // Publishes fresh under the name; if the call reports an existing object instead, that
            // object is used and fresh is dropped.
            obj = Names::FindOrPublish(name, ObjectKind::FileMapping, fresh.get(), &existed);
            if (!obj) return nullptr;
        }
    }
    HANDLE h = InsertHandle(obj.get());
    // An existing mapping keeps its own size and protection; the caller learns of it only through
    // ERROR_ALREADY_EXISTS.
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenMapping(bool nameOk, const std::string& name) {
    if (!nameOk) return nullptr;
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed;
    // Desired access and inheritance are ignored; a null object makes this a pure lookup.
    Ref<Object> obj = Names::FindOrPublish(name, ObjectKind::FileMapping, nullptr, &existed);
    return obj ? InsertHandle(obj.get()) : nullptr;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                          DWORD dwMaximumSizeLow, LPCSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return NewMapping(hFile, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, ok, name);
}

HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                          DWORD dwMaximumSizeLow, LPCWSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return NewMapping(hFile, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, ok, name);
}

HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return OpenMapping(ok, name);
}

HANDLE OpenFileMappingW(DWORD, BOOL, LPCWSTR lpName) {
    std::string name;
    bool ok = ObjectName(lpName, &name);
    return OpenMapping(ok, name);
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                     SIZE_T dwNumberOfBytesToMap) {
    Ref<FileMapping> mapping = LookupHandleAs<FileMapping>(hFileMappingObject);
    if (!mapping) return nullptr;
    uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    // For size 0x20000 and offset 0x10000, up to 0x10000 bytes may be mapped, and 0 maps to the
    // end.
    if (offset % kGranularity != 0 || offset >= mapping->size || dwNumberOfBytesToMap > mapping->size - offset) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : static_cast<size_t>(mapping->size - offset);
    bool write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
    // A copy view is taken only when neither write nor read is asked; it maps MAP_PRIVATE and
    // writable, so its changes stay in this view.
    bool copy = !write && (dwDesiredAccess & FILE_MAP_COPY) && !(dwDesiredAccess & FILE_MAP_READ);
    if (write && mapping->protect != PAGE_READWRITE) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    void* p = mmap(nullptr, length, PROT_READ | ((write || copy) ? PROT_WRITE : 0), copy ? MAP_PRIVATE : MAP_SHARED,
                   mapping->fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard lock(ViewsLock());
    // The lock covers only the map update, never the mmap.
    Views()[reinterpret_cast<uintptr_t>(p)] = View{mapping, length};
    return p;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
    // Declared outside the lock so its reference, possibly the last one, is dropped after the lock
    // is released, which keeps ViewsLock a leaf.
    View view;  // released after the lock
    {
        std::lock_guard lock(ViewsLock());
        auto it = Views().find(reinterpret_cast<uintptr_t>(lpBaseAddress));
        if (it == Views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = std::move(it->second);
        Views().erase(it);
    }
    munmap(const_cast<void*>(lpBaseAddress), view.length);
    return TRUE;
}
