// The prefix directory and the mapping of Windows drive paths into it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kinternal.h"

namespace {

// Guards the prefix state below; a leaf lock.
std::mutex& PrefixLock() {
    // The mutex is allocated and never deleted, so it stays usable even by code that runs while
    // statics are being destroyed at exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The created flags become true only when MakeDirs succeeds, so a failed creation is tried again
// on the next call.
struct PrefixState {
    std::string path;
    bool resolved = false;
    bool created = false;
    bool driveCreated = false;
};

PrefixState& State() {
    static auto* state = new PrefixState;
    return *state;
}

// Takes the first that applies: VORN_PREFIX as given; XDG_DATA_HOME plus "/vorn", but only if it
// is absolute; the home directory (HOME, else the password entry) plus "/.local/share/vorn"; else
// "/tmp/vorn-<uid>". With only HOME=/home/u set, this gives "/home/u/.local/share/vorn".
std::string FromEnvironment() {
    const char* env = std::getenv("VORN_PREFIX");
    if (env && *env) return env;
    env = std::getenv("XDG_DATA_HOME");
    if (env && *env == '/') return std::string(env) + "/vorn";
    env = std::getenv("HOME");
    std::string home = env && *env ? env : "";
    if (home.empty()) {
        passwd pw;
        passwd* found = nullptr;
        // If getpwuid_r fails, for example because the entry does not fit this buffer, home stays
        // empty and the /tmp fallback is used.
        std::vector<char> buf(16384);
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
            home = found->pw_dir;
        }
    }
    if (home.empty()) return "/tmp/vorn-" + std::to_string(getuid());
    return home + "/.local/share/vorn";
}

// On failure errno says why.
bool MakeDirs(const std::string& path) {
    // Works like "mkdir -p": it makes the part before each '/' and then the whole path, skipping
    // those that already exist. For "/a/b" it makes "/a" at i=2 and "/a/b" at i=5. Starting at 1
    // keeps the leading '/' from yielding an empty name.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The path is resolved once, under the lock. Directory creation is retried until it succeeds, and
// drive_c is made only when a caller asks for it.
std::string CurrentPrefix(bool withDrive) {
    std::lock_guard lock(PrefixLock());
    PrefixState& s = State();
    if (!s.resolved) {
        s.path = FromEnvironment();
        s.resolved = true;
    }
    if (!s.created) s.created = MakeDirs(s.path);
    if (withDrive && !s.driveCreated) s.driveCreated = MakeDirs(s.path + "/drive_c");
    return s.path;
}

}  // namespace

namespace vorn {

std::string Prefix() { return CurrentPrefix(false); }

bool CheckPrefix(std::string* pError) {
    const std::string path = CurrentPrefix(false);
    int error = 0;
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0) {
        // CurrentPrefix could not make it: make it again for the reason.
        error = MakeDirs(path) ? 0 : errno;
        if (error == 0 && stat(path.c_str(), &st) != 0) error = errno;
    }
    // A path that exists but is not a directory is reported with ENOTDIR.
    if (error == 0 && !S_ISDIR(st.st_mode)) error = ENOTDIR;
    if (error == 0 && access(path.c_str(), W_OK | X_OK) != 0) error = errno;
    if (error == 0) return true;
    if (pError) *pError = "cannot use the prefix " + path + ": " + std::strerror(error);
    return false;
}

// The path is made absolute against the current directory and normalised, with trailing slashes
// dropped. With /w as the current directory, "data/../p/" becomes "/w/p". Clearing the created
// flags makes the next CurrentPrefix create the directories at the new place.
void SetPrefix(const std::string& dir) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    std::lock_guard lock(PrefixLock());
    PrefixState& s = State();
    s.path = ec ? dir : absolute.lexically_normal().string();
    while (s.path.size() > 1 && s.path.back() == '/') s.path.pop_back();
    s.resolved = true;
    s.created = false;
    s.driveCreated = false;
}

// Every drive letter names the one drive the prefix holds. Separators may be
// '\' or '/', "." and ".." are resolved lexically and ".." stops at the drive
// root, so no drive path leaves drive_c.
std::string HostPath(std::string_view windowsPath) {
    std::string_view p = windowsPath;
    // The "\\?\" long-path prefix is dropped before the drive letter is checked.
    if (p.size() >= 4 && (p.substr(0, 4) == "\\\\?\\" || p.substr(0, 4) == "//?/")) p.remove_prefix(4);
    bool drive = p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
    // Relative and UNC paths are returned unchanged.
    if (!drive) return std::string(windowsPath);
    p.remove_prefix(2);
    std::vector<std::string_view> parts;
    while (!p.empty()) {
        size_t end = p.find_first_of("\\/");
        std::string_view part = p.substr(0, end);
        p.remove_prefix(end == std::string_view::npos ? p.size() : end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // For example, "C:\a\..\..\b\" gives "<prefix>/drive_c/b/": the second ".." is ignored at the
    // root, and the trailing separator is kept.
    std::string out = CurrentPrefix(true) + "/drive_c";
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    char last = windowsPath.empty() ? 0 : windowsPath.back();
    // The trailing separator is kept only if some part remains, so "C:\" maps to ".../drive_c"
    // itself.
    if (!parts.empty() && (last == '\\' || last == '/')) out += '/';
    return out;
}

}  // namespace vorn
