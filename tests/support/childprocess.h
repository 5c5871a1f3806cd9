// Runs a program as a child process, capturing its standard output, with a
// time limit after which the child is killed.
#pragma once

#include <string>
#include <vector>

namespace vorn::test {

struct ChildResult {
    // The exit code, or -1 when the child did not exit normally (killed at
    // the time limit, crashed, or could not be started).
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// argv[0] is the program's path. The child inherits the environment,
// including $VORN_PREFIX.
ChildResult RunChild(const std::vector<std::string>& argv, int timeoutSeconds = 60);

}  // namespace vorn::test
