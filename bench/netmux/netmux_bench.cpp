// Samples through the multiplexer into packets: an upstream thread delivers
// timed samples to one input, the worker interleaves and frames them, and a
// sink that only counts takes the output samples. Throughput is the sample
// bytes delivered per second, for audio-sized (512 B) and video-sized
// (64 KiB) samples, beside memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel.h"
#include "basemuxoutputpin.h"
#include "muxtestfilters.h"
#include "netmux.h"
#include "traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

using namespace muxtest;

// A sending graph without a graph manager: source -> multiplexer -> sink.
class Chain {
public:
    Chain(const CMediaType& mt, LONG cbSample) : m_mux(new CNetMux(nullptr)), m_sink(new SinkFilter(false, false)) {
        m_source = new SourceFilter(mt, cbSample, 4);
        m_sourceRef.reset(new Ref<SourceFilter>(m_source));
        ConnectPins(m_source->Pin(), static_cast<IPin*>(m_mux.get()->GetPin(0)));
        ConnectPins(static_cast<IPin*>(m_mux.get()->GetOutputPin()), m_sink.get()->Pin());
        m_sink.get()->Pause();
        m_mux.get()->Pause();
        m_source->Pause();
    }
    ~Chain() {
        m_mux.get()->Stop();
        m_source->Stop();
        m_sink.get()->Stop();
        DisconnectPins(m_source->Pin(), static_cast<IPin*>(m_mux.get()->GetPin(0)));
        DisconnectPins(static_cast<IPin*>(m_mux.get()->GetOutputPin()), m_sink.get()->Pin());
    }
    SourceFilter* Source() { return m_source; }
    SinkFilter* Sink() { return m_sink.get(); }

private:
    Ref<CNetMux> m_mux;
    Ref<SinkFilter> m_sink;
    SourceFilter* m_source;
    std::unique_ptr<Ref<SourceFilter>> m_sourceRef;
};

void BM_Multiplex(benchmark::State& state, bool audio) {
    const size_t cb = (size_t)state.range(0);
    // 20 ms audio frames, 40 ms video frames: the default 5 s queue limit
    // holds the producer back when the worker falls behind.
    const REFERENCE_TIME duration = audio ? 200000 : 400000;
    Chain chain(audio ? AudioType(16000, MEDIASUBTYPE_RAW_AAC1) : VideoType(0), (LONG)cb);
    OutgoingSample sample = Timed(cb, 0, duration, true);
    LONGLONG n = 0;
    for (auto _ : state) {
        sample.start = n * duration;
        sample.stop = sample.start + duration;
        sample.sync = audio || n % 25 == 0;
        if (FAILED(chain.Source()->Deliver(sample))) {
            state.SkipWithError("delivery failed");
            break;
        }
        ++n;
    }
    // The last samples are written once the end of the stream drains them.
    chain.Source()->DeliverEndOfStream();
    if (!chain.Sink()->WaitForEndOfStream(60000)) state.SkipWithError("no end of stream");
    state.SetBytesProcessed(n * (LONGLONG)cb);
}

void BM_Memcpy(benchmark::State& state) {
    const size_t cb = (size_t)state.range(0);
    std::vector<BYTE> src = Pattern(cb), dst(cb);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), cb);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((LONGLONG)state.iterations() * (LONGLONG)cb);
}

BENCHMARK_CAPTURE(BM_Multiplex, audio, true)->Arg(512)->UseRealTime();
BENCHMARK_CAPTURE(BM_Multiplex, video, false)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(512)->Arg(65536);

}  // namespace

// A prefix of its own, so that the run touches no user's registry.
int main(int argc, char** argv) {
    char dir[] = "/tmp/bench_netmux.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    vorn::SetPrefix(std::string(dir) + "/prefix");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    return 0;
}
