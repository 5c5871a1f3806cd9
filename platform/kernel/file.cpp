// Files.
//
// Share modes are enforced between all openers, in this process and in
// others, with Linux open-file-description (OFD) record locks on marker bytes
// far beyond any real file data. Every handle with read, write or delete
// access holds a shared lock on the "access" marker of each right it has and
// on the "deny" marker of each right its share mode refuses to others. A new
// opener conflicts when someone holds a deny marker of a right it asks for,
// or an access marker of a right it refuses, which is exactly Windows' rule.
// The test and the taking of markers happen under an exclusive flock of the
// file (held for microseconds), so two openers cannot both pass. Locks belong
// to the open file description: they go when the handle's descriptor closes
// (or the process dies), and they work between descriptors of one process.
// Limits: a file that cannot be opened for reading cannot carry markers, so a
// write-only opener of such a file takes part in checks only as a checker;
// file systems without OFD locks are not checked at all. Programs that do
// not use this library ignore the markers, as record locks are advisory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/kernel/kinternal.h"

namespace vorn::kernel {

namespace {

constexpr DWORD kDelete = 0x00010000;  // DELETE access right

enum Right : unsigned { kRead = 1, kWrite = 2, kDeleteRight = 4 };

}  // namespace

class File final : public Object {
public:
    static constexpr ObjectKind kKind = ObjectKind::File;
    File(int fd, unsigned rights, bool regular) : Object(kKind), fd(fd), rights(rights), regular(regular) {}
    ~File() override { close(fd); }

    const int fd;
    const unsigned rights;
    const bool regular;  // reads and writes loop until done only on regular files
};

namespace {

// Markers: access of right i at kMarkers + i, deny of right i at kMarkers + 8 + i.
constexpr off_t kMarkers = LLONG_MAX - 64;

off_t AccessMarker(unsigned bit) { return kMarkers + __builtin_ctz(bit); }
off_t DenyMarker(unsigned bit) { return kMarkers + 8 + __builtin_ctz(bit); }

// Whether another open file description holds a lock on the byte.
bool Held(int fd, off_t at) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

void Hold(int fd, off_t at) {
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    (void)fcntl(fd, F_OFD_SETLK, &fl);
}

// Takes the short exclusive flock that makes check-and-mark atomic. False
// when another holder keeps it for a long time (not one of ours: we hold it
// for microseconds); true without locking when the file system has no flock.
bool Gate(int fd) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Checks the share modes of everyone who has the file open against this
// opener and, if compatible, marks the opener's rights and refusals.
bool ShareCheck(int fd, unsigned rights, unsigned deny) {
    // Opens with no data access neither conflict nor constrain (Windows skips
    // the share check for them too).
    if (rights == 0) return true;
    if (!Gate(fd)) return false;
    bool ok = true;
    for (unsigned bit : {kRead, kWrite, kDeleteRight}) {
        if (((rights & bit) && Held(fd, DenyMarker(bit))) || ((deny & bit) && Held(fd, AccessMarker(bit)))) ok = false;
    }
    if (ok) {
        for (unsigned bit : {kRead, kWrite, kDeleteRight}) {
            if (rights & bit) Hold(fd, AccessMarker(bit));
            if (deny & bit) Hold(fd, DenyMarker(bit));
        }
    }
    flock(fd, LOCK_UN);
    return ok;
}

unsigned RightsOf(DWORD access) {
    unsigned rights = 0;
    if (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL)) rights |= kRead;
    if (access & (GENERIC_WRITE | GENERIC_ALL)) rights |= kWrite;
    if (access & (kDelete | GENERIC_ALL)) rights |= kDeleteRight;
    return rights;
}

unsigned DenyOf(DWORD share) {
    unsigned deny = 0;
    if (!(share & FILE_SHARE_READ)) deny |= kRead;
    if (!(share & FILE_SHARE_WRITE)) deny |= kWrite;
    if (!(share & FILE_SHARE_DELETE)) deny |= kDeleteRight;
    return deny;
}

bool ParentIsDirectory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st;
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error for a failed path operation: ENOENT is a missing file when its
// directory exists and a missing path otherwise.
void SetPathError(int err, const std::string& path) {
    if (err == ENOENT) {
        SetLastError(ParentIsDirectory(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    } else {
        SetLastError(ErrorFromErrno(err));
    }
}

std::string ResolvePath(LPCSTR name) {
    if (!name || !*name) return {};
    return HostPath(name);
}

HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (flags & FILE_FLAG_OVERLAPPED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    unsigned rights = RightsOf(access);
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !(rights & kWrite))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Readable descriptors can carry share markers, so writers ask for
    // O_RDWR and fall back to O_WRONLY only when reading is not allowed.
    // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared after.
    int base = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | ((flags & FILE_FLAG_WRITE_THROUGH) ? O_DSYNC : 0);
    mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    auto open2 = [&](int extra) {
        int fd = open(path.c_str(), base | extra | ((rights & kWrite) ? O_RDWR : O_RDONLY), mode);
        if (fd < 0 && errno == EACCES && !(rights & kRead)) fd = open(path.c_str(), base | extra | O_WRONLY, mode);
        return fd;
    };
    bool created = false;
    int fd = -1;
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        fd = open2(0);
    } else if (disposition == CREATE_NEW) {
        fd = open2(O_CREAT | O_EXCL);
        created = fd >= 0;
    } else {
        // Tell "created" from "opened" for the last error, retrying if the
        // file comes and goes between the two tries.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = open2(O_CREAT | O_EXCL);
            if (fd >= 0) {
                created = true;
                break;
            }
            if (errno != EEXIST) break;
            fd = open2(0);
            if (fd < 0 && errno != ENOENT) break;
        }
    }
    if (fd < 0) {
        SetPathError(errno, path);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!ShareCheck(fd, rights, DenyOf(share))) {
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Truncate only now: an opener refused for sharing must not have
    // destroyed the other holder's data.
    bool truncate =
        !created && S_ISREG(st.st_mode) && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    if (truncate && ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        SetLastError(ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    auto file = MakeRef<File>(fd, rights, S_ISREG(st.st_mode));
    HANDLE h = InsertHandle(file.get());
    if (!h) return INVALID_HANDLE_VALUE;
    bool existed = !created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

Ref<File> FileFor(HANDLE h, unsigned needed) {
    Ref<File> file = LookupHandleAs<File>(h);
    if (file && (file->rights & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    return file;
}

// The position a move would reach, without moving.
bool Target(const File& file, LONGLONG distance, DWORD method, LONGLONG* target) {
    LONGLONG base;
    if (method == FILE_BEGIN) {
        base = 0;
    } else if (method == FILE_CURRENT) {
        base = lseek(file.fd, 0, SEEK_CUR);
    } else if (method == FILE_END) {
        struct stat st;
        base = fstat(file.fd, &st) == 0 ? st.st_size : -1;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (base < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (__builtin_add_overflow(base, distance, target)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (*target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    return true;
}

bool MoveTo(const File& file, LONGLONG target) {
    if (lseek(file.fd, target, SEEK_SET) < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool Size(const File& file, LONGLONG* size) {
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    *size = st.st_size;
    return true;
}

BOOL Delete(const std::string& path) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        SetPathError(errno, path);
        return FALSE;
    }
    // Directories need RemoveDirectory; read-only files refuse deletion.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & 0222))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A holder that did not share delete access keeps the file.
    int fd = S_ISREG(st.st_mode) ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    bool gated = fd >= 0 && Gate(fd);
    if (fd >= 0 && (!gated || Held(fd, DenyMarker(kDeleteRight)))) {
        if (gated) flock(fd, LOCK_UN);
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    int rc = unlink(path.c_str());
    int err = errno;
    if (fd >= 0) {
        flock(fd, LOCK_UN);
        close(fd);
    }
    if (rc != 0) {
        SetPathError(err, path);
        return FALSE;
    }
    return TRUE;
}

BOOL MakeDirectory(const std::string& path) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS
                                   : (err == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err)));
        return FALSE;
    }
    return TRUE;
}

DWORD Attributes(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        SetPathError(path.empty() ? ENOENT : errno, path);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return FILE_ATTRIBUTE_ARCHIVE | ((st.st_mode & 0222) ? 0 : FILE_ATTRIBUTE_READONLY);
}

}  // namespace

}  // namespace vorn::kernel

using namespace vorn::kernel;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    return Open(ResolvePath(lpFileName), dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    return Open(ResolvePath(NarrowArg(lpFileName).c_str()), dwDesiredAccess, dwShareMode, dwCreationDisposition,
                dwFlagsAndAttributes);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    Ref<File> file = FileFor(hFile, kRead);
    if (!file) return FALSE;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) {
        SetLastError(lpOverlapped ? ERROR_INVALID_PARAMETER : ERROR_NOACCESS);
        return FALSE;
    }
    auto* p = static_cast<char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToRead) {
        ssize_t n = read(file->fd, p + done, nNumberOfBytesToRead - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
            SetLastError(errno == EIO ? ERROR_READ_FAULT : ErrorFromErrno(errno));
            return FALSE;
        }
        done += static_cast<DWORD>(n);
        // A pipe or device returns what it has, as on Windows.
        if (n == 0 || !file->regular) break;
    }
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    Ref<File> file = FileFor(hFile, kWrite);
    if (!file) return FALSE;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) {
        SetLastError(lpOverlapped ? ERROR_INVALID_PARAMETER : ERROR_NOACCESS);
        return FALSE;
    }
    auto* p = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        ssize_t n = write(file->fd, p + done, nNumberOfBytesToWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // What did reach the file is reported, so a caller can tell a
            // short write from none.
            if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
            SetLastError(n == 0 ? ERROR_DISK_FULL : (errno == EIO ? ERROR_WRITE_FAULT : ErrorFromErrno(errno)));
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    Ref<File> file = FileFor(hFile, 0);
    if (!file) return INVALID_SET_FILE_POINTER;
    LONGLONG distance = lDistanceToMove;
    if (lpDistanceToMoveHigh) {
        ULONGLONG high = static_cast<DWORD>(*lpDistanceToMoveHigh);
        distance = static_cast<LONGLONG>((high << 32) | static_cast<DWORD>(lDistanceToMove));
    }
    LONGLONG target;
    if (!Target(*file, distance, dwMoveMethod, &target)) return INVALID_SET_FILE_POINTER;
    // Without a high part the caller could not see a position beyond 4 GiB.
    if (!lpDistanceToMoveHigh && target > 0xFFFFFFFFLL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (!MoveTo(*file, target)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(target >> 32);
    // A low part equal to INVALID_SET_FILE_POINTER is told apart by the
    // last error, as Windows documents.
    if (static_cast<DWORD>(target) == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return static_cast<DWORD>(target);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    Ref<File> file = FileFor(hFile, 0);
    if (!file) return FALSE;
    LONGLONG target;
    if (!Target(*file, liDistanceToMove.QuadPart, dwMoveMethod, &target) || !MoveTo(*file, target)) return FALSE;
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = target;
    return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    Ref<File> file = FileFor(hFile, 0);
    LONGLONG size;
    if (!file || !Size(*file, &size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size) >> 32);
    if (static_cast<DWORD>(size) == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
    return static_cast<DWORD>(size);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    Ref<File> file = FileFor(hFile, 0);
    if (!file) return FALSE;
    if (!lpFileSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Size(*file, &lpFileSize->QuadPart);
}

BOOL SetEndOfFile(HANDLE hFile) {
    Ref<File> file = FileFor(hFile, kWrite);
    if (!file) return FALSE;
    off_t pos = lseek(file->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(file->fd, pos) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    Ref<File> file = FileFor(hFile, kWrite);
    if (!file) return FALSE;
    // Pipes and devices have nothing to flush.
    if (fsync(file->fd) != 0 && errno != EINVAL && errno != EROFS) {
        SetLastError(errno == EIO ? ERROR_WRITE_FAULT : ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) { return Delete(ResolvePath(lpFileName)); }

BOOL DeleteFileW(LPCWSTR lpFileName) { return Delete(ResolvePath(NarrowArg(lpFileName).c_str())); }

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) { return MakeDirectory(ResolvePath(lpPathName)); }

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    return MakeDirectory(ResolvePath(NarrowArg(lpPathName).c_str()));
}

DWORD GetFileAttributesA(LPCSTR lpFileName) { return Attributes(ResolvePath(lpFileName)); }

DWORD GetFileAttributesW(LPCWSTR lpFileName) { return Attributes(ResolvePath(NarrowArg(lpFileName).c_str())); }
