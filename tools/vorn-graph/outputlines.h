// Whole lines to standard output from any thread: several dump sinks print
// at once and their lines must not interleave.
#pragma once

#include <string>

class COutputLines {
public:
    static void Write(const std::string& line);
};
