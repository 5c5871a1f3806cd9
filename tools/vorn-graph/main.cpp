// vorn-graph: builds a filter graph from a command line of filters joined
// by `!`, runs it until it completes, fails, is interrupted or runs out of
// time, and prints the graph's events on standard error; dump sinks print
// the samples they receive on standard output. See commandline.h for the
// syntax.
//
// Exit status: 0 when the graph ran to its end (or was stopped by a signal
// or --seconds), 1 when building or running it failed (the failing step and
// its HRESULT are printed: among them a rendered stream that no filter
// accepts, a refused key, a live stream that was cut or fell silent) or the
// prefix cannot be used, 2 for a command line that cannot be run.
#include <csignal>
#include <cstdio>
#include <string>

#include "tools/common/codenames.h"
#include "tools/vorn-graph/commandline.h"
#include "tools/vorn-graph/keysite.h"
#include "kernel.h"
#include "objbase.h"
#include "tools/vorn-graph/pipeline.h"

namespace {

volatile sig_atomic_t g_stop = 0;

extern "C" void OnSignal(int) { g_stop = 1; }

int Fail(const std::string& what, HRESULT hr) {
    std::fprintf(stderr, "vorn-graph: %s: %s\n", what.c_str(), CCodeNames::HResult(hr).c_str());
    return 1;
}

int RunGraph(const CCommandLine& commandLine, CKeySite* pKeySite) {
    CPipeline pipeline;
    pipeline.SetDumpCrc(commandLine.m_dumpCrc);
    std::string what;
    HRESULT hr = pipeline.Create(&what);
    if (SUCCEEDED(hr) && pKeySite) hr = pipeline.SetSite(static_cast<IServiceProvider*>(pKeySite), &what);
    if (SUCCEEDED(hr)) {
        hr = commandLine.m_render
                 ? pipeline.BuildRender(commandLine.m_file, commandLine.m_renderProperties, commandLine.m_dump, &what)
                 : pipeline.Build(commandLine.m_elements, &what);
    }
    // A demultiplexer that asked for the key and failed the stream while it
    // connected refused it: a wrong key reads otherwise as a damaged file.
    if (FAILED(hr) && pKeySite && pKeySite->WasAsked()) what += " (the key from --key-file was refused)";
    if (SUCCEEDED(hr)) hr = pipeline.Run(commandLine.m_seconds, &g_stop, &what);
    return FAILED(hr) ? Fail(what, hr) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    CCommandLine commandLine;
    std::string error;
    if (!commandLine.Parse(argc, argv, &error)) {
        std::fprintf(stderr, "vorn-graph: %s\n%s", error.c_str(), CCommandLine::Usage());
        return 2;
    }
    if (commandLine.m_help) {
        std::fputs(CCommandLine::Usage(), stdout);
        return 0;
    }
    if (!commandLine.m_prefix.empty()) vorn::SetPrefix(commandLine.m_prefix);
    // An unusable prefix would show only as filters that are not registered.
    if (!vorn::CheckPrefix(&error)) {
        std::fprintf(stderr, "vorn-graph: %s\n", error.c_str());
        return 1;
    }

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    CKeySite keySite;
    if (!commandLine.m_keyFile.empty() && !keySite.Load(commandLine.m_keyFile, &error)) {
        std::fprintf(stderr, "vorn-graph: %s\n", error.c_str());
        return 2;
    }

    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return Fail("cannot initialise COM", hr);
    // The graph and its filters go before COM does.
    int status = RunGraph(commandLine, commandLine.m_keyFile.empty() ? nullptr : &keySite);
    CoUninitialize();
    return status;
}
