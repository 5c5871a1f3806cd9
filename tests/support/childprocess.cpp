/*
 * Runs a program to completion with its standard output and standard error captured through two
 * pipes. The parent polls both read ends at once until each reaches end of file or the deadline
 * passes, and it kills the child at the deadline. It then always reaps the child with a blocking
 * waitpid and reports an exit code only for a normal exit.
 */
#include "tests/support/childprocess.h"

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

// Appends what is readable on fd; false once it reached end of file.
bool Drain(int fd, std::string* out) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
        out->append(buffer, size_t(n));
        return true;
    }
    // An interrupted read keeps the stream open; end of file and any other error close it.
    return n < 0 && errno == EINTR;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, int timeoutSeconds) {
    ChildResult result;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Both streams are read together below, so a child writing a lot to one cannot block on a full
    // pipe while the other is being read.
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the write ends here lets each read end reach end of file when the child exits.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool outOpen = true;
    bool errOpen = true;
    bool killed = false;
    while (outOpen || errOpen) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // poll ignores a descriptor of -1, so a closed stream stays in the array without being
        // watched.
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
        // POLLHUP also leads to a read, which returns 0 and marks that stream closed.
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) outOpen = Drain(out[0], &result.output);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) errOpen = Drain(err[0], &result.errors);
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once killed is set, the result stays -1 even if the child exited just before SIGKILL. A
    // death by signal also leaves -1.
    if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace vorn::test
