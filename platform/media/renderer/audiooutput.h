// Where the audio renderer's 16-bit PCM goes: the PulseAudio server, or a
// WAV file when VORN_AUDIO_WAV names one (tests, machines without sound).
// Without either (no server answers) the samples are dropped at their time,
// so playback goes on without sound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class CAudioOutput {
public:
    virtual ~CAudioOutput() = default;
    // Frames of interleaved 16-bit samples; may block while the device's
    // buffer is full. false on a write failure (the output is then dead).
    virtual bool Write(const int16_t* pFrames, size_t cFrames) = 0;
    // How long written samples wait in the device before they are heard, in
    // 100 ns units: the renderer hands them over that much ahead of time.
    virtual int64_t Latency() const { return 0; }

    // The output for a stream of the given format, as the environment says.
    static std::unique_ptr<CAudioOutput> Open(int rate, int channels);
};

// A canonical 44-byte-header WAV file. The header's lengths are written
// when the file is closed, and the file is flushed after every write, so a
// reader sees whole samples while it plays.
class CWavOutput : public CAudioOutput {
public:
    ~CWavOutput() override;
    static std::unique_ptr<CWavOutput> Create(const std::string& path, int rate, int channels);
    bool Write(const int16_t* pFrames, size_t cFrames) override;

private:
    CWavOutput(FILE* pFile, int channels);
    void WriteHeader();

    FILE* m_pFile;
    int m_rate = 0;
    int m_channels;
    uint64_t m_cbData = 0;
};
