#include "tests/filtercommon/trace/tracetestsupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "filtercommon/tracesinkholder.h"

namespace tracetest {

std::string TraceFilePath() { return vorn::HostPath("c:\\VORNTrace.txt"); }

std::string ReadTraceFile() {
    std::ifstream in(TraceFilePath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void DeleteTraceFile() { std::remove(TraceFilePath().c_str()); }

bool WaitForTraceText(const std::string& text, DWORD timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadTraceFile().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int CountInTraceFile(const std::string& text) {
    std::string file = ReadTraceFile();
    int count = 0;
    for (size_t at = file.find(text); at != std::string::npos; at = file.find(text, at + text.size())) ++count;
    return count;
}

std::string TraceMappingName() {
    char name[64];
    std::snprintf(name, sizeof(name), "%08X.322.c:/VORNTrace.txt", (unsigned)GetCurrentProcessId());
    return name;
}

bool TraceMappingExists() {
    HANDLE hMapping = OpenFileMappingA(FILE_MAP_READ, FALSE, TraceMappingName().c_str());
    if (hMapping == NULL) return false;
    CloseHandle(hMapping);
    return true;
}

CTraceSink* MappedTraceSink() {
    HANDLE hMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, TraceMappingName().c_str());
    if (hMapping == NULL) return nullptr;
    auto* pView = (TraceMappingView*)MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TraceMappingView));
    CTraceSink* pSink = nullptr;
    if (pView != nullptr) {
        LockTraceMapping(pView);
        pSink = pView->pSink;
        UnlockTraceMapping(pView);
        UnmapViewOfFile(pView);
    }
    CloseHandle(hMapping);
    return pSink;
}

bool TraceComponent::Load() {
    m_hModule = LoadLibraryA(m_path.c_str());
    if (m_hModule == NULL) {
        ADD_FAILURE() << "cannot load " << m_path;
        return false;
    }
    auto find = [&](const char* name) {
        void* pfn = (void*)GetProcAddress(m_hModule, name);
        if (pfn == nullptr) ADD_FAILURE() << m_path << " has no " << name;
        return pfn;
    };
    m_pfnTrace = (PFN_TC_TRACE)find(TC_TRACE);
    m_pfnFormatPrefix = (PFN_TC_FORMAT_PREFIX)find(TC_FORMAT_PREFIX);
    m_pfnHResultName = (PFN_TC_TRACE_HRESULT_NAME)find(TC_TRACE_HRESULT_NAME);
    m_pfnFlagsAddress = (PFN_TC_TRACE_FLAGS_ADDRESS)find(TC_TRACE_FLAGS_ADDRESS);
    m_pfnSink = (PFN_TC_SINK)find(TC_SINK);
    return m_pfnTrace && m_pfnFormatPrefix && m_pfnHResultName && m_pfnFlagsAddress && m_pfnSink;
}

void TraceComponent::Unload() {
    if (m_hModule == NULL) return;
    FreeLibrary(m_hModule);
    m_hModule = NULL;
    void* h = dlopen(m_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) {
        dlclose(h);
        ADD_FAILURE() << m_path << " stayed loaded after FreeLibrary";
    }
}

std::string TraceComponent::FormatPrefix(const std::string& line) {
    char out[2048];
    return m_pfnFormatPrefix(out, sizeof(out), line.c_str());
}

bool TraceComponent::FormatReturnsLineUnchanged(const std::string& line) {
    char out[2048];
    return m_pfnFormatPrefix(out, sizeof(out), line.c_str()) == line.c_str();
}

ExclusiveTraceFileHolder::ExclusiveTraceFileHolder(DWORD dwReleaseAfterMs) {
    int toParent[2];
    int fromParent[2];
    if (pipe(toParent) != 0 || pipe(fromParent) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        close(toParent[0]);
        close(fromParent[1]);
        HANDLE hFile = CreateFileA("c:\\VORNTrace.txt", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, NULL);
        char held = hFile != INVALID_HANDLE_VALUE ? 1 : 0;
        if (write(toParent[1], &held, 1) != 1) _exit(2);
        if (dwReleaseAfterMs != 0) {
            usleep(dwReleaseAfterMs * 1000);
        } else {
            // Until the parent closes its end or goes away, at most a minute.
            pollfd pfd = {fromParent[0], POLLIN, 0};
            poll(&pfd, 1, 60000);
        }
        if (held) CloseHandle(hFile);
        _exit(held ? 0 : 1);
    }
    close(toParent[1]);
    close(fromParent[0]);
    m_fdRelease = fromParent[1];
    if (m_pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(toParent[0]);
        return;
    }
    pollfd pfd = {toParent[0], POLLIN, 0};
    char held = 0;
    if (poll(&pfd, 1, 10000) == 1 && read(toParent[0], &held, 1) == 1) m_bHolding = held == 1;
    close(toParent[0]);
}

void ExclusiveTraceFileHolder::Release() {
    // The child's poll wakes when the last writer of the pipe closes it.
    if (m_fdRelease >= 0) {
        close(m_fdRelease);
        m_fdRelease = -1;
    }
    if (m_pid > 0) {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

}  // namespace tracetest
