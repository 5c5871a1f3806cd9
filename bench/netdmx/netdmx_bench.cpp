// The demultiplexer's receive path (find and check each packet, rebuild its
// sample and copy it into an output sample handed to the output queue),
// for audio-sized (1 KB) and video-sized (64 KB) sample packets, beside
// memcpy of the same bytes. The bytes come from memory in 8 KiB blocks, the
// size of the pull allocator's buffers, as the pull thread hands them to the
// filter; one output, connected to a sink that takes every sample at once.
// Then the same with AES encryption (both key sizes; each block a header
// group of its own, so every block also verifies a key exchange and derives
// a key), beside OpenSSL's AES-CBC decrypting the same ciphertext, printed
// with the ratio at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tests/support/aeslayer.h"
#include "netdmx/basedmxoutputpin.h"
#include "tests/netdmx/dmxtestfilters.h"
#include "netdmx/netdmx.h"
#include "netdmx/netdmxsecuritymgr.h"
#include "bench/ratioreporter.h"
#include "tests/netdmx/streambytes.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

using dmxtest::Bytes;

class NullSink;

class NullPin : public CBaseInputPin {
public:
    NullPin(CBaseFilter* pFilter, CCritSec* pLock) : CBaseInputPin("null pin", pFilter, pLock, nullptr, u"In") {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    STDMETHODIMP Receive(IMediaSample* pSample) override {
        HRESULT hr = CBaseInputPin::Receive(pSample);
        return hr == S_OK ? S_OK : hr;
    }
};

class NullSink : public CBaseFilter {
public:
    NullSink() : CBaseFilter("null sink", nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

private:
    CCritSec m_lock;  // filter lock, shared with the pin; outermost
    NullPin m_pin;
};

constexpr char16_t kKeyText[] = u"bench key";

// The key callback of the encrypted runs, registered for the process.
class KeyCallback : public IQVNetDmxSecurity {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IQVNetDmxSecurity) {
            *ppv = static_cast<IQVNetDmxSecurity*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetKey(IUnknown*, IUnknown*, LPWSTR* pKey) override {
        *pKey = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(kKeyText)));
        if (!*pKey) return E_OUTOFMEMORY;
        std::memcpy(*pKey, kKeyText, sizeof(kKeyText));
        return S_OK;
    }
};

void RegisterKeyCallback() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    HRESULT hr = S_OK;
    CUnknown* pObject = CNetDmxSecurityMgr::CreateInstance(nullptr, &hr);
    IQVNetDmxSecurityMgr* pManager = nullptr;
    if (pObject && SUCCEEDED(pObject->NonDelegatingQueryInterface(IID_IQVNetDmxSecurityMgr, (void**)&pManager))) {
        ULONG cookie = 0;
        // Never destroyed: the table holds it until the process ends.
        pManager->RegisterProcessSecurity(NetDmxSecurityMgr_Register_KeepAlive, new KeyCallback(), &cookie);
        pManager->Release();
    }
}

// The demultiplexer connected (header phase from a live reader, so that no
// pull runs) and paused, and one block of 256 sample packets whose sequence
// numbers run on from block to block. Encrypted (mode 1 or 2), the block
// begins with a stream header of its own.
class Harness {
public:
    explicit Harness(size_t cbSample, int mode = 0) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (mode) RegisterKeyCallback();
        dmxtest::StreamWriter w;
        w.Header(1, 0);
        w.Typed(1, dmxtest::DescriptorRecord(0, 0, MEDIATYPE_Audio, GUID_NULL, 0, (int32_t)cbSample, GUID_NULL));
        w.Sample(0, dmxtest::kSync | dmxtest::kTimes, 0, 1, Bytes(cbSample, 1));
        dmxtest::ReaderScript script;
        script.live = true;
        script.bytes = mode ? aeslayer::EncryptStream(w.bytes(), kKeyText, mode) : w.bytes();
        script.arrived = script.bytes.size();
        m_source = new dmxtest::TestReaderSource(script);
        m_source->AddRef();
        HRESULT hr = S_OK;
        m_dmx = static_cast<CNetDmx*>(CNetDmx::CreateInstance(nullptr, &hr));
        m_dmx->NonDelegatingAddRef();
        m_sink = new NullSink;
        m_sink->AddRef();
        m_graph.AddFilter(m_source, u"source");
        m_graph.AddFilter(m_dmx, u"demultiplexer");
        m_graph.AddFilter(m_sink, u"sink");
        m_ok = SUCCEEDED(m_graph.ConnectDirect(m_source->Pin(), m_dmx->GetPin(0), nullptr)) &&
               SUCCEEDED(m_graph.ConnectDirect(m_dmx->GetPin(1), m_sink->GetPin(0), nullptr));
        m_sink->Pause();
        m_dmx->Pause();

        // Back in sync after the header phase: a header, then the block.
        dmxtest::StreamWriter sync(w.nextSequence());
        sync.Header(1, 0);
        m_sync = sync.bytes();
        dmxtest::StreamWriter block(sync.nextSequence());
        if (mode) block.Header(1, 0);
        for (int i = 0; i < 256; i++) {
            block.Sample(0, dmxtest::kSync | dmxtest::kTimes, i, 1, dmxtest::SampleData(0, i, cbSample));
        }
        m_block = mode ? aeslayer::EncryptStream(block.bytes(), kKeyText, mode) : block.bytes();
        if (!mode) m_ok = m_ok && Feed(m_sync) == S_OK;
    }

    ~Harness() {
        m_sample.reset();
        if (m_allocator) m_allocator->Decommit();
        m_dmx->Stop();
        m_sink->Stop();
        m_sink->GetPin(0)->Disconnect();
        m_dmx->GetPin(1)->Disconnect();
        m_source->Pin()->Disconnect();
        m_dmx->GetPin(0)->Disconnect();
        m_graph.RemoveFilter(m_sink);
        m_graph.RemoveFilter(m_dmx);
        m_graph.RemoveFilter(m_source);
        m_sink->Release();
        m_dmx->NonDelegatingRelease();
        m_source->Release();
        CoUninitialize();
    }

    bool ok() const { return m_ok; }
    const Bytes& block() const { return m_block; }

    // The bytes through the receive path in pull-sized blocks, each read
    // into the one pull sample first.
    HRESULT Feed(const Bytes& bytes) {
        if (!m_sample) {
            CreateMemoryAllocator(m_allocator.Out());
            ALLOCATOR_PROPERTIES props = {1, kPullBlock, 1, 0}, actual;
            m_allocator->SetProperties(&props, &actual);
            m_allocator->Commit();
            IMediaSample* pSample = nullptr;
            m_allocator->GetBuffer(&pSample, nullptr, nullptr, 0);
            m_sample.reset(pSample);
        }
        BYTE* pb = nullptr;
        m_sample->GetPointer(&pb);
        for (size_t pos = 0; pos < bytes.size(); pos += kPullBlock) {
            const size_t cb = std::min(bytes.size() - pos, (size_t)kPullBlock);
            std::memcpy(pb, bytes.data() + pos, cb);
            m_sample->SetActualDataLength((LONG)cb);
            HRESULT hr = m_dmx->Receive(0, m_sample.get());
            if (hr != S_OK) return hr;
        }
        return S_OK;
    }

    static constexpr LONG kPullBlock = 8192;

private:
    struct SampleRelease {
        void operator()(IMediaSample* p) const { p->Release(); }
    };

    dmxtest::TestGraph m_graph;
    dmxtest::TestReaderSource* m_source = nullptr;
    CNetDmx* m_dmx = nullptr;
    NullSink* m_sink = nullptr;
    dmxtest::Ref<IMemAllocator> m_allocator;
    std::unique_ptr<IMediaSample, SampleRelease> m_sample;
    Bytes m_sync;
    Bytes m_block;
    bool m_ok = false;
};

void ReceivePath(benchmark::State& state, int mode) {
    Harness harness((size_t)state.range(0), mode);
    if (!harness.ok() || harness.Feed(harness.block()) != S_OK) {
        state.SkipWithError("the demultiplexer could not be set up");
        return;
    }
    for (auto _ : state) {
        if (harness.Feed(harness.block()) != S_OK) {
            state.SkipWithError("Receive failed");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)harness.block().size());
}
BENCHMARK_CAPTURE(ReceivePath, plain, 0)
    ->Name("BM_ReceivePath/sample_bytes")
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReceivePath, aes128, 1)
    ->Name("BM_ReceivePath/aes128/sample_bytes")
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReceivePath, aes256, 2)
    ->Name("BM_ReceivePath/aes256/sample_bytes")
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

// OpenSSL's AES-CBC decrypting the ciphertext of the encrypted block, one
// chain from its stream header on, counted as the block's bytes like the
// receive path.
void OpenSslDecrypt(benchmark::State& state, int mode) {
    const size_t cbSample = (size_t)state.range(0);
    dmxtest::StreamWriter w;
    w.Header(1, 0);
    for (int i = 0; i < 256; i++)
        w.Sample(0, dmxtest::kSync | dmxtest::kTimes, i, 1, dmxtest::SampleData(0, i, cbSample));
    const Bytes block = aeslayer::EncryptStream(w.bytes(), kKeyText, mode);
    std::vector<aeslayer::Packet> packets = aeslayer::SplitPackets(block);
    packets.front().payload.erase(packets.front().payload.begin(), packets.front().payload.begin() + 33);
    const BYTE key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    const BYTE iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<BYTE> out(cbSample + 64);
    for (auto _ : state) {
        EVP_DecryptInit_ex(ctx, mode == 1 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (const aeslayer::Packet& p : packets) {
            int n = 0;
            EVP_DecryptUpdate(ctx, out.data(), &n, p.payload.data(), (int)p.payload.size());
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)block.size());
}
BENCHMARK_CAPTURE(OpenSslDecrypt, aes128, 1)
    ->Name("BM_OpenSslCbcDecrypt/aes128/sample_bytes")
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenSslDecrypt, aes256, 2)
    ->Name("BM_OpenSslCbcDecrypt/aes256/sample_bytes")
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

// The floor: the same bytes copied once, in the same blocks.
void Memcpy(benchmark::State& state) {
    const size_t cbSample = (size_t)state.range(0);
    dmxtest::StreamWriter block;
    for (int i = 0; i < 256; i++) block.Sample(0, dmxtest::kSync, i, 1, dmxtest::SampleData(0, i, cbSample));
    const Bytes& bytes = block.bytes();
    std::vector<BYTE> target(bytes.size());
    for (auto _ : state) {
        for (size_t pos = 0; pos < bytes.size(); pos += Harness::kPullBlock) {
            const size_t cb = std::min(bytes.size() - pos, (size_t)Harness::kPullBlock);
            std::memcpy(target.data() + pos, bytes.data() + pos, cb);
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
}
BENCHMARK(Memcpy)->Name("BM_Memcpy/sample_bytes")->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter({
        {"BM_ReceivePath/sample_bytes/65536", "BM_Memcpy/sample_bytes/65536"},
        {"BM_ReceivePath/aes128/sample_bytes/65536", "BM_OpenSslCbcDecrypt/aes128/sample_bytes/65536"},
        {"BM_ReceivePath/aes256/sample_bytes/65536", "BM_OpenSslCbcDecrypt/aes256/sample_bytes/65536"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
