// The media files of the tests, made once per test program with the ffmpeg
// program in a temporary directory, and ffprobe's view of each (cached).
#pragma once

#include <string>

#include "tests/platform/media/source/mediaprobe.h"

namespace mediatest {

struct MediaFiles {
    std::string av;           // 2 s: H.264 (B-frames, a key frame every 25) and AAC in MP4, index at the end
    std::string avShort;      // 1 s of the same kinds
    std::string faststart;    // like av, with the index in front of the data
    std::string mp3;          // 1 s MP3, 44.1 kHz
    std::string wav;          // 1 s 16-bit PCM, 16 kHz mono
    std::string floatWav;     // 1 s 32-bit float PCM, 8 kHz stereo
    std::string adts;         // 1 s AAC as an ADTS stream (no codec setup data)
    std::string bigFrames;    // PCM in Matroska, one 192000-byte frame per second, no frame sizes in the index
    std::string unsupported;  // MPEG-4 part 2 video only
    std::string refresh;      // 1 s: H.264 with periodic intra refresh (recovery points, one IDR) and AAC in MP4
    std::string fragmented;   // 1 s: H.264 and AAC in fragmented MP4 (no frame durations in the fragments)
    std::string dir;          // a directory for a test's own files
};

// Made at the first call; a failure to make them fails the calling test.
const MediaFiles& Files();

const ProbedFile& ProbeOf(const std::string& path);

}  // namespace mediatest
