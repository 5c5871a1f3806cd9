// A peer program run as a child process beside a test: started, then
// waited for with a time limit, its standard output collected. A child that
// is still running when the object goes is killed by its process id.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::test {

class ChildPeer {
public:
    ChildPeer() = default;
    ~ChildPeer();
    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;

    // argv[0] is the program's path; the child inherits the environment.
    bool Start(const std::vector<std::string>& argv);
    // The same, with the child's standard output written to a file instead
    // (for children that print more than a test reads while it waits).
    bool StartToFile(const std::vector<std::string>& argv, const std::string& outputPath);
    // Reads the child's output until it writes `line` (a whole line) or
    // timeoutMs passes.
    bool WaitForLine(const std::string& line, int timeoutMs);
    // The exit code, or -1 when the child was killed at the time limit or
    // did not exit normally. The output so far is in Output().
    int Wait(int timeoutMs);
    void Kill();
    // Sends a signal to a running child (SIGTERM asks a graph to stop).
    void Signal(int signal);
    pid_t Pid() const { return m_pid; }
    const std::string& Output() const { return m_output; }

private:
    bool Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* pActions);
    bool ReadSome(int timeoutMs);

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_output;
};

}  // namespace vorn::test
