// The store: the database file in the prefix, switching prefixes, files that
// cannot be used, and writers in several processes and threads at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/platform/registry/registrytest.h"
#include "tests/support/testsupport.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// Switches this process to another prefix for the life of the object.
class PrefixSwitch {
public:
    explicit PrefixSwitch(const std::string& dir) {
        mkdir(dir.c_str(), 0700);
        vorn::SetPrefix(dir);
    }
    ~PrefixSwitch() { vorn::SetPrefix(TestPrefix()); }
};

TEST(RegistryStore, LivesInTheDatabaseFileOfThePrefix) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software\\VornTests\\File", &key));
    RegCloseKey(key);
    struct stat info {};
    EXPECT_EQ(0, stat((TestPrefix() + "/registry.db").c_str(), &info));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\VornTests\\File"));
}

TEST(RegistryStore, EachPrefixHasItsOwnRegistry) {
    TempDir other;
    HKEY outer = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software\\VornTests\\Outer", &outer));
    HKEY inner = nullptr;
    {
        PrefixSwitch to(other / "prefix");
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\VornTests\\Inner", &inner));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(inner, "v", 1));
        HKEY key = nullptr;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND,
                  RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\VornTests\\Outer", 0, KEY_READ, &key));
        // A handle of the other registry finds its key gone.
        EXPECT_EQ(ERROR_KEY_DELETED, SetDword(outer, "v", 1));
    }
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\VornTests\\Inner", 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_KEY_DELETED, SetDword(inner, "v", 2));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(inner));
    struct stat info {};
    EXPECT_EQ(0, stat((other / "prefix/registry.db").c_str(), &info));

    // Back in its own registry, a handle names its key again.
    EXPECT_EQ(ERROR_SUCCESS, SetDword(outer, "v", 1));
    RegCloseKey(outer);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\VornTests\\Outer"));
}

// Debug output (stderr with VORN_DEBUG_OUTPUT set) while the object lives.
class DebugOutputCapture {
public:
    DebugOutputCapture() : m_file(std::tmpfile()) {
        const char* before = std::getenv("VORN_DEBUG_OUTPUT");
        if (before) m_before = before;
        setenv("VORN_DEBUG_OUTPUT", "1", 1);
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~DebugOutputCapture() {
        Restore();
        std::fclose(m_file);
    }
    std::string Text() {
        Restore();
        std::string text;
        std::rewind(m_file);
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), m_file)) > 0) text.append(buffer, n);
        return text;
    }

private:
    void Restore() {
        if (m_saved < 0) return;
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
        if (m_before) {
            setenv("VORN_DEBUG_OUTPUT", m_before->c_str(), 1);
        } else {
            unsetenv("VORN_DEBUG_OUTPUT");
        }
    }

    std::FILE* m_file;
    int m_saved = -1;
    std::optional<std::string> m_before;
};

TEST(RegistryStore, UnusableDatabaseFilesGiveClearErrors) {
    TempDir dir;
    // A directory where the file should be.
    mkdir((dir / "blocked").c_str(), 0700);
    mkdir((dir / "blocked/registry.db").c_str(), 0700);
    // A file that is not a database.
    mkdir((dir / "garbage").c_str(), 0700);
    {
        std::ofstream file(dir / "garbage/registry.db", std::ios::binary);
        for (int i = 0; i < 64; ++i) file << "this is not an SQLite database, only text. ";
    }
    const struct {
        const char* prefix;
        LSTATUS status;
    } cases[] = {
        {"blocked", ERROR_CANTOPEN},
        {"garbage", ERROR_BADDB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        PrefixSwitch to(dir / c.prefix);
        HKEY key = nullptr;
        {
            DebugOutputCapture output;
            EXPECT_EQ(c.status, RegCreateKeyA(HKEY_CURRENT_USER, "Software", &key));
            EXPECT_NE(std::string::npos, output.Text().find("registry: cannot ")) << "the failure is explained";
        }
        EXPECT_EQ(nullptr, key);
        EXPECT_EQ(c.status, RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key));
        // Predefined handles need no database to be closed.
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CURRENT_USER));
    }
    // Back in the test prefix the registry works again.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software\\VornTests", &key));
    RegCloseKey(key);
}

// Waits for the children with a deadline; kills (by pid) and reaps whatever is
// left when it passes. Returns each child's exit status, -1 when it did not
// exit normally in time.
std::vector<int> WaitForChildren(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
    std::vector<int> results(pids.size(), -1);
    std::vector<bool> done(pids.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t left = pids.size();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            if (done[i] || waitpid(pids[i], &status, WNOHANG) != pids[i]) continue;
            done[i] = true;
            --left;
            if (WIFEXITED(status)) results[i] = WEXITSTATUS(status);
        }
        std::this_thread::sleep_for(10ms);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        if (done[i]) continue;
        kill(pids[i], SIGKILL);
        waitpid(pids[i], nullptr, 0);
    }
    return results;
}

constexpr const char* kSharedPath = "Software\\VornTests\\Concurrent\\Shared";

// What one writer does: opens (or creates, racing the others) the shared
// key, then adds its own values and subkeys. Returns the number of failures.
int WriteShare(int writer, int count) {
    HKEY shared = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSharedPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &shared, nullptr) !=
        ERROR_SUCCESS) {
        return count;
    }
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
        if (SetDword(shared, name.c_str(), static_cast<DWORD>(writer * 100000 + i)) != ERROR_SUCCESS) ++failures;
        HKEY sub = nullptr;
        if (RegCreateKeyA(shared, name.c_str(), &sub) != ERROR_SUCCESS) {
            ++failures;
        } else {
            RegCloseKey(sub);
        }
    }
    RegCloseKey(shared);
    return failures;
}

// Every writer's every value and subkey is there, and nothing else.
void ExpectAllWritten(int writers, int count) {
    HKEY shared = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, kSharedPath, 0, KEY_READ, &shared));
    DWORD subkeys = 0, values = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(shared, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(writers * count), values);
    EXPECT_EQ(static_cast<DWORD>(writers * count), subkeys);
    int missing = 0;
    for (int writer = 0; writer < writers; ++writer) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
            DWORD value = 0, size = sizeof(value);
            if (RegQueryValueExA(shared, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
                    ERROR_SUCCESS ||
                value != static_cast<DWORD>(writer * 100000 + i)) {
                ++missing;
            }
            HKEY sub = nullptr;
            if (RegOpenKeyExA(shared, name.c_str(), 0, KEY_READ, &sub) == ERROR_SUCCESS) {
                RegCloseKey(sub);
            } else {
                ++missing;
            }
        }
    }
    EXPECT_EQ(0, missing);
    RegCloseKey(shared);
}

TEST(RegistryConcurrency, ProcessesWritingAtOnceLoseNothing) {
    constexpr int kWriters = 3;
    constexpr int kEach = 400;
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\VornTests\\Concurrent");
    // The parent has the registry open when it forks.
    HKEY root = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software\\VornTests", &root));

    // The children wait on a pipe until all exist, then write together.
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> pids;
    for (int writer = 0; writer < kWriters; ++writer) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
            _exit(std::min(WriteShare(writer, kEach), 100));
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    const std::vector<int> results = WaitForChildren(pids, 240s);
    for (int writer = 0; writer < kWriters; ++writer) EXPECT_EQ(0, results[writer]) << "writer " << writer;

    ExpectAllWritten(kWriters, kEach);
    // The parent's own connection still works after the children are gone.
    EXPECT_EQ(ERROR_SUCCESS, SetDword(root, "after-fork", 1));
    RegCloseKey(root);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\VornTests\\Concurrent"));
}

TEST(RegistryConcurrency, ThreadsWritingAtOnceLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kEach = 250;
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\VornTests\\Concurrent");
    std::atomic<int> failures{0};
    std::atomic<int> running{kWriters};
    std::atomic<bool> readerFailed{false};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer) {
        threads.emplace_back([&, writer] {
            failures += WriteShare(writer, kEach);
            --running;
        });
    }
    // A reader enumerates alongside; it may see any prefix of the work but
    // never an error.
    threads.emplace_back([&] {
        for (int round = 0; round < 10000 && running > 0; ++round) {
            HKEY shared = nullptr;
            if (RegOpenKeyExA(HKEY_CURRENT_USER, kSharedPath, 0, KEY_READ, &shared) != ERROR_SUCCESS) continue;
            for (DWORD i = 0;; ++i) {
                char name[32];
                DWORD size = sizeof(name);
                LSTATUS status = RegEnumValueA(shared, i, name, &size, nullptr, nullptr, nullptr, nullptr);
                if (status == ERROR_NO_MORE_ITEMS) break;
                if (status != ERROR_SUCCESS) {
                    readerFailed = true;
                    break;
                }
            }
            RegCloseKey(shared);
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(readerFailed.load());
    ExpectAllWritten(kWriters, kEach);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\VornTests\\Concurrent"));
}

}  // namespace
}  // namespace vorn::test
