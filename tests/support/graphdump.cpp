/*
 * Splits the output into lines and parses the sample and end-of-stream lines of the dump sink.
 */
#include "tests/support/graphdump.h"

#include <sstream>

namespace vorn::test {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\n\nb" gives {"a", "", "b"}; a final line end adds no empty line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<DumpLine> DumpLines(const std::string& output) {
    std::vector<DumpLine> out;
    for (const std::string& line : Lines(output)) {
        const size_t startAt = line.find(" start=");
        if (startAt != std::string::npos) {
            DumpLine d;
            d.pin = line.substr(0, startAt);
            // "out0 start=0 stop=10" gives pin "out0" with fields start and stop. Tokens without
            // '=' are dropped, and a repeated key keeps its last value.
            std::istringstream fields(line.substr(startAt + 1));
            for (std::string f; fields >> f;) {
                const size_t eq = f.find('=');
                if (eq != std::string::npos) d.fields[f.substr(0, eq)] = f.substr(eq + 1);
            }
            out.push_back(d);
        } else if (line.size() > 4 && line.compare(line.size() - 4, 4, " eos") == 0) {
            // Reached only for a line longer than 4 characters that ends in " eos", so a bare "
            // eos" is passed over.
            DumpLine d;
            d.pin = line.substr(0, line.size() - 4);
            d.eos = true;
            out.push_back(d);
        }
    }
    return out;
}

}  // namespace vorn::test
