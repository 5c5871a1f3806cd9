/*
 * Chooses and implements the audio renderer's sinks. Open tries a WAV file when VORN_AUDIO_WAV is
 * non-empty, otherwise a PulseAudio simple-API playback stream. When the chosen sink cannot be
 * created, it falls back to an output that discards every frame, and a failed WAV open never falls
 * through to PulseAudio. The WAV output writes a header with zero lengths at creation and rewrites
 * it with the real lengths when destroyed.
 */
#include "platform/media/renderer/audiooutput.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The sound server is asked to keep about this much queued: enough to ride
// over scheduling, short enough that the picture and the sound stay close.
constexpr int kTargetLatencyMs = 100;

// Writes the low n bytes of v, least significant first; the header below uses n of 2 or 4.
void PutLE(uint8_t* p, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class CPulseOutput : public CAudioOutput {
public:
    static std::unique_ptr<CPulseOutput> Create(int rate, int channels) {
        pa_sample_spec spec = {};
        spec.format = PA_SAMPLE_S16LE;
        spec.rate = static_cast<uint32_t>(rate);
        spec.channels = static_cast<uint8_t>(channels);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        // The target queue in bytes for this format: at 48000 Hz stereo, 100 ms is 48000 × 4 × 0.1
        // = 19200 bytes. Every other attribute at -1 leaves that choice to the server.
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyMs * 1000ULL, &spec));
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        int error = 0;
        pa_simple* p =
            pa_simple_new(nullptr, "VORN", PA_STREAM_PLAYBACK, nullptr, "playback", &spec, nullptr, &attr, &error);
        // No server, or a format the server refuses, gives null, and Open then falls back to
        // discarding.
        if (!p) return nullptr;
        return std::unique_ptr<CPulseOutput>(new CPulseOutput(p, channels));
    }
    ~CPulseOutput() override { pa_simple_free(m_p); }
    // 100 ms in 100 ns units is 1,000,000.
    int64_t Latency() const override { return static_cast<int64_t>(kTargetLatencyMs) * 10000; }
    bool Write(const int16_t* pFrames, size_t cFrames) override {
        int error = 0;
        // The byte count is frames × channels × 2 bytes per 16-bit value; pa_simple_write blocks
        // until the server has taken it.
        return pa_simple_write(m_p, pFrames, cFrames * static_cast<size_t>(m_channels) * 2, &error) == 0;
    }

private:
    CPulseOutput(pa_simple* p, int channels) : m_p(p), m_channels(channels) {}
    pa_simple* m_p;
    int m_channels;
};

class CNullOutput : public CAudioOutput {
public:
    // Reports every write as done, so the renderer keeps counting frames while nothing is heard.
    bool Write(const int16_t*, size_t) override { return true; }
};

}  // namespace

std::unique_ptr<CAudioOutput> CAudioOutput::Open(int rate, int channels) {
    const char* wav = std::getenv("VORN_AUDIO_WAV");
    // An empty variable counts as unset.
    if (wav && *wav) {
        std::unique_ptr<CAudioOutput> out = CWavOutput::Create(wav, rate, channels);
        if (out) return out;
        return std::make_unique<CNullOutput>();
    }
    std::unique_ptr<CAudioOutput> out = CPulseOutput::Create(rate, channels);
    if (out) return out;
    return std::make_unique<CNullOutput>();
}

CWavOutput::CWavOutput(FILE* pFile, int channels) : m_pFile(pFile), m_channels(channels) {}

std::unique_ptr<CWavOutput> CWavOutput::Create(const std::string& path, int rate, int channels) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return nullptr;
    std::unique_ptr<CWavOutput> out(new CWavOutput(f, channels));
    out->m_rate = rate;
    // Written with a data length of 0, so the file is a valid WAV from the start.
    out->WriteHeader();
    return out;
}

CWavOutput::~CWavOutput() {
    WriteHeader();
    std::fclose(m_pFile);
}

void CWavOutput::WriteHeader() {
    // Lengths beyond 4 GiB cannot be said; they stay at the largest value.
    const uint32_t cbData =
        static_cast<uint32_t>(std::min<uint64_t>(m_cbData, std::numeric_limits<uint32_t>::max() - 36));
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    PutLE(h + 4, 36 + cbData, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLE(h + 16, 16, 4);
    PutLE(h + 20, 1, 2);  // PCM
    PutLE(h + 22, static_cast<uint32_t>(m_channels), 2);
    PutLE(h + 24, static_cast<uint32_t>(m_rate), 4);
    // Byte rate and block alignment: 44100 Hz stereo gives 176400 bytes a second and 4 bytes a
    // frame.
    PutLE(h + 28, static_cast<uint32_t>(m_rate * m_channels * 2), 4);
    PutLE(h + 32, static_cast<uint32_t>(m_channels * 2), 2);
    PutLE(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    PutLE(h + 40, cbData, 4);
    // The write position is saved so that rewriting at offset 0 does not lose it. At creation end
    // is 0, and the position is left at 44, just after the header.
    const long end = std::ftell(m_pFile);
    std::fseek(m_pFile, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof(h), m_pFile);
    if (end > static_cast<long>(sizeof(h))) std::fseek(m_pFile, end, SEEK_SET);
    std::fflush(m_pFile);
}

bool CWavOutput::Write(const int16_t* pFrames, size_t cFrames) {
    const size_t cb = cFrames * static_cast<size_t>(m_channels) * 2;
    if (std::fwrite(pFrames, 1, cb, m_pFile) != cb) return false;
    // Counts only writes that went through in full.
    m_cbData += cb;
    std::fflush(m_pFile);
    return true;
}
