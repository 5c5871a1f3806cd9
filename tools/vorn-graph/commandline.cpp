#include "tools/vorn-graph/commandline.h"

#include <cstring>

namespace {

// A day: longer runs are stopped with a signal.
constexpr unsigned kMaxSeconds = 86400;

bool ParseSeconds(const std::string& text, unsigned* pSeconds) {
    if (text.empty() || text.size() > 6) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > kMaxSeconds) return false;
    *pSeconds = value;
    return true;
}

}  // namespace

const char* CCommandLine::Usage() {
    return "usage: vorn-graph [--prefix DIR] [--seconds N] [--key-file FILE] FILTER [location=PATH] [Name=value]... "
           "[! FILTER ...]\n"
           "       vorn-graph [--prefix DIR] [--seconds N] [--key-file FILE] render FILE [Name=value]... [--dump]\n"
           "       (either form) --nocrc: dump lines carry crc=- instead of each sample's CRC-32\n"
           "FILTER is a registered filter's friendly name, a braced CLSID, or dump.\n"
           "render --dump: each elementary stream of FILE (what its demultiplexer delivers) ends in a dump sink.\n"
           "--key-file: the first line of FILE is the key text that demultiplexers get for encrypted streams.\n";
}

bool CCommandLine::Parse(int argc, char** argv, std::string* pError) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            m_help = true;
            return true;
        } else if (arg == "--key-file") {
            if (i + 1 == argc) {
                *pError = arg + " needs a value";
                return false;
            }
            m_keyFile = argv[++i];
        } else if (arg == "--prefix" || arg == "--seconds") {
            if (i + 1 == argc) {
                *pError = arg + " needs a value";
                return false;
            }
            const std::string value = argv[++i];
            if (arg == "--prefix") {
                m_prefix = value;
            } else if (!ParseSeconds(value, &m_seconds)) {
                *pError = "--seconds needs a whole number of seconds from 1 to 86400, not '" + value + "'";
                return false;
            }
        } else if (arg.rfind("--prefix=", 0) == 0) {
            m_prefix = arg.substr(9);
        } else if (arg.rfind("--seconds=", 0) == 0) {
            if (!ParseSeconds(arg.substr(10), &m_seconds)) {
                *pError = "--seconds needs a whole number of seconds from 1 to 86400, not '" + arg.substr(10) + "'";
                return false;
            }
        } else if (arg == "--dump") {
            m_dump = true;
        } else if (arg == "--nocrc") {
            m_dumpCrc = false;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            *pError = "unknown option " + arg;
            return false;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) {
        *pError = "no graph given";
        return false;
    }
    if (words[0] == "render") {
        m_render = true;
        if (words.size() < 2) {
            *pError = "render takes exactly one file";
            return false;
        }
        m_file = words[1];
        if (!m_dumpCrc && !m_dump) {
            *pError = "--nocrc goes with a dump";
            return false;
        }
        for (size_t i = 2; i < words.size(); ++i) {
            const size_t eq = words[i].find('=');
            if (eq == std::string::npos || eq == 0 || words[i].compare(0, eq, "location") == 0) {
                *pError = "render takes exactly one file";
                return false;
            }
            m_renderProperties.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
        }
        return true;
    }
    if (m_dump) {
        *pError = "--dump goes with render";
        return false;
    }
    Element element;
    bool open = false;
    for (const std::string& word : words) {
        if (word == "!") {
            if (!open) {
                *pError = "'!' must stand between two filters";
                return false;
            }
            m_elements.push_back(std::move(element));
            element = Element();
            open = false;
        } else if (!open) {
            if (word.empty()) {
                *pError = "empty filter name";
                return false;
            }
            element.filter = word;
            open = true;
        } else {
            const size_t eq = word.find('=');
            if (eq == std::string::npos || eq == 0) {
                *pError = "'" + word + "' after filter '" + element.filter + "' is not Name=value (missing '!'?)";
                return false;
            }
            const std::string name = word.substr(0, eq);
            if (name == "location") {
                element.hasLocation = true;
                element.location = word.substr(eq + 1);
            } else {
                element.properties.emplace_back(name, word.substr(eq + 1));
            }
        }
    }
    if (!open) {
        *pError = "'!' must stand between two filters";
        return false;
    }
    m_elements.push_back(std::move(element));
    for (const Element& e : m_elements) {
        if (e.filter == "dump" && (e.hasLocation || !e.properties.empty())) {
            *pError = "dump takes no settings";
            return false;
        }
    }
    if (m_elements.front().filter == "dump") {
        *pError = "dump is a sink: it cannot start a graph";
        return false;
    }
    if (!m_dumpCrc && m_elements.back().filter != "dump") {
        *pError = "--nocrc goes with a dump";
        return false;
    }
    return true;
}
