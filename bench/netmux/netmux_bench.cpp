// Samples through the multiplexer into packets: an upstream thread delivers
// timed samples to one input, the worker interleaves and frames them, and a
// sink that only counts takes the output samples. Throughput is the sample
// bytes delivered per second, for audio-sized (512 B) and video-sized
// (64 KiB) samples, beside memcpy of the same bytes in the same run; and
// with AES encryption on (both key sizes), beside OpenSSL's AES-CBC over
// the same records (sample header, sample bytes, padding) in the same run,
// printed with the ratio at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel.h"
#include "netmux/basemuxoutputpin.h"
#include "tests/netmux/muxtestfilters.h"
#include "netmux/netmux.h"
#include "bench/ratioreporter.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

using namespace muxtest;

// A sending graph without a graph manager: source -> multiplexer -> sink.
class Chain {
public:
    Chain(const CMediaType& mt, LONG cbSample, NetMux_Encryption mode = NetMux_Encryption_None)
        : m_mux(new CNetMux(nullptr)), m_sink(new SinkFilter(false, false)) {
        m_mux.get()->put_UseEncryption(mode);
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

void BM_Multiplex(benchmark::State& state, bool audio, NetMux_Encryption mode) {
    const size_t cb = (size_t)state.range(0);
    // 20 ms audio frames, 40 ms video frames: the default 5 s queue limit
    // holds the producer back when the worker falls behind.
    const REFERENCE_TIME duration = audio ? 200000 : 400000;
    Chain chain(audio ? AudioType(16000, MEDIASUBTYPE_RAW_AAC1) : VideoType(0), (LONG)cb, mode);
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

// OpenSSL's AES-CBC with a zero vector over what the multiplexer encrypts
// for each sample: the 18-byte sample header, the sample and the padding.
void BM_OpenSslCbc(benchmark::State& state, int bits) {
    const size_t cb = (size_t)state.range(0);
    const size_t cbRecord = 18 + cb;
    std::vector<BYTE> plain(cbRecord + 16 - cbRecord % 16, (BYTE)(16 - cbRecord % 16));
    const std::vector<BYTE> pattern = Pattern(cb);
    std::memcpy(plain.data() + 18, pattern.data(), cb);
    std::vector<BYTE> out(plain.size());
    const BYTE key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    const BYTE iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), (int)plain.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed((LONGLONG)state.iterations() * (LONGLONG)cb);
}

BENCHMARK_CAPTURE(BM_Multiplex, audio, true, NetMux_Encryption_None)->Arg(512)->UseRealTime();
BENCHMARK_CAPTURE(BM_Multiplex, video, false, NetMux_Encryption_None)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(512)->Arg(65536);
BENCHMARK_CAPTURE(BM_Multiplex, video_aes128, false, NetMux_Encryption_AES_128)->Arg(65536)->UseRealTime();
BENCHMARK_CAPTURE(BM_Multiplex, video_aes256, false, NetMux_Encryption_AES_256)->Arg(65536)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenSslCbc, aes128, 128)->Arg(65536);
BENCHMARK_CAPTURE(BM_OpenSslCbc, aes256, 256)->Arg(65536);

}  // namespace

// A prefix of its own, so that the run touches no user's registry.
int main(int argc, char** argv) {
    char dir[] = "/tmp/bench_netmux.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    vorn::SetPrefix(std::string(dir) + "/prefix");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter({
        {"BM_Multiplex/video/65536/real_time", "BM_Memcpy/65536"},
        {"BM_Multiplex/video_aes128/65536/real_time", "BM_OpenSslCbc/aes128/65536"},
        {"BM_Multiplex/video_aes256/65536/real_time", "BM_OpenSslCbc/aes256/65536"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    return 0;
}
