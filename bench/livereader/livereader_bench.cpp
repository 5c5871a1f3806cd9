// Throughput of the live network reader over 127.0.0.1: a server sends the
// same 256 MiB once to a plain blocking socket reader and once to the
// reader's component, read as the demultiplexer's pull reads it (ReadData
// with a 100 ms time-out, up to 8192 bytes at a time, then 65536), in the
// same run, with the reader's default window (32 MiB). Counters: MB/s of
// each, the reader's share of the plain socket's speed, and the resident
// memory the reader's run added (the window fills as far as the consumer
// lags behind the socket). A consumer that falls behind by more than the
// window fails its read (LIVEREADER_E_BEFORE_WINDOW), printed as such.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/atl/comptr.h"
#include "kernel.h"
#include "interfaces/streamingasyncreader.h"
#include "streams.h"
#include "tests/livereader/streamserver.h"
#include "vornmedia.h"
#include "winerror.h"

namespace {

using livetest::ServerConnection;
using livetest::StreamServer;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 1 << 20;
constexpr int kBlocks = 256;
constexpr uint64_t kTotal = static_cast<uint64_t>(kBlock) * kBlocks;

void SendAll(ServerConnection& c) {
    const livetest::Bytes block(kBlock, 0x5A);
    for (int i = 0; i < kBlocks; ++i) {
        if (!c.Send(block)) return;
    }
}

double PlainSocketSeconds() {
    StreamServer server([](ServerConnection& c) { SendAll(c); });
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.Port());
    const auto start = Clock::now();
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    std::vector<char> buffer(65536);
    uint64_t done = 0;
    while (done < kTotal) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return done == kTotal ? seconds : -1;
}

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);

HRESULT CreateReader(IBaseFilter** ppFilter) {
    static HMODULE module = LoadLibraryA(VORN_LIVEREADER_PATH);
    if (!module) return E_FAIL;
    auto entry =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    CComPtr<IClassFactory> factory;
    HRESULT hr = entry ? entry(CLSID_LiveNetworkReader, IID_IClassFactory, reinterpret_cast<void**>(&factory)) : E_FAIL;
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
}

double ReaderSeconds(LONG cbRead) {
    StreamServer server([](ServerConnection& c) { SendAll(c); });
    CComPtr<IBaseFilter> filter;
    if (FAILED(CreateReader(&filter))) return -1;
    CComQIPtr<IFileSourceFilter> source(filter);
    const auto start = Clock::now();
    if (source->Load(server.WideUrl().c_str(), nullptr) != S_OK) return -1;
    CComPtr<IEnumPins> pins;
    IPin* pin = nullptr;
    filter->EnumPins(&pins);
    if (pins->Next(1, &pin, nullptr) != S_OK) return -1;
    CComPtr<IStreamingAsyncReader> live;
    pin->QueryInterface(IID_IStreamingAsyncReader, reinterpret_cast<void**>(&live));
    pin->Release();
    std::vector<BYTE> buffer(static_cast<size_t>(cbRead));
    LONGLONG position = 0;
    while (static_cast<uint64_t>(position) < kTotal) {
        LONG n = 0;
        const HRESULT hr = live->ReadData(100, position, cbRead, buffer.data(), &n);
        if (hr == HRESULT_FROM_WIN32(10060L)) continue;
        if (FAILED(hr)) {
            std::fprintf(stderr, "ReadData at %lld: 0x%08x\n", static_cast<long long>(position),
                         static_cast<unsigned>(hr));
            return -1;
        }
        position += n;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void BM_LiveReaderBesideSocket(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const LONG cbRead = static_cast<LONG>(state.range(0));
    double socketSeconds = 0, readerSeconds = 0;
    long residentGrowth = 0;
    for (auto _ : state) {
        const double s = PlainSocketSeconds();
        const long before = ResidentKiB();
        const double r = ReaderSeconds(cbRead);
        residentGrowth = std::max(residentGrowth, ResidentKiB() - before);
        if (s <= 0 || r <= 0) {
            state.SkipWithError("a transfer failed");
            break;
        }
        socketSeconds += s;
        readerSeconds += r;
        state.SetIterationTime(r);
    }
    const double mb = static_cast<double>(kTotal) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["socket_MBps"] = mb / socketSeconds;
    state.counters["reader_MBps"] = mb / readerSeconds;
    state.counters["reader_vs_socket"] = socketSeconds / readerSeconds;
    state.counters["rss_growth_KiB"] = static_cast<double>(residentGrowth);
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
    CoUninitialize();
}
BENCHMARK(BM_LiveReaderBesideSocket)
    ->Arg(8192)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
