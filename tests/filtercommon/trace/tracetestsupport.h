// Helpers of the trace tests: the trace file, the process's trace mapping,
// trace components loaded into the test process, and a child process that
// keeps the trace file to itself.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/filtercommon/trace/tracecomponent.h"
#include "windows.h"

class CTraceSink;

namespace tracetest {

// The host path of "c:\VORNTrace.txt" in the test prefix.
std::string TraceFilePath();
// Its contents, or "" when it does not exist.
std::string ReadTraceFile();
void DeleteTraceFile();
// Polls the file for the text for up to timeoutMs.
bool WaitForTraceText(const std::string& text, DWORD timeoutMs = 10000);
// How often the text occurs in the file.
int CountInTraceFile(const std::string& text);

// The trace mapping of this process, opened by the name computed here (not
// by the library): "<pid as %08X>.322.c:/VORNTrace.txt".
std::string TraceMappingName();
bool TraceMappingExists();
// Slot 0 of the mapping, read under its spin lock; NULL when there is no
// mapping.
CTraceSink* MappedTraceSink();

// A trace component loaded with LoadLibraryA (dlopen, RTLD_LOCAL).
class TraceComponent {
public:
    explicit TraceComponent(const char* path) : m_path(path) {}
    ~TraceComponent() { Unload(); }
    TraceComponent(const TraceComponent&) = delete;
    TraceComponent& operator=(const TraceComponent&) = delete;

    // False (with a test failure) when the component or an entry point is
    // missing.
    bool Load();
    // FreeLibrary, then a test failure when the object is still mapped (its
    // static destructors, which let go of the sink, would not have run).
    void Unload();
    bool Loaded() const { return m_hModule != NULL; }

    void Trace(const std::string& line) { m_pfnTrace(line.c_str()); }
    std::string FormatPrefix(const std::string& line);
    // Whether FormatTracePrefix returned the line itself.
    bool FormatReturnsLineUnchanged(const std::string& line);
    const char* TraceHResultName(HRESULT hr) { return m_pfnHResultName(hr); }
    const void* FlagsAddress() { return m_pfnFlagsAddress(); }
    CTraceSink* Sink() { return (CTraceSink*)m_pfnSink(); }

private:
    std::string m_path;
    HMODULE m_hModule = NULL;
    PFN_TC_TRACE m_pfnTrace = nullptr;
    PFN_TC_FORMAT_PREFIX m_pfnFormatPrefix = nullptr;
    PFN_TC_TRACE_HRESULT_NAME m_pfnHResultName = nullptr;
    PFN_TC_TRACE_FLAGS_ADDRESS m_pfnFlagsAddress = nullptr;
    PFN_TC_SINK m_pfnSink = nullptr;
};

// A child process that opens the trace file with share mode 0 through the
// platform's CreateFile, so every other opener gets a sharing violation.
class ExclusiveTraceFileHolder {
public:
    // dwReleaseAfterMs 0: the child keeps the file until Release.
    explicit ExclusiveTraceFileHolder(DWORD dwReleaseAfterMs);
    ~ExclusiveTraceFileHolder() { Release(); }
    ExclusiveTraceFileHolder(const ExclusiveTraceFileHolder&) = delete;
    ExclusiveTraceFileHolder& operator=(const ExclusiveTraceFileHolder&) = delete;

    // Whether the child holds the file (it has told us so).
    bool Holding() const { return m_bHolding; }
    // Lets the child close the file and waits for it to exit.
    void Release();

private:
    pid_t m_pid = -1;
    int m_fdRelease = -1;
    bool m_bHolding = false;
};

}  // namespace tracetest
