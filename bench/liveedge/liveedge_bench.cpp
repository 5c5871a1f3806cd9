// The live-edge scan that runs inside Run before a live pull starts, over a
// reader holding 1, 8 or 32 MiB of 64 KiB sample packets, beside memcpy of
// the same bytes in the same 1 KiB reads. Two layouts: a header group every
// 1 MiB (the scan reads back to the newest one and forward from it), and a
// single header at the start of what the reader holds (the worst case: every
// byte is read twice, back and forward). The counter memcpy_ratio is the
// scan's time over the copy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tests/netdmx/dmxtestfilters.h"
#include "netdmx/netdmx.h"
#include "tests/netdmx/streambytes.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

using dmxtest::Bytes;

constexpr size_t kSampleBytes = 65536;
constexpr size_t kMiB = 1 << 20;

Bytes Stream(size_t cbTotal, size_t cbHeaderEvery) {
    dmxtest::StreamWriter w;
    size_t nextHeader = 0;
    for (int i = 0; w.bytes().size() < cbTotal; i++) {
        if (w.bytes().size() >= nextHeader) {
            w.Header(1, i);
            nextHeader += cbHeaderEvery;
        }
        w.Sample(0, dmxtest::kSync | dmxtest::kTimes, 1000000 + i, 1, Bytes(kSampleBytes, (uint8_t)i));
    }
    return w.bytes();
}

// The same bytes as the scan reads them, in 1 KiB reads.
double CopySeconds(const Bytes& bytes, int64_t iterations) {
    std::vector<BYTE> target(1024);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t n = 0; n < iterations; n++) {
        for (size_t pos = 0; pos < bytes.size(); pos += 1024) {
            const size_t cb = std::min<size_t>(1024, bytes.size() - pos);
            std::memcpy(target.data(), bytes.data() + pos, cb);
            benchmark::DoNotOptimize(target.data());
        }
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Scan(benchmark::State& state, size_t cbHeaderEvery) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const size_t cbTotal = (size_t)state.range(0) * kMiB;
    dmxtest::ReaderScript script;
    script.live = true;
    script.bytes = Stream(cbTotal, cbHeaderEvery ? cbHeaderEvery : cbTotal + 1);
    script.arrived = script.bytes.size();
    auto* source = new dmxtest::TestReaderSource(script);
    source->AddRef();
    IStreamingAsyncReader* reader = nullptr;
    source->Pin()->QueryInterface(IID_IStreamingAsyncReader, (void**)&reader);
    HRESULT hr = S_OK;
    CNetDmx* dmx = static_cast<CNetDmx*>(CNetDmx::CreateInstance(nullptr, &hr));
    dmx->NonDelegatingAddRef();

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        LONGLONG pos = 0, time = 0;
        if (dmx->FindLiveSyncPoint(reader, &pos, &time) != S_OK) {
            state.SkipWithError("no sync point found");
            break;
        }
        source->TakeReadAvailablePositions();
    }
    const double scan = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double copy = CopySeconds(script.bytes, (int64_t)state.iterations());
    state.counters["memcpy_ratio"] = copy > 0 ? scan / copy : 0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)script.bytes.size());

    dmx->NonDelegatingRelease();
    reader->Release();
    source->Release();
    CoUninitialize();
}

void ScanHeaderEveryMiB(benchmark::State& state) { Scan(state, kMiB); }
void ScanSingleHeader(benchmark::State& state) { Scan(state, 0); }

BENCHMARK(ScanHeaderEveryMiB)
    ->Name("BM_LiveEdgeScan_HeaderEveryMiB/MiB")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ScanSingleHeader)
    ->Name("BM_LiveEdgeScan_SingleHeader/MiB")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
