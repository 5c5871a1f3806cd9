// What the playback tests share: the components of the build registered
// into the test program's fresh prefix, media files made by the ffmpeg
// program, stored stream files made from them by the multiplexer (run by
// vorn-graph as a user would), and the reading and measuring of WAV
// captures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace playbacktest {

// Registers the runtime, the graph manager, the media file source, the
// multiplexer, the demultiplexer, the decoders, the renderers and the play
// control. false (with a test failure) when vorn-regsvr fails.
bool RegisterComponents();

// Runs ffmpeg with the given arguments after "-y"; false with a failure.
bool Ffmpeg(const std::vector<std::string>& args);

// Media File Source ! multiplexer ! File writer, through vorn-graph.
bool MakeStreamFile(const std::string& media, const std::string& zks);

// The lavfi input of a picture whose upper half is red and lower half blue,
// 320 x 240 at 25 pictures per second.
std::vector<std::string> RedOverBlue();

struct Wav {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
};

// A canonical PCM WAV file; false when it is not one.
bool ReadWav(const std::string& path, Wav* pWav);

// The frequency of a tone in channel `channel` of interleaved samples,
// from its rising zero crossings.
double ToneFrequency(const std::vector<int16_t>& samples, int channels, int channel, int rate);
// The root mean square of channel `channel`, over the frames [from, to).
double Rms(const std::vector<int16_t>& samples, int channels, int channel, size_t from, size_t to);

}  // namespace playbacktest
