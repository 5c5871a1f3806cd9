// Files: paths, dispositions, share modes (within and across processes), the
// file pointer, sizes, short writes and the errors components test for.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/platform/kernel/kerneltest.h"
#include "tests/support/testsupport.h"

using namespace vorn::test;

namespace {

// Reads the host file directly, bypassing the library; a missing file yields an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or truncates the host file directly.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

UniqueHandle Open(const std::string& path, DWORD access, DWORD share, DWORD disposition = OPEN_ALWAYS) {
    return UniqueHandle(CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

class FilesTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory with path inside it.
    TempDir dir;
    std::string path = dir / "file.bin";
};

TEST(Paths, DrivePathsMapIntoThePrefix) {
    const std::string drive = vorn::Prefix() + "/drive_c";
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"c:\\dir\\x", drive + "/dir/x"},       {"C:/dir/x", drive + "/dir/x"}, {"d:\\a\\.\\b", drive + "/a/b"},
        {"c:\\a\\..\\..\\..\\b", drive + "/b"},  // ".." stops at the drive root
        {"c:\\dir\\", drive + "/dir/"},         {"\\\\?\\c:\\x", drive + "/x"}, {"c:", drive},
        {"relative\\x", "relative\\x"},         {"/host/path", "/host/path"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::HostPath(c.in), c.out) << c.in;
    EXPECT_EQ(vorn::Prefix(), TestPrefix());
}

TEST(Paths, DriveFilesLiveBelowThePrefix) {
    // Clears what an earlier run left, so the first open sees no directory.
    std::filesystem::remove_all(TestPrefix() + "/drive_c/vorn-test-dir");
    UniqueHandle missing = Open("c:\\vorn-test-dir\\file.txt", GENERIC_WRITE, 0);
    EXPECT_FALSE(missing);
    // A missing directory on the way is ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    ASSERT_TRUE(CreateDirectoryA("c:\\vorn-test-dir", nullptr));
    // The forward-slash spelling names the same directory.
    EXPECT_FALSE(CreateDirectoryA("c:/vorn-test-dir", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    {
        UniqueHandle h = Open("c:\\vorn-test-dir\\file.txt", GENERIC_WRITE, 0);
        ASSERT_TRUE(h);
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(h.get(), "hello", 5, &n, nullptr));
    }
    EXPECT_EQ(ReadAll(TestPrefix() + "/drive_c/vorn-test-dir/file.txt"), "hello");
    EXPECT_EQ(GetFileAttributesA("c:\\vorn-test-dir"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_TRUE(DeleteFileW(u"c:\\vorn-test-dir\\file.txt"));
    EXPECT_EQ(GetFileAttributesA("c:\\vorn-test-dir\\file.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesTest, WideNamesAreStoredAsUtf8) {
    std::u16string wide = vorn::Utf8ToUtf16(dir / "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80.txt");
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    struct stat st;
    // Finding the file by those UTF-8 bytes shows they are the host name the wide name became.
    EXPECT_EQ(stat((dir / "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80.txt").c_str(), &st), 0);
}

TEST_F(FilesTest, DispositionsFollowWindows) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD error;  // last error after the call
        const char* content;
    };
    // An existing file holds "abc"; content nullptr means no file may exist afterwards.
    // CREATE_ALWAYS on an existing file succeeds, empties it and still sets ERROR_ALREADY_EXISTS.
    const Case cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "abc"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "abc"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "abc"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        {0, true, false, ERROR_INVALID_PARAMETER, "abc"},
        {6, true, false, ERROR_INVALID_PARAMETER, "abc"},
    };
    for (const Case& c : cases) {
        // Each case starts from no file, then writes "abc" when the case needs one.
        unlink(path.c_str());
        if (c.exists) WriteText(path, "abc");
        // The preset value shows that a successful call writes ERROR_SUCCESS itself.
        SetLastError(12345);
        UniqueHandle h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        EXPECT_EQ(static_cast<bool>(h), c.opens) << c.disposition << " " << c.exists;
        EXPECT_EQ(GetLastError(), c.error) << c.disposition << " " << c.exists;
        // Closed before the file is checked on the host.
        h = UniqueHandle();
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st) == 0, c.content != nullptr) << c.disposition << " " << c.exists;
        if (c.content) {
            EXPECT_EQ(ReadAll(path), c.content) << c.disposition << " " << c.exists;
        }
    }
    // TRUNCATE_EXISTING needs write access.
    UniqueHandle h = Open(path, GENERIC_READ, FILE_SHARE_READ, TRUNCATE_EXISTING);
    // The last case left "abc" in place, so this failure comes from the missing write access, not
    // a missing file.
    EXPECT_FALSE(h);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FilesTest, PathErrorsTellFileFromPath) {
    struct Case {
        std::string path;
        DWORD error;
    };
    // An empty path counts as a missing path, a 300-character component exceeds the name limit,
    // and a directory opened as a file is ERROR_ACCESS_DENIED.
    const Case cases[] = {
        {dir / "missing", ERROR_FILE_NOT_FOUND},
        {dir / "no/such/dir/file", ERROR_PATH_NOT_FOUND},
        {dir / std::string(300, 'n'), ERROR_FILENAME_EXCED_RANGE},
        {"", ERROR_PATH_NOT_FOUND},
        {dir.path(), ERROR_ACCESS_DENIED},  // a directory is not a file
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Open(c.path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
}

TEST_F(FilesTest, SymbolicLinkAsLastComponentIsRefused) {
    WriteText(path, "target");
    std::string link = dir / "link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        EXPECT_FALSE(Open(link, GENERIC_READ | GENERIC_WRITE, 0, disposition)) << disposition;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME)) << disposition;
    }
    // None of the refused opens touched the target, not even CREATE_ALWAYS or TRUNCATE_EXISTING.
    EXPECT_EQ(ReadAll(path), "target");
    // A link on the way to the file is followed.
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0777), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "via").c_str()), 0);
    EXPECT_TRUE(Open(dir / "via/inner", GENERIC_WRITE, 0, CREATE_NEW));
}

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE,
                SD = FILE_SHARE_DELETE;

struct ShareCase {
    DWORD access1, share1, access2, share2;
    bool compatible;
};

// The second open succeeds only if each open shares all the data access the other requests: in the
// fourth row the first writes, but the second shares only reading, so it is refused.
const ShareCase kShareCases[] = {
    {R, SR, R, SR, true},
    {R, SR, W, SR | SW, false},  // the first does not share writing
    {W, SR, R, SR | SW, true},
    {W, SR, R, SR, false},  // the second refuses the first's writing
    {R | W, 0, R, SR | SW, false},
    {R, SR | SW, W, SR | SW, true},
    {W, SR | SW, W, SW | SR, true},
    {0, 0, R | W, 0, true},  // an open without data access takes no part
    {R, SR | SW | SD, R | W, SR | SW | SD, true},
};

TEST_F(FilesTest, ShareModesWithinTheProcess) {
    for (const ShareCase& c : kShareCases) {
        UniqueHandle first = Open(path, c.access1, c.share1);
        ASSERT_TRUE(first);
        UniqueHandle second = Open(path, c.access2, c.share2);
        EXPECT_EQ(static_cast<bool>(second), c.compatible)
            << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
        if (!c.compatible) {
            // Every refused row must report ERROR_SHARING_VIOLATION.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        first = UniqueHandle();
        // The second request must succeed once the first is closed; when it had already opened,
        // the check short-circuits.
        EXPECT_TRUE(second || Open(path, c.access2, c.share2));  // free again once the first closed
    }
}

TEST_F(FilesTest, RefusedOpenDoesNotTruncate) {
    WriteText(path, "keep");
    UniqueHandle holder = Open(path, R | W, SR);
    // The sharing check comes before CREATE_ALWAYS would truncate, so "keep" survives.
    EXPECT_FALSE(Open(path, W, SR | SW, CREATE_ALWAYS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadAll(path), "keep");
}

TEST_F(FilesTest, DeleteHonoursShareDelete) {
    WriteText(path, "x");
    {
        UniqueHandle holder = Open(path, R, SR | SW);
        EXPECT_FALSE(DeleteFileA(path.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    {
        UniqueHandle holder = Open(path, R, SR | SW | SD);
        // With FILE_SHARE_DELETE the file is deleted while still open; the later delete finds it
        // gone.
        EXPECT_TRUE(DeleteFileA(path.c_str()));
    }
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Deleting a directory as a file fails with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(DeleteFileA(dir.path().c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A second process opens the file through this library and holds it.
class Holder {
public:
    // Runs the share-holder program with path, access and share as decimal arguments, its stdin
    // and stdout on pipes. O_CLOEXEC keeps the other pipe ends out of the child, and construction
    // blocks until the reply line.
    Holder(const std::string& path, DWORD access, DWORD share) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::string a = std::to_string(access), s = std::to_string(share);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execl(VORN_SHARE_HOLDER, VORN_SHARE_HOLDER, path.c_str(), a.c_str(), s.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        char buf[64] = {};
        size_t n = 0;
        // The holder answers with one line once the file is open.
        while (n < sizeof buf - 1 && read(out[0], buf + n, 1) == 1 && buf[n] != '\n') ++n;
        close(out[0]);
        m_reply = std::string(buf, n);
    }
    // Closing the holder's stdin comes before waitpid, and the tests expect the file to be free
    // once this returns.
    ~Holder() {
        close(m_stdin);
        int status = 0;
        if (m_pid > 0) waitpid(m_pid, &status, 0);
    }
    const std::string& reply() const { return m_reply; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_reply;
};

TEST_F(FilesTest, FileHeldByAnotherProcessIsASharingViolation) {
    {
        // A holder that shares nothing keeps out even an open that shares everything, and a
        // delete.
        Holder holder(path, R | W, 0);
        ASSERT_EQ(holder.reply(), "ok");
        EXPECT_FALSE(Open(path, R, SR | SW | SD, OPEN_EXISTING));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(DeleteFileA(path.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_TRUE(Open(path, R, SR | SW | SD, OPEN_EXISTING));  // free once the holder ended
    {
        // The trace file's pattern: a reader that shares everything does not
        // keep a writer out.
        Holder holder(path, R, SR | SW);
        ASSERT_EQ(holder.reply(), "ok");
        EXPECT_TRUE(Open(path, R | W, SR, OPEN_ALWAYS));
    }
    {
        UniqueHandle mine = Open(path, R | W, SR);
        Holder holder(path, R | W, SR);
        // The reverse direction: this process's handle refuses the holder's write, so it replies
        // with an error line instead of "ok".
        EXPECT_EQ(holder.reply(), "err 32");
    }
}

TEST_F(FilesTest, FilePointerAndSize) {
    UniqueHandle h = Open(path, R | W, 0, CREATE_ALWAYS);
    ASSERT_TRUE(h);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h.get(), "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(SetFilePointer(h.get(), 0, nullptr, FILE_CURRENT), 10u);
    // From the end of 10 bytes, -4 puts the pointer at 6, leaving "6789" to read.
    EXPECT_EQ(SetFilePointer(h.get(), -4, nullptr, FILE_END), 6u);
    char buf[8] = {};
    EXPECT_TRUE(ReadFile(h.get(), buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "6789");
    EXPECT_TRUE(ReadFile(h.get(), buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);  // end of file is success with no bytes

    // 10 - 11 would be -1, so the move fails with ERROR_NEGATIVE_SEEK and the pointer stays at 10.
    EXPECT_EQ(SetFilePointer(h.get(), -11, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(SetFilePointer(h.get(), 0, nullptr, FILE_CURRENT), 10u);  // not moved
    // 7 is not a move method.
    EXPECT_EQ(SetFilePointer(h.get(), 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Beyond 4 GiB: the high part carries it; without one the move fails.
    LONG high = 1;
    // High 1 and low 5 make the position 0x100000005, and SetEndOfFile makes that the size.
    EXPECT_EQ(SetFilePointer(h.get(), 5, &high, FILE_BEGIN), 5u);
    EXPECT_EQ(high, 1);
    EXPECT_TRUE(SetEndOfFile(h.get()));
    DWORD sizeHigh = 0;
    EXPECT_EQ(GetFileSize(h.get(), &sizeHigh), 5u);
    EXPECT_EQ(sizeHigh, 1u);
    LARGE_INTEGER size;
    EXPECT_TRUE(GetFileSizeEx(h.get(), &size));
    EXPECT_EQ(size.QuadPart, 0x100000005LL);
    // The end position 0x100000005 does not fit the 32-bit result when no high part is passed, so
    // the move fails.
    EXPECT_EQ(SetFilePointer(h.get(), 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A low part of 0xFFFFFFFF is a success told apart by the last error.
    high = 0;
    SetLastError(12345);
    // High 0 with low -1 is the valid position 0xFFFFFFFF; high -1 makes the 64-bit position -1, a
    // negative seek.
    EXPECT_EQ(SetFilePointer(h.get(), -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(high, 0);
    high = -1;
    EXPECT_EQ(SetFilePointer(h.get(), -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

    LARGE_INTEGER to, at;
    to.QuadPart = 3;
    // Moving to 3 and setting the end there cuts the file back to 3 bytes.
    EXPECT_TRUE(SetFilePointerEx(h.get(), to, &at, FILE_BEGIN));
    EXPECT_EQ(at.QuadPart, 3);
    EXPECT_TRUE(SetEndOfFile(h.get()));
    EXPECT_EQ(GetFileSize(h.get(), nullptr), 3u);
    EXPECT_TRUE(FlushFileBuffers(h.get()));
}

TEST_F(FilesTest, AccessRightsAreEnforced) {
    WriteText(path, "data");
    UniqueHandle reader = Open(path, R, SR | SW, OPEN_EXISTING);
    UniqueHandle writer = Open(path, W, SR | SW, OPEN_EXISTING);
    char c;
    // Preset to 7 so the check shows a failed write resets the count to 0.
    DWORD n = 7;
    EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(SetEndOfFile(reader.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ReadFile(writer.get(), &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    UniqueHandle event = NewEvent(true, false);
    // Null, INVALID_HANDLE_VALUE and an event handle are each refused with ERROR_INVALID_HANDLE.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event.get()}) {
        EXPECT_FALSE(ReadFile(bad, &c, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
    }
}

TEST_F(FilesTest, ShortWriteIsReportedByTheCount) {
    UniqueHandle h = Open(path, W, 0, CREATE_ALWAYS);
    std::string block(10000, 'x');
    // The file-size limit cuts the write after 4096 bytes.
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    // SIGXFSZ is ignored so passing the limit makes the write come up short instead of ending the
    // process.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &limited);
    DWORD n = 0;
    BOOL ok = WriteFile(h.get(), block.data(), static_cast<DWORD>(block.size()), &n, nullptr);
    // Taken right after the write; the limit and signal handler are restored before any check can
    // fail.
    DWORD error = GetLastError();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    // The bytes written are reported even though the call fails with ERROR_DISK_FULL.
    EXPECT_EQ(n, 4096u);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(GetFileSize(h.get(), nullptr), 4096u);

    UniqueHandle full = Open("/dev/full", W, SR | SW, OPEN_EXISTING);
    ASSERT_TRUE(full);
    // /dev/full fails every write with no bytes written.
    EXPECT_FALSE(WriteFile(full.get(), "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(n, 0u);
}

TEST_F(FilesTest, ReadOnlyAttributeMakesAReadOnlyFile) {
    HANDLE h = CreateFileA(path.c_str(), W, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr));  // the creating handle may still write
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // A read-only file cannot be deleted: ERROR_ACCESS_DENIED.
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
