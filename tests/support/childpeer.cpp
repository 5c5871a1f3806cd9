/*
 * Runs one peer program as a child through posix_spawn and tracks it by pid and, after Start, by
 * the read end of a pipe on its standard output. Start or StartToFile spawn the child. WaitForLine
 * and Wait pull output through ReadSome into m_output, each against its own deadline, and Wait
 * then reaps the child or kills it at the limit. Kill and a completed Wait set m_pid to -1 once
 * the child is reaped, so later Signal, Kill and Wait calls do nothing.
 */
#include "tests/support/childpeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace vorn::test {

namespace {

// Milliseconds until the deadline, clamped to 0. poll treats a negative timeout as waiting
// forever, so the clamp keeps a passed deadline from blocking.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

}  // namespace

ChildPeer::~ChildPeer() {
    Kill();
    if (m_out >= 0) close(m_out);
}

bool ChildPeer::Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* pActions) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // args[0] is used as a path as given, with no PATH search. The pointers point into argv's
    // strings, which live through the call.
    const int spawned = posix_spawn(&m_pid, args[0], pActions, nullptr, args.data(), environ);
    // The actions are destroyed here whether or not the spawn worked, so callers never destroy
    // them.
    posix_spawn_file_actions_destroy(pActions);
    if (spawned != 0) m_pid = -1;
    return spawned == 0;
}

bool ChildPeer::Start(const std::vector<std::string>& argv) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below gives the child a copy on fd
    // 1 without the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const bool started = Spawn(argv, &actions);
    // The parent drops its write end even on success; otherwise read would never see end of file
    // after the child exits.
    close(out[1]);
    if (!started) {
        close(out[0]);
        return false;
    }
    m_out = out[0];
    return true;
}

bool ChildPeer::StartToFile(const std::vector<std::string>& argv, const std::string& outputPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return Spawn(argv, &actions);
}

bool ChildPeer::ReadSome(int timeoutMs) {
    if (m_out < 0) return false;
    pollfd pfd = {m_out, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(m_out, buffer, sizeof(buffer));
    // Zero is end of file, when the child closed stdout or exited. The descriptor is closed and
    // m_out set to -1, which ends the read loops in WaitForLine and Wait.
    if (n <= 0) {
        close(m_out);
        m_out = -1;
        return false;
    }
    m_output.append(buffer, (size_t)n);
    return true;
}

bool ChildPeer::WaitForLine(const std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The newline is required, so a line counts only once it is completely written; a longer
        // line ending in the same text also matches.
        if (m_output.find(line + "\n") != std::string::npos) return true;
        const int left = MsLeft(deadline);
        if (left == 0 || m_out < 0) return false;
        ReadSome(left);
    }
}

int ChildPeer::Wait(int timeoutMs) {
    if (m_pid < 0) return -1;
    // One deadline covers both steps. The output is drained first so a child blocked on a full
    // pipe can exit; after StartToFile m_out is -1 and draining is skipped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_out >= 0 && MsLeft(deadline) > 0) ReadSome(MsLeft(deadline));
    int status = 0;
    for (;;) {
        // waitpid is tried before the deadline check, so a child that already exited is reaped
        // even when reading used up all the time. It returns 0 while the child still runs.
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (MsLeft(deadline) == 0) {
            Kill();
            return -1;
        }
        // WNOHANG does not block, so the loop sleeps 10 ms between tries.
        usleep(10000);
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildPeer::Signal(int signal) {
    if (m_pid >= 0) kill(m_pid, signal);
}

void ChildPeer::Kill() {
    if (m_pid < 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    // After SIGKILL, a blocking waitpid reaps the child and is retried only when a signal
    // interrupts it.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

}  // namespace vorn::test
