// vorn-graph's command line:
//   vorn-graph [options] ELEMENT [! ELEMENT]...
//   vorn-graph [options] render FILE [Name=value]... [--dump]
// ELEMENT is a filter (friendly name, braced CLSID, or the built-in sink
// `dump`) followed by its settings: `location=PATH-OR-URL` and
// `Name=value` properties. Options: --prefix DIR, --seconds N, --dump,
// --key-file FILE (the key text for encrypted streams; see keysite.h),
// --nocrc (dump sinks skip the CRC-32 of each sample, so that timing a
// dump measures the path that delivers the samples, not the checksum).
// render --dump follows the file's streams through the filters graph
// building picks until they are elementary streams (what a demultiplexer
// delivers) and ends each in a dump sink, so decoders and renderers are
// never part of a dump.
// A source filter's properties are set before it loads its location, other
// filters' after. Properties after render FILE go to the source filter before it loads FILE
// (e.g. User= and Password= of the live network reader).
#pragma once

#include <string>
#include <utility>
#include <vector>

class CCommandLine {
public:
    struct Element {
        std::string filter;
        bool hasLocation = false;
        std::string location;
        std::vector<std::pair<std::string, std::string>> properties;
    };

    // false with a message for a command line that cannot be run.
    bool Parse(int argc, char** argv, std::string* pError);
    static const char* Usage();

    bool m_help = false;
    std::string m_prefix;
    // 0: run until the graph completes or fails.
    unsigned m_seconds = 0;
    bool m_render = false;
    std::string m_file;
    std::vector<std::pair<std::string, std::string>> m_renderProperties;
    bool m_dump = false;
    // false with --nocrc: a dump prints crc=- for every sample.
    bool m_dumpCrc = true;
    std::string m_keyFile;
    std::vector<Element> m_elements;
};
