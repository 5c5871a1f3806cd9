/*
 * Helpers that run external programs and measure decoded sound. Each program runs through RunChild
 * with a 120-second limit. A nonzero exit both records a gtest failure, with the child's output,
 * and returns false, so callers can stop early. ReadWav accepts only a fixed 44-byte PCM header
 * and copies the interleaved 16-bit samples. ToneFrequency and Rms measure one channel of such
 * interleaved samples, counted in frames.
 */
#include "tests/platform/media/playback/playbackfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/childprocess.h"
#include "tests/support/testsupport.h"

namespace playbacktest {

namespace {

// Reads n bytes starting at off as a little-endian number with no bounds check, so callers must
// check the length first. For example, bytes 0x80 0xBB give 0xBB80 = 48000.
uint32_t Le(const std::vector<uint8_t>& b, size_t off, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    return v;
}

}  // namespace

// All component paths go to one vorn-regsvr run under the test prefix. The child's output and
// errors are printed only when it fails.
bool RegisterComponents() {
    const vorn::test::ChildResult r = vorn::test::RunChild(
        {VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), VORN_DSHOWRT_PATH, VORN_GRAPH_PATH, VORN_MEDIASOURCE_PATH,
         VORN_NETMUX_PATH, VORN_NETDMX_PATH, VORN_DECODER_PATH, VORN_RENDERER_PATH, VORN_PLAYOBJECT_PATH},
        120);
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    return r.exitCode == 0;
}

bool Ffmpeg(const std::vector<std::string>& args) {
    // -y overwrites files that already exist. -nostdin keeps ffmpeg from reading the test's input.
    // -loglevel error leaves only real errors in r.errors for the failure message.
    std::vector<std::string> argv = {VORN_FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vorn::test::ChildResult r = vorn::test::RunChild(argv, 120);
    EXPECT_EQ(r.exitCode, 0) << "ffmpeg failed: " << r.errors;
    return r.exitCode == 0;
}

// Every token is a separate argument, and "!" joins two elements, so the properties follow the
// element they set.
bool MakeStreamFile(const std::string& media, const std::string& zks) {
    const vorn::test::ChildResult r =
        vorn::test::RunChild({VORN_GRAPH, "Media File Source", "location=" + media, "!",
                              "VORN Network Multiplexer (2.0)", "!", "File writer", "location=" + zks},
                             120);
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    return r.exitCode == 0;
}

std::vector<std::string> RedOverBlue() {
    return {"-f", "lavfi", "-i", "color=c=red:size=320x240:rate=25,drawbox=x=0:y=120:w=320:h=120:color=blue:t=fill"};
}

bool ReadWav(const std::string& path, Wav* pWav) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the canonical layout passes: RIFF/WAVE, a PCM format tag (1) at 20, 16 bits at 34, and
    // the data chunk directly at 36. Extra chunks or float samples make it return false.
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0 ||
        Le(b, 20, 2) != 1 || Le(b, 34, 2) != 16 || std::memcmp(b.data() + 36, "data", 4) != 0)
        return false;
    Wav wav;
    wav.channels = static_cast<int>(Le(b, 22, 2));
    wav.rate = static_cast<int>(Le(b, 24, 4));
    // The data size is clipped to the bytes actually present, so a header whose size field
    // overstates the file reads only what is there. An odd trailing byte is dropped by the
    // division by 2.
    const size_t cbData = std::min<size_t>(Le(b, 40, 4), b.size() - 44);
    wav.samples.resize(cbData / 2);
    std::memcpy(wav.samples.data(), b.data() + 44, wav.samples.size() * 2);
    // On every false return *pWav is left untouched.
    if (wav.channels < 1) return false;
    *pWav = std::move(wav);
    return true;
}

// Counts rising transitions from below -peak/4 to above +peak/4 and divides the number of whole
// periods between the first and last by the frames between them. For example, 440 Hz at 48000
// crosses about every 109.09 frames, and over one second 439 periods span about 47890 frames,
// giving 439 * 48000 / 47890 ≈ 440. It returns 0 for near-silence (peak below 4) or fewer than two
// crossings.
double ToneFrequency(const std::vector<int16_t>& samples, int channels, int channel, int rate) {
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    int peak = 0;
    for (size_t i = 0; i < frames; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(samples[i * channels + channel])));
    // Crossings count with hysteresis of a quarter of the peak, so that the
    // low noise of a codec's priming adds none.
    const int threshold = peak / 4;
    if (threshold == 0) return 0.0;
    size_t first = 0, last = 0, crossings = 0;
    bool below = false;
    for (size_t i = 0; i < frames; ++i) {
        const int v = samples[i * channels + channel];
        if (v < -threshold) {
            below = true;
        } else if (below && v > threshold) {
            below = false;
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2 || last == first) return 0.0;
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

// The range is clamped to the frames present, and an empty or inverted range gives 0. The tests
// use frames 4800 to 43200, which skips the first tenth of a second at 48 kHz.
double Rms(const std::vector<int16_t>& samples, int channels, int channel, size_t from, size_t to) {
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    to = std::min(to, frames);
    if (from >= to) return 0.0;
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double v = samples[i * channels + channel];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace playbacktest
