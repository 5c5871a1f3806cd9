// The decoders as graph building uses them: registered in the test prefix,
// fed by the media file source from files that ffmpeg makes, connected
// through the graph manager to a recording sink. What comes out is checked
// against what went into ffmpeg: picture count, size and colours, sample
// count, channels and the tone's frequency.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "platform/atl/comptr.h"
#include "control.h"
#include "mmreg.h"
#include "tests/platform/media/playback/playbackfiles.h"
#include "tests/support/recordingsink.h"
#include "streams.h"
#include "tests/support/testsupport.h"
#include "vornmedia.h"
#include "vornplayback.h"

namespace playbacktest {
namespace {

using namespace std::chrono_literals;

// The generated clips share one temporary directory, which lives as long as the static that owns
// it. ok is true only when every ffmpeg run succeeded.
struct Clips {
    std::unique_ptr<vorn::test::TempDir> dir;
    std::string av;        // 2 s: red over blue H.264 320x240 at 25, 440 Hz AAC at 48 kHz mono
    std::string mp3;       // 1 s 440 Hz MP3 at 44.1 kHz
    std::string wav;       // 1 s 440 Hz 16-bit PCM at 16 kHz mono
    std::string floatWav;  // 1 s 440 Hz 32-bit float at 8 kHz stereo
    std::string adts;      // 1 s 440 Hz AAC as ADTS at 48 kHz
    bool ok = false;
};

// Built once, on first use, and shared by every test in the program. The && chain stops at the
// first failed ffmpeg run, leaving the later files unmade and ok false. Each fixture's SetUp
// asserts ok, so tests fail instead of opening missing files.
const Clips& TheClips() {
    static Clips c = [] {
        Clips m;
        m.dir = std::make_unique<vorn::test::TempDir>();
        m.av = *m.dir / "av.mp4";
        m.mp3 = *m.dir / "tone.mp3";
        m.wav = *m.dir / "tone.wav";
        m.floatWav = *m.dir / "float.wav";
        m.adts = *m.dir / "tone.aac";
        // The sine becomes the second lavfi input after the red-over-blue picture. The options
        // after it apply to the output: 2 seconds, and -g 25 for a key frame every second at 25
        // pictures per second.
        std::vector<std::string> av = RedOverBlue();
        av.insert(av.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "libx264",
                             "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", m.av});
        m.ok = Ffmpeg(av) &&
               Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:a", "libmp3lame",
                       "-b:a", "128k", m.mp3}) &&
               Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "1", "-c:a", "pcm_s16le",
                       m.wav}) &&
               Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-ac", "2", "-c:a",
                       "pcm_f32le", m.floatWav}) &&
               Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:a", "aac", m.adts});
        return m;
    }();
    return c;
}

// A deleter that drops a COM reference instead of deleting. It pairs with the AddRef in Build.
struct SinkRelease {
    void operator()(vorn::test::RecordingSink* p) const { p->Release(); }
};

// A graph: the media file source on one file, the decoder on one of its
// pins, a recording sink behind the decoder.
class DecoderGraph {
public:
    // Returns the first failing HRESULT and leaves any partly built graph to the destructor.
    // pinPrefix picks the source's output, e.g. "Video" or "Audio". The decoder's pins are looked
    // up with an empty prefix, so its first input and first output are used. The final result is
    // that of reading the output connection type, so S_OK also means Output() is filled.
    HRESULT Build(const std::string& path, const CLSID& decoder, const char16_t* pinPrefix) {
        HRESULT hr = m_graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER);
        if (FAILED(hr)) return hr;
        CComPtr<IBaseFilter> source;
        hr = source.CoCreateInstance(CLSID_MediaFileSource, nullptr, CLSCTX_INPROC_SERVER);
        if (FAILED(hr)) return hr;
        CComPtr<IFileSourceFilter> file;
        // The HRESULT is ignored; a missing interface shows up as a null pointer just below.
        source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
        if (!file) return E_NOINTERFACE;
        // Each char is widened to one char16_t, so the path passes through unchanged only while it
        // is ASCII.
        const std::u16string name(path.begin(), path.end());
        if (FAILED(hr = m_graph->AddFilter(source, u"source"))) return hr;
        if (FAILED(hr = file->Load(name.c_str(), nullptr))) return hr;
        if (FAILED(hr = m_decoder.CoCreateInstance(decoder, nullptr, CLSCTX_INPROC_SERVER))) return hr;
        if (FAILED(hr = m_graph->AddFilter(m_decoder, u"decoder"))) return hr;
        m_sink.reset(new vorn::test::RecordingSink());
        m_sink->AddRef();
        if (FAILED(hr = m_graph->AddFilter(m_sink.get(), u"sink"))) return hr;

        CComPtr<IPin> out = FindPin(source, PINDIR_OUTPUT, pinPrefix);
        CComPtr<IPin> decIn = FindPin(m_decoder, PINDIR_INPUT, u"");
        CComPtr<IPin> decOut = FindPin(m_decoder, PINDIR_OUTPUT, u"");
        if (!out || !decIn || !decOut) return E_FAIL;
        // ConnectDirect lets the graph insert nothing between the pins, so the decoder under test
        // is the only filter between source and sink. A null media type leaves the pins to
        // negotiate.
        if (FAILED(hr = m_graph->ConnectDirect(out, decIn, nullptr))) return hr;
        if (FAILED(hr = m_graph->ConnectDirect(decOut, m_sink->Pin(), nullptr))) return hr;
        // Resets m_output so that ConnectionMediaType fills a clean structure.
        m_output.InitMediaType();
        return decOut->ConnectionMediaType(&m_output);
    }

    // Runs the graph until the sink saw the end of the stream.
    bool Play() {
        CComPtr<IMediaControl> control;
        m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        if (!control || FAILED(control->Run())) return false;
        // Stop runs whether or not the end arrived, so the sink's samples are read from a stopped
        // graph.
        const bool ended = m_sink->WaitForEndOfStream(20s);
        control->Stop();
        return ended;
    }

    // Runs before the members are released, so a graph still running when an assertion left a test
    // is stopped before the sink reference goes.
    ~DecoderGraph() {
        if (m_graph) {
            CComPtr<IMediaControl> control;
            m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
            if (control) control->Stop();
        }
    }

    vorn::test::RecordingSink* Sink() { return m_sink.get(); }
    const CMediaType& Output() const { return m_output; }

    // Returns the first pin of that direction whose name starts with prefix (rfind at 0); an empty
    // prefix matches any name. The reference from Next is attached rather than copied, so it is
    // not counted twice, and pins that don't match are released. QueryPinInfo adds a reference to
    // pFilter, which is dropped at once. Returns an empty pointer when nothing matches.
    static CComPtr<IPin> FindPin(IBaseFilter* filter, PIN_DIRECTION dir, const std::u16string& prefix) {
        CComPtr<IEnumPins> pins;
        if (FAILED(filter->EnumPins(&pins)) || !pins) return {};
        IPin* pin = nullptr;
        while (pins->Next(1, &pin, nullptr) == S_OK) {
            PIN_INFO info = {};
            pin->QueryPinInfo(&info);
            if (info.pFilter) info.pFilter->Release();
            const std::u16string name = info.achName;
            if (info.dir == dir && name.rfind(prefix, 0) == 0) {
                CComPtr<IPin> found;
                found.Attach(pin);
                return found;
            }
            pin->Release();
        }
        return {};
    }

private:
    CComPtr<IGraphBuilder> m_graph;
    CComPtr<IBaseFilter> m_decoder;
    // Declared after m_graph, so it is destroyed before the graph.
    std::unique_ptr<vorn::test::RecordingSink, SinkRelease> m_sink;
    // The type the decoder's output pin actually connected with, filled by Build.
    CMediaType m_output;
};

// The suites derived from this one inherit the static SetUpTestSuite, so registration runs once
// per suite and the shared flag holds the latest result. COM is initialized multithreaded for each
// test and uninitialized in TearDown.
class Decoders : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_registered = RegisterComponents(); }
    void SetUp() override {
        ASSERT_TRUE(s_registered);
        ASSERT_TRUE(TheClips().ok);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override { CoUninitialize(); }
    static bool s_registered;
};
bool Decoders::s_registered = false;

// BGRA bytes of one pixel of a top-down RGB32 picture.
struct Bgra {
    int b, g, r;
};
// off = (y * width + x) * 4; for example (160, 40) at width 320 gives (12800 + 160) * 4 = 51840.
// The fourth byte of each pixel is not read.
Bgra PixelAt(const std::vector<uint8_t>& picture, int width, int x, int y) {
    const size_t off = (static_cast<size_t>(y) * width + x) * 4;
    return {picture[off], picture[off + 1], picture[off + 2]};
}

// A negative biHeight means a top-down picture. A duration of 400000 in 100-nanosecond units is
// 1/25 s. Row 40 lies in the red half (rows 0–119) and row 200 in the blue half (rows 120–239).
TEST_F(Decoders, VideoComesOutAsTopDownRgb32PicturesOfTheStreamsSizeAndColours) {
    DecoderGraph g;
    ASSERT_EQ(g.Build(TheClips().av, CLSID_VornVideoDecoder, u"Video"), S_OK);
    EXPECT_EQ(*g.Output().Subtype(), MEDIASUBTYPE_RGB32);
    ASSERT_EQ(*g.Output().FormatType(), FORMAT_VideoInfo);
    const VIDEOINFOHEADER* vih = reinterpret_cast<const VIDEOINFOHEADER*>(g.Output().Format());
    EXPECT_EQ(vih->bmiHeader.biWidth, 320);
    EXPECT_EQ(vih->bmiHeader.biHeight, -240);
    EXPECT_EQ(vih->bmiHeader.biBitCount, 32);
    ASSERT_TRUE(g.Play());

    const std::vector<vorn::test::ReceivedSample> samples = g.Sink()->Samples();
    // Two seconds at 25 pictures per second, B-frames and all.
    ASSERT_EQ(samples.size(), 50u);
    // Starting at -1 lets the first picture, stamped at 0 or later, pass.
    REFERENCE_TIME previous = -1;
    for (const vorn::test::ReceivedSample& s : samples) {
        ASSERT_EQ(s.data.size(), 320u * 240 * 4);
        ASSERT_EQ(s.timeResult, S_OK);
        EXPECT_GT(s.start, previous) << "pictures leave in presentation order";
        previous = s.start;
        EXPECT_EQ(s.stop - s.start, 400000);
    }
    // Red above, blue below: the rows are in order and the bytes are B, G, R.
    const std::vector<uint8_t>& last = samples.back().data;
    const Bgra top = PixelAt(last, 320, 160, 40);
    const Bgra bottom = PixelAt(last, 320, 160, 200);
    EXPECT_GT(top.r, 200);
    EXPECT_LT(top.b, 60);
    EXPECT_GT(bottom.b, 200);
    EXPECT_LT(bottom.r, 60);
}

struct AudioCase {
    const char* name;
    // A pointer to a Clips member, so cases can be written before the clips exist and be resolved
    // later with TheClips().*c.file.
    std::string Clips::*file;
    int rate;
    int channels;
    double seconds;
    // Compressed formats add the encoder's priming and round up to whole
    // frames; PCM comes out exactly.
    long slack;
};

class AudioDecoding : public Decoders, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(AudioDecoding, GivesSixteenBitPcmOfTheTonesLengthAndFrequency) {
    const AudioCase& c = GetParam();
    DecoderGraph g;
    ASSERT_EQ(g.Build(TheClips().*c.file, CLSID_VornAudioDecoder, u"Audio"), S_OK);
    ASSERT_EQ(*g.Output().Subtype(), MEDIASUBTYPE_PCM);
    const WAVEFORMATEX* wfx = reinterpret_cast<const WAVEFORMATEX*>(g.Output().Format());
    EXPECT_EQ(wfx->wBitsPerSample, 16);
    EXPECT_EQ(static_cast<int>(wfx->nSamplesPerSec), c.rate);
    ASSERT_EQ(wfx->nChannels, c.channels);
    ASSERT_TRUE(g.Play());

    std::vector<int16_t> pcm;
    REFERENCE_TIME previousStop = -1;
    for (const vorn::test::ReceivedSample& s : g.Sink()->Samples()) {
        // Each block must hold whole frames of 2 bytes per channel; stereo needs a multiple of 4.
        ASSERT_EQ(s.data.size() % (2u * c.channels), 0u);
        const size_t n = s.data.size() / 2;
        const size_t at = pcm.size();
        pcm.resize(at + n);
        std::memcpy(pcm.data() + at, s.data.data(), n * 2);
        // Only blocks that carry times are compared, and previousStop stays -1 until the first
        // such block. The tolerance of 10000 is 1 ms in 100-nanosecond units.
        if (s.timeResult == S_OK && previousStop >= 0) {
            // Consecutive blocks meet within a millisecond.
            EXPECT_NEAR(static_cast<double>(s.start), static_cast<double>(previousStop), 10000.0);
        }
        if (s.timeResult == S_OK) previousStop = s.stop;
    }
    // Frames are counted per channel. For Mp3 the expected count is lround(1.0 * 44100) = 44100
    // and the slack is 2 * 1152 + 1105 = 3409, so 40691 to 47509 frames pass.
    const long frames = static_cast<long>(pcm.size() / c.channels);
    const long expected = std::lround(c.seconds * c.rate);
    EXPECT_GE(frames, expected - c.slack);
    EXPECT_LE(frames, expected + c.slack);
    // Each channel is measured on its own, so in the stereo case both channels must carry the
    // tone, within 4 Hz.
    for (int ch = 0; ch < c.channels; ++ch) {
        EXPECT_NEAR(ToneFrequency(pcm, c.channels, ch, c.rate), 440.0, 4.0) << "channel " << ch;
    }
}

// The name field becomes the suffix of each test's name. FloatStereo also checks that 32-bit float
// input comes out as 16-bit samples at an unchanged rate.
INSTANTIATE_TEST_SUITE_P(Formats, AudioDecoding,
                         ::testing::Values(AudioCase{"AacInMp4", &Clips::av, 48000, 1, 2.0, 2048},
                                           AudioCase{"AacAsAdts", &Clips::adts, 48000, 1, 1.0, 2048},
                                           AudioCase{"Mp3", &Clips::mp3, 44100, 1, 1.0, 2 * 1152 + 1105},
                                           AudioCase{"Pcm16", &Clips::wav, 16000, 1, 1.0, 0},
                                           AudioCase{"FloatStereo", &Clips::floatWav, 8000, 2, 1.0, 0}),
                         [](const ::testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

// Input types the decoders must refuse at connection: a decoder that took
// them would fail on every sample or ask for absurd buffers.
struct RefusedCase {
    const char* name;
    CLSID decoder;
    GUID major;
    GUID subtype;
    GUID format;
    // The raw format bytes; when empty, no format is set on the type.
    std::vector<uint8_t> block;
};

// Only biSize and the size are set, and every other field is zero. 40 is sizeof(BITMAPINFOHEADER).
// The block is exactly one VIDEOINFOHEADER long.
std::vector<uint8_t> VideoInfo(int32_t width, int32_t height, uint32_t biSize = 40) {
    VIDEOINFOHEADER vih = {};
    vih.bmiHeader.biSize = biSize;
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&vih);
    return std::vector<uint8_t>(p, p + sizeof(vih));
}

// nBlockAlign = channels * ((bits + 7) / 8), so 12 bits mono gives 2 and 0 channels gives 0.
// nAvgBytesPerSec stays 0. cbExtra filler bytes are appended so that the block's length matches
// cbSize.
std::vector<uint8_t> Wave(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t cbExtra) {
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = tag;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = rate;
    wfx.wBitsPerSample = bits;
    wfx.nBlockAlign = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    wfx.cbSize = cbExtra;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&wfx);
    std::vector<uint8_t> block(p, p + sizeof(wfx));
    block.resize(block.size() + cbExtra, 0x12);
    return block;
}

class RefusedTypes : public Decoders, public ::testing::WithParamInterface<RefusedCase> {};

// The decoder is created alone, outside any graph, and only its input pin's QueryAccept is asked.
// Any result other than S_OK, whether S_FALSE or an error, counts as refused.
TEST_P(RefusedTypes, AreNotAccepted) {
    const RefusedCase& c = GetParam();
    CComPtr<IBaseFilter> decoder;
    ASSERT_EQ(decoder.CoCreateInstance(c.decoder, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    CComPtr<IPin> in = DecoderGraph::FindPin(decoder, PINDIR_INPUT, u"");
    ASSERT_TRUE(in);
    CMediaType mt;
    mt.SetType(&c.major);
    mt.SetSubtype(&c.subtype);
    mt.SetFormatType(&c.format);
    if (!c.block.empty()) mt.SetFormat(c.block.data(), static_cast<ULONG>(c.block.size()));
    EXPECT_NE(in->QueryAccept(&mt), S_OK);
}

// VideoHeaderCutShort is 60 zero bytes, shorter than a VIDEOINFOHEADER. RawAacWithoutConfig has
// cbSize 0, so no configuration bytes follow the header. AudioWithoutFormat sets FORMAT_None and
// no block.
INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusedTypes,
    ::testing::Values(
        RefusedCase{"VideoWithoutSize", CLSID_VornVideoDecoder, MEDIATYPE_Video, MEDIASUBTYPE_H264, FORMAT_VideoInfo,
                    VideoInfo(0, 0)},
        RefusedCase{"VideoOfAbsurdSize", CLSID_VornVideoDecoder, MEDIATYPE_Video, MEDIASUBTYPE_H264, FORMAT_VideoInfo,
                    VideoInfo(100000, 100000)},
        RefusedCase{"VideoHeaderCutShort", CLSID_VornVideoDecoder, MEDIATYPE_Video, MEDIASUBTYPE_H264, FORMAT_VideoInfo,
                    std::vector<uint8_t>(60, 0)},
        RefusedCase{"VideoOfAnotherCodec", CLSID_VornVideoDecoder, MEDIATYPE_Video, MEDIASUBTYPE_AVC1, FORMAT_VideoInfo,
                    VideoInfo(320, 240)},
        RefusedCase{"RawAacWithoutConfig", CLSID_VornAudioDecoder, MEDIATYPE_Audio, MEDIASUBTYPE_RAW_AAC1,
                    FORMAT_WaveFormatEx, Wave(WAVE_FORMAT_RAW_AAC1, 2, 48000, 16, 0)},
        RefusedCase{"PcmOfTwelveBits", CLSID_VornAudioDecoder, MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx,
                    Wave(WAVE_FORMAT_PCM, 1, 8000, 12, 0)},
        RefusedCase{"PcmWithoutChannels", CLSID_VornAudioDecoder, MEDIATYPE_Audio, MEDIASUBTYPE_PCM,
                    FORMAT_WaveFormatEx, Wave(WAVE_FORMAT_PCM, 0, 8000, 16, 0)},
        RefusedCase{"AudioWithoutFormat", CLSID_VornAudioDecoder, MEDIATYPE_Audio, MEDIASUBTYPE_MP3, FORMAT_None, {}},
        RefusedCase{"UnknownAudio", CLSID_VornAudioDecoder, MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO,
                    FORMAT_WaveFormatEx, Wave(0x50, 2, 48000, 16, 0)}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playbacktest
