// What ffprobe (Debian's FFmpeg programs, a process of its own) says about a
// media file: its streams with their codec setup data, and every packet in
// file order with its bytes. The tests compare the source filter's output
// with this, so that the expectations do not come from the filter's own
// use of libavformat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mediatest {

struct ProbedStream {
    int index = -1;
    std::string codecName;
    std::string codecType;
    int64_t timeBaseNum = 0;
    int64_t timeBaseDen = 1;
    std::optional<int64_t> startPts;
    int64_t bitRate = 0;
    int sampleRate = 0;
    int channels = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> extradata;
};

struct ProbedPacket {
    int stream = -1;
    std::optional<int64_t> pts;
    std::optional<int64_t> dts;
    int64_t duration = 0;
    bool key = false;
    std::vector<uint8_t> data;
};

struct ProbedFile {
    std::vector<ProbedStream> streams;
    std::vector<ProbedPacket> packets;

    // The packets of one stream, in file order.
    std::vector<ProbedPacket> PacketsOf(int stream) const;
    // The time (100 ns) that the file starts at: the earliest start of its
    // audio and video streams, 0 when none has one.
    int64_t Origin() const;
    // ts in the stream's time base as 100 ns units, rounded to nearest.
    int64_t ToUnits(int stream, int64_t ts) const;
};

// Runs ffprobe on the file. A failure is recorded as a test failure and
// gives an empty result.
ProbedFile Probe(const std::string& path);

// Runs the ffmpeg program with these arguments (after the program name);
// true when it succeeded.
bool RunFfmpeg(const std::vector<std::string>& args);

}  // namespace mediatest
