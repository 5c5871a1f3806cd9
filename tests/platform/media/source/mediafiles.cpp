#include "tests/platform/media/source/mediafiles.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "tests/support/testsupport.h"
#include "annotatedmutex.h"

namespace mediatest {

namespace {

struct Made {
    std::unique_ptr<vorn::test::TempDir> dir;
    MediaFiles files;
    bool ok = true;
};

const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
const std::vector<std::string> kTone48k = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Made MakeFiles() {
    Made m;
    m.dir = std::make_unique<vorn::test::TempDir>();
    MediaFiles& f = m.files;
    const vorn::test::TempDir& d = *m.dir;
    f.av = d / "av.mp4";
    f.avShort = d / "short.mp4";
    f.faststart = d / "faststart.mp4";
    f.mp3 = d / "tone.mp3";
    f.wav = d / "tone.wav";
    f.floatWav = d / "float.wav";
    f.adts = d / "tone.aac";
    f.bigFrames = d / "bigframes.mka";
    f.unsupported = d / "mpeg4.avi";
    f.refresh = d / "refresh.mp4";
    f.fragmented = d / "fragmented.mp4";
    f.dir = d.path();

    const std::vector<std::string> h264 = {"-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    m.ok =
        RunFfmpeg(Join({kVideo, kTone48k, {"-t", "2"}, h264, {f.av}})) &&
        RunFfmpeg(Join({kVideo, kTone48k, {"-t", "1"}, h264, {f.avShort}})) &&
        RunFfmpeg(Join({kVideo, kTone48k, {"-t", "2"}, h264, {"-movflags", "+faststart", f.faststart}})) &&
        RunFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:a", "libmp3lame", "-b:a",
                   "128k", f.mp3}) &&
        RunFfmpeg(
            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "1", "-c:a", "pcm_s16le", f.wav}) &&
        RunFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-ac", "2", "-c:a",
                   "pcm_f32le", f.floatWav}) &&
        RunFfmpeg(Join({kTone48k, {"-t", "1", "-c:a", "aac", f.adts}})) &&
        RunFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:samples_per_frame=48000", "-t", "2",
                   "-ac", "2", "-c:a", "pcm_s16le", f.bigFrames}) &&
        RunFfmpeg(Join({kVideo, {"-t", "1", "-c:v", "mpeg4", f.unsupported}})) &&
        RunFfmpeg(Join({kVideo,
                        kTone48k,
                        {"-t", "1", "-c:v", "libx264", "-x264-params", "intra-refresh=1:keyint=8", "-pix_fmt",
                         "yuv420p", "-c:a", "aac", f.refresh}})) &&
        RunFfmpeg(Join({kVideo, kTone48k, {"-t", "1"}, h264, {"-movflags", "frag_keyframe+empty_moov", f.fragmented}}));
    return m;
}

}  // namespace

const MediaFiles& Files() {
    static Made made = MakeFiles();
    EXPECT_TRUE(made.ok) << "the test media files could not be made";
    return made.files;
}

const ProbedFile& ProbeOf(const std::string& path) {
    // Guards the cache; innermost (ffprobe runs with it held, nothing else
    // is taken).
    static vorn::Mutex mutex;
    static std::map<std::string, ProbedFile> cache;
    vorn::MutexLock lock(mutex);
    auto it = cache.find(path);
    if (it == cache.end()) it = cache.emplace(path, Probe(path)).first;
    return it->second;
}

}  // namespace mediatest
