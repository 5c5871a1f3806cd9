// Reading what vorn-graph prints: its output split into lines, and the
// lines of its dump sink ("<pin> start=... stop=... key=value ..." for each
// sample, "<pin> eos" for the end of a pin's stream).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorn::test {

// Every line of the text, empty ones included, without the line ends.
std::vector<std::string> Lines(const std::string& text);

// One dump line: the pin and its fields, or the pin's end of stream.
struct DumpLine {
    std::string pin;
    std::map<std::string, std::string> fields;
    bool eos = false;
};

// The dump lines of the output, in order; other lines are passed over.
std::vector<DumpLine> DumpLines(const std::string& output);

}  // namespace vorn::test
