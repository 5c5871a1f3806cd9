// The play control as the player drives it: created by class identifier
// from the test prefix, given an offscreen video window and a notification
// window, playing stored stream files that the multiplexer made from clips
// of a known picture and tone. What the user would see and hear is checked
// in the window's pixels and in the WAV capture of the audio renderer; the
// notifications are checked in order, with the state read when each one is
// handled, as the player does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QResizeEvent>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/atl/comptr.h"
#include "interfaces/netpacket.h"
#include "interfaces/netrecords.h"
#include "objbase.h"
#include "tests/support/referencecrc.h"
#include "tests/platform/media/playback/playbackfiles.h"
#include "playobject.h"
#include "qtwindow.h"
#include "streams.h"
#include "tests/support/testsupport.h"
#include "interfaces/vornids.h"

namespace playbacktest {
namespace {

using namespace std::chrono_literals;

constexpr UINT kNotifyMessage = 0x07E8;  // WM_USER + 1000, as the player passes it

struct Note {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LONG state;  // GetState when the notification was handled
};

// The player's dialog as far as notifications go.
class NotifyWindow : public QWidget {
public:
    IPlayObject* control = nullptr;
    std::vector<Note> notes;

protected:
    bool event(QEvent* e) override {
        if (e->type() != CWinMessageEvent::kType) return QWidget::event(e);
        const CWinMessageEvent* m = static_cast<const CWinMessageEvent*>(e);
        LONG state = -1;
        if (control) control->GetState(&state);
        notes.push_back({m->m_message, m->m_wParam, m->m_lParam, state});
        return true;
    }
};

// Runs the GUI thread's events until cond holds or the time is up.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

void Pump(std::chrono::milliseconds duration) {
    PumpUntil([] { return false; }, duration);
}

// --- A stored stream written packet by packet, for streams no encoder makes.

class StreamWriter {
public:
    void Packet(BYTE type, const std::vector<BYTE>& payload) {
        BYTE h[NetPacketHeaderSize];
        std::memcpy(h, NetPacketMagicBytes, 4);
        h[PacketHeaderTypeOffset] = type;
        h[PacketHeaderSequenceOffset] = m_sequence++;
        Put(h + PacketHeaderPayloadLengthOffset, payload.size(), 4);
        h[PacketHeaderCrcOffset] = vorn::test::ReferenceCrc8(h, PacketHeaderCrcSpan);
        bytes.insert(bytes.end(), h, h + sizeof(h));
        if (payload.empty()) return;
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        BYTE crc[2];
        Put(crc, vorn::test::ReferenceCrc16(payload.data(), payload.size()), 2);
        bytes.insert(bytes.end(), crc, crc + 2);
    }
    void Header(BYTE streams) {
        std::vector<BYTE> p(18, 0);
        p[StreamHeaderStreamCountOffset] = streams;
        p[StreamHeaderReserved1Offset] = 1;
        Packet(0, p);
    }
    void Descriptor(BYTE index, const GUID& major, const GUID& subtype, const GUID& format,
                    const std::vector<BYTE>& block) {
        std::vector<BYTE> p(58, 0);
        p[StreamDescriptorStreamIndexOffset] = index;
        PutGuid(p.data() + StreamDescriptorMajorTypeOffset, major);
        PutGuid(p.data() + StreamDescriptorSubTypeOffset, subtype);
        Put(p.data() + StreamDescriptorBufferSizeOffset, 65536, 4);
        PutGuid(p.data() + StreamDescriptorFormatTypeOffset, format);
        p.insert(p.end(), block.begin(), block.end());
        Packet(1, p);
    }
    void Sample(BYTE index, int64_t start, int64_t duration, const std::vector<BYTE>& data, bool sync = true) {
        std::vector<BYTE> p(SampleHeaderSize, 0);
        p[SampleHeaderStreamIndexOffset] = index;
        p[SampleHeaderFlagsOffset] =
            static_cast<BYTE>((sync ? SampleFlagSyncPoint : 0) | SampleFlagStartTime | SampleFlagDuration);
        Put(p.data() + SampleHeaderStartTimeOffset, static_cast<uint64_t>(start), 8);
        Put(p.data() + SampleHeaderDurationOffset, static_cast<uint64_t>(duration), 8);
        p.insert(p.end(), data.begin(), data.end());
        Packet(2, p);
    }
    bool Save(const std::string& path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    }

    std::vector<BYTE> bytes;

private:
    static void Put(BYTE* p, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
    }
    static void PutGuid(BYTE* p, const GUID& g) {
        Put(p, g.Data1, 4);
        Put(p + 4, g.Data2, 2);
        Put(p + 6, g.Data3, 2);
        std::memcpy(p + 8, g.Data4, 8);
    }
    BYTE m_sequence = 0;
};

std::vector<BYTE> H264VideoInfo() {
    VIDEOINFOHEADER vih = {};
    vih.AvgTimePerFrame = 400000;
    vih.bmiHeader.biSize = 40;
    vih.bmiHeader.biWidth = 320;
    vih.bmiHeader.biHeight = 240;
    vih.bmiHeader.biCompression = MAKEFOURCC('H', '2', '6', '4');
    const BYTE* p = reinterpret_cast<const BYTE*>(&vih);
    return std::vector<BYTE>(p, p + sizeof(vih));
}

std::vector<BYTE> UnknownAudioFormat() {
    std::vector<BYTE> wfx(18, 0);
    wfx[0] = 0x34;  // a format tag nobody decodes
    wfx[2] = 2;     // channels
    wfx[4] = 0x80;  // 48000
    wfx[5] = 0xBB;
    wfx[14] = 16;
    return wfx;
}

DEFINE_MEDIATYPE_GUID(kUnknownAudioSubtype, 0x00000034);

// Two seconds of samples: garbage where H.264 should be, and audio of a
// format no decoder takes; either stream may be left out.
std::vector<BYTE> BadStream(bool withVideo, bool withAudio) {
    StreamWriter w;
    std::mt19937 random(7);
    const BYTE streams = static_cast<BYTE>((withVideo ? 1 : 0) + (withAudio ? 1 : 0));
    w.Header(streams);
    BYTE index = 0;
    const BYTE video = withVideo ? index++ : 0xFF;
    const BYTE audio = withAudio ? index++ : 0xFF;
    if (withVideo) w.Descriptor(video, MEDIATYPE_Video, MEDIASUBTYPE_H264, FORMAT_VideoInfo, H264VideoInfo());
    if (withAudio)
        w.Descriptor(audio, MEDIATYPE_Audio, kUnknownAudioSubtype, FORMAT_WaveFormatEx, UnknownAudioFormat());
    for (int i = 0; i < 50; ++i) {
        std::vector<BYTE> data(1500);
        for (BYTE& b : data) b = static_cast<BYTE>(random());
        if (withVideo) w.Sample(video, i * 400000LL, 400000, data);
        if (withAudio) w.Sample(audio, i * 400000LL, 400000, data);
    }
    return w.bytes;
}

// An H.264 elementary stream (Annex B, an access unit delimiter before each
// picture) cut into pictures, with its parameter sets taken out of band:
// they go into the format block after the BITMAPINFOHEADER, as the
// multiplexer sends them to a receiver that joins late, and the pictures
// carry none.
struct OutOfBand {
    std::vector<BYTE> parameterSets;
    std::vector<std::vector<BYTE>> pictures;
    std::vector<bool> keyFrames;
};

OutOfBand SplitAnnexB(const std::vector<BYTE>& es) {
    // NAL units: payloads between start codes, trailing zeros dropped.
    std::vector<std::pair<size_t, size_t>> nals;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && es[end - 1] == 0) --end;
                nals.emplace_back(start, end);
            }
            start = i + 3;
            i += 2;
        }
    }
    if (start != std::string::npos) nals.emplace_back(start, es.size());
    OutOfBand out;
    const BYTE code[4] = {0, 0, 0, 1};
    for (const auto& [b, e] : nals) {
        if (b >= e) continue;
        const int type = es[b] & 0x1F;
        std::vector<BYTE>* target = nullptr;
        if (type == 9) {
            out.pictures.emplace_back();
            out.keyFrames.push_back(false);
            continue;
        }
        if (type == 7 || type == 8) {
            if (out.pictures.size() <= 1) target = &out.parameterSets;
        } else if (!out.pictures.empty()) {
            target = &out.pictures.back();
            if (type == 5) out.keyFrames.back() = true;
        }
        if (!target) continue;
        target->insert(target->end(), code, code + 4);
        target->insert(target->end(), es.begin() + static_cast<long>(b), es.begin() + static_cast<long>(e));
    }
    return out;
}

// Sound that stops: a tenth of a second of 16-bit PCM, then one block
// stamped far in the future, as a stream whose sender went quiet would
// leave the renderer waiting.
std::vector<BYTE> StallingStream() {
    StreamWriter w;
    std::vector<BYTE> wfx(18, 0);
    wfx[0] = 1;  // PCM
    wfx[2] = 1;  // mono
    const uint32_t rate = 48000, bytesPerSecond = 96000;
    std::memcpy(wfx.data() + 4, &rate, 4);
    std::memcpy(wfx.data() + 8, &bytesPerSecond, 4);
    wfx[12] = 2;   // block align
    wfx[14] = 16;  // bits
    w.Header(1);
    w.Descriptor(0, MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, wfx);
    w.Sample(0, 0, 1000000, std::vector<BYTE>(9600, 0));
    w.Sample(0, 10000LL * 10000000, 1000000, std::vector<BYTE>(9600, 0));
    return w.bytes;
}

// --- The fixture

struct Streams {
    std::unique_ptr<vorn::test::TempDir> dir;
    std::string zks;  // 4 s: red over blue 320x240 at 25, 1 kHz AAC at 48 kHz
    bool ok = false;
};

const Streams& TheStreams() {
    static Streams s = [] {
        Streams m;
        m.dir = std::make_unique<vorn::test::TempDir>();
        const std::string mp4 = *m.dir / "in.mp4";
        m.zks = *m.dir / "stream.zks";
        std::vector<std::string> args = RedOverBlue();
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "4", "-c:v",
                                 "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", mp4});
        m.ok = Ffmpeg(args) && MakeStreamFile(mp4, m.zks);
        return m;
    }();
    return s;
}

class PlayControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            static int argc = 1;
            static char arg0[] = "playobject_test";
            static char* argv[] = {arg0, nullptr};
            new QApplication(argc, argv);
        }
        s_registered = RegisterComponents();
    }

    void SetUp() override {
        ASSERT_TRUE(s_registered);
        ASSERT_TRUE(TheStreams().ok);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        m_wav = m_dir / "out.wav";
        setenv("VORN_AUDIO_WAV", m_wav.c_str(), 1);
        ASSERT_EQ(CoCreateInstance(CLSID_PlayObject, nullptr, CLSCTX_INPROC_SERVER, IID_IPlayObject,
                                   reinterpret_cast<void**>(&m_control)),
                  S_OK);
        m_video.resize(320, 240);
        m_video.show();
        m_notify.control = m_control;
        // The player's order of calls after creation.
        ASSERT_EQ(m_control->SetVideoWindow(HwndFromWidget(&m_video)), S_OK);
        ASSERT_EQ(m_control->SetNotifyWindow(HwndFromWidget(&m_notify), kNotifyMessage), S_OK);
        m_control->SetStartupFlagA(VARIANT_FALSE);
        m_control->SetStartupFlagB(VARIANT_TRUE, -1);
    }

    void TearDown() override {
        if (m_control) {
            m_control->Stop();
            m_control->Release();
        }
        m_notify.control = nullptr;
        unsetenv("VORN_AUDIO_WAV");
        CoUninitialize();
    }

    HRESULT Play(const std::string& path) {
        const std::u16string url(path.begin(), path.end());
        BSTR b = SysAllocString(url.c_str());
        const HRESULT hr = m_control->PlayUrl(b);
        SysFreeString(b);
        return hr;
    }

    LONG State() {
        LONG s = -1;
        m_control->GetState(&s);
        return s;
    }

    bool WaitForState(LONG state, std::chrono::milliseconds timeout) {
        return PumpUntil(
            [&] { return !m_notify.notes.empty() && m_notify.notes.back().state == state && State() == state; },
            timeout);
    }

    bool ShowsRedOverBlue() {
        const QImage shot = m_video.grab().toImage();
        if (shot.width() < 320 || shot.height() < 240) return false;
        const QColor top = shot.pixelColor(160, 60);
        const QColor bottom = shot.pixelColor(160, 180);
        return top.red() > 200 && top.blue() < 60 && bottom.blue() > 200 && bottom.red() < 60;
    }

    // Until the capture holds that much sound at 48 kHz mono (the renderer
    // writes at the pace of the clock).
    bool WaitForCapture(double seconds) {
        const std::uintmax_t want = 44 + static_cast<std::uintmax_t>(seconds * 48000) * 2;
        return PumpUntil(
            [&] {
                std::error_code ec;
                const std::uintmax_t size = std::filesystem::file_size(m_wav, ec);
                return !ec && size >= want;
            },
            20s);
    }

    static bool AnyLost(const std::vector<Note>& notes) {
        for (const Note& n : notes) {
            if (n.lParam == PLAYOBJECT_NOTIFY_CONNECTION_LOST) return true;
        }
        return false;
    }

    // Plays the stored stream for a second with the given sound settings;
    // the capture of what the renderer wrote.
    Wav PlayAndCapture(LONG volume, LONG mute) {
        EXPECT_EQ(m_control->SetVolume(volume), S_OK);
        EXPECT_EQ(m_control->SetMute(mute), S_OK);
        EXPECT_EQ(Play(TheStreams().zks), S_OK);
        EXPECT_TRUE(WaitForState(PLAYOBJECT_STATE_PLAYING, 20s));
        EXPECT_TRUE(WaitForCapture(1.0));
        EXPECT_EQ(m_control->Stop(), S_OK);
        Wav wav;
        EXPECT_TRUE(ReadWav(m_wav, &wav));
        return wav;
    }

    static bool s_registered;
    vorn::test::TempDir m_dir;
    std::string m_wav;
    IPlayObject* m_control = nullptr;
    QWidget m_video;
    NotifyWindow m_notify;
};
bool PlayControl::s_registered = false;

TEST_F(PlayControl, PlaysAStoredStreamIntoTheWindowAndTheSoundOutput) {
    ASSERT_EQ(State(), PLAYOBJECT_STATE_STOPPED);
    ASSERT_EQ(Play(TheStreams().zks), S_OK);
    ASSERT_TRUE(WaitForState(PLAYOBJECT_STATE_PLAYING, 20s));
    ASSERT_GE(m_notify.notes.size(), 2u);
    EXPECT_EQ(m_notify.notes[0].state, PLAYOBJECT_STATE_OPENING);
    EXPECT_EQ(m_notify.notes[1].state, PLAYOBJECT_STATE_PLAYING);
    for (const Note& n : m_notify.notes) {
        EXPECT_EQ(n.message, kNotifyMessage);
        EXPECT_EQ(n.wParam, 0u);
        EXPECT_EQ(n.lParam, 0);
    }
    EXPECT_TRUE(PumpUntil([&] { return ShowsRedOverBlue(); }, 10s)) << "the picture never reached the window";
    EXPECT_TRUE(WaitForCapture(1.0));
    // The surface took neither the focus nor the mouse.
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    for (QWidget* child : m_video.findChildren<QWidget*>()) {
        EXPECT_TRUE(child->testAttribute(Qt::WA_TransparentForMouseEvents));
        EXPECT_EQ(child->focusPolicy(), Qt::NoFocus);
    }

    ASSERT_EQ(m_control->Stop(), S_OK);
    EXPECT_EQ(State(), PLAYOBJECT_STATE_STOPPED);
    Pump(200ms);
    const size_t afterStop = m_notify.notes.size();
    EXPECT_EQ(m_notify.notes.back().state, PLAYOBJECT_STATE_STOPPED);
    EXPECT_FALSE(AnyLost(m_notify.notes));
    Pump(500ms);
    EXPECT_EQ(m_notify.notes.size(), afterStop) << "a notification came after Stop returned";
    EXPECT_TRUE(m_video.findChildren<QWidget*>().isEmpty()) << "the picture stayed in the window after Stop";

    Wav wav;
    ASSERT_TRUE(ReadWav(m_wav, &wav));
    EXPECT_EQ(wav.rate, 48000);
    ASSERT_GE(wav.samples.size() / wav.channels, 48000u) << "less than a second of sound";
    // The encoder's priming makes the first tenth of a second no clean tone.
    const std::vector<int16_t> settled(wav.samples.begin() + 4800 * wav.channels, wav.samples.end());
    EXPECT_NEAR(ToneFrequency(settled, wav.channels, 0, wav.rate), 1000.0, 10.0);
    // ffmpeg's sine has an amplitude of 1/8 of full scale: RMS 4096 / sqrt(2).
    EXPECT_NEAR(Rms(wav.samples, wav.channels, 0, 4800, 43200), 2896.0, 300.0);
}

TEST_F(PlayControl, TheVideoWindowMayBeNoneOrChangeWhilePlaying) {
    ASSERT_EQ(m_control->SetVideoWindow(nullptr), S_OK);
    ASSERT_EQ(Play(TheStreams().zks), S_OK);
    ASSERT_TRUE(WaitForState(PLAYOBJECT_STATE_PLAYING, 20s));
    Pump(300ms);
    EXPECT_TRUE(m_video.findChildren<QWidget*>().isEmpty()) << "pictures went to a window nobody gave";

    ASSERT_EQ(m_control->SetVideoWindow(HwndFromWidget(&m_video)), S_OK);
    EXPECT_TRUE(PumpUntil([&] { return ShowsRedOverBlue(); }, 5s));

    // As the player's full-screen window takes the picture and gives it back.
    QWidget other;
    other.resize(320, 240);
    other.show();
    ASSERT_EQ(m_control->SetVideoWindow(HwndFromWidget(&other)), S_OK);
    EXPECT_TRUE(PumpUntil(
        [&] {
            const QImage shot = other.grab().toImage();
            return m_video.findChildren<QWidget*>().isEmpty() && shot.pixelColor(160, 60).red() > 200 &&
                   shot.pixelColor(160, 180).blue() > 200;
        },
        5s));
    ASSERT_EQ(m_control->SetVideoWindow(HwndFromWidget(&m_video)), S_OK);
    EXPECT_TRUE(PumpUntil([&] { return ShowsRedOverBlue() && other.findChildren<QWidget*>().isEmpty(); }, 5s));
    EXPECT_EQ(State(), PLAYOBJECT_STATE_PLAYING);
}

TEST_F(PlayControl, DecodesPicturesWhoseParameterSetsOnlyTheFormatBlockCarries) {
    const std::string es = m_dir / "video.h264";
    std::vector<std::string> args = RedOverBlue();
    args.insert(args.end(), {"-t", "2", "-c:v", "libx264", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p",
                             "-x264-params", "aud=1", "-f", "h264", es});
    ASSERT_TRUE(Ffmpeg(args));
    std::ifstream in(es, std::ios::binary);
    const std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const OutOfBand split = SplitAnnexB(bytes);
    ASSERT_FALSE(split.parameterSets.empty());
    ASSERT_EQ(split.pictures.size(), 50u);
    ASSERT_TRUE(split.keyFrames[0]);

    std::vector<BYTE> format = H264VideoInfo();
    const uint32_t biSize = 40 + static_cast<uint32_t>(split.parameterSets.size());
    std::memcpy(format.data() + 48, &biSize, 4);
    format.insert(format.end(), split.parameterSets.begin(), split.parameterSets.end());
    StreamWriter w;
    w.Header(1);
    w.Descriptor(0, MEDIATYPE_Video, MEDIASUBTYPE_H264, FORMAT_VideoInfo, format);
    for (size_t i = 0; i < split.pictures.size(); ++i) {
        w.Sample(0, static_cast<int64_t>(i) * 400000, 400000, split.pictures[i], split.keyFrames[i]);
    }
    ASSERT_TRUE(w.Save(m_dir / "outofband.zks"));

    ASSERT_EQ(Play(m_dir / "outofband.zks"), S_OK);
    ASSERT_TRUE(WaitForState(PLAYOBJECT_STATE_PLAYING, 20s));
    EXPECT_TRUE(PumpUntil([&] { return ShowsRedOverBlue(); }, 10s)) << "no picture came out of the decoder";
}

TEST_F(PlayControl, AutoSizeSizesTheWindowToThePicture) {
    m_video.resize(500, 400);
    ASSERT_EQ(m_control->SetAutoSize(1), S_OK);
    ASSERT_EQ(Play(TheStreams().zks), S_OK);
    ASSERT_TRUE(WaitForState(PLAYOBJECT_STATE_PLAYING, 20s));
    EXPECT_TRUE(PumpUntil([&] { return m_video.size() == QSize(320, 240); }, 10s))
        << m_video.width() << "x" << m_video.height();
    // Off again: a window made larger keeps its size, the picture is fitted.
    ASSERT_EQ(m_control->SetAutoSize(0), S_OK);
    Pump(100ms);
    m_video.resize(640, 480);
    Pump(300ms);
    EXPECT_EQ(m_video.size(), QSize(640, 480));
    EXPECT_EQ(m_control->SetAutoSize(2), E_INVALIDARG);
}

// The order of what the GUI thread does with a picture of a new size: the
// presenter's queued call on the application object (M), paints of the video
// window's children (P), and the window's resize to the picture's size (R).
class PictureOrder : public QObject {
public:
    PictureOrder(QWidget* pWindow, QSize picture) : m_pWindow(pWindow), m_picture(picture) {
        qApp->installEventFilter(this);
    }
    ~PictureOrder() override { qApp->removeEventFilter(this); }
    // What happened in the GUI thread's pass that resized the window, up to
    // the resize; empty before it.
    std::string PassOfTheResize() const {
        const size_t r = m_order.find('R');
        if (r == std::string::npos) return {};
        const size_t m = m_order.rfind('M', r);
        return m_order.substr(m == std::string::npos ? 0 : m, r - (m == std::string::npos ? 0 : m) + 1);
    }

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override {
        if (pEvent->type() == QEvent::MetaCall && pWatched == qApp) m_order += 'M';
        if (pEvent->type() == QEvent::Paint && pWatched->parent() == m_pWindow) m_order += 'P';
        if (pEvent->type() == QEvent::Resize && pWatched == m_pWindow &&
            static_cast<QResizeEvent*>(pEvent)->size() == m_picture)
            m_order += 'R';
        return false;
    }

private:
    QWidget* m_pWindow;
    QSize m_picture;
    std::string m_order;
};

// A window that follows the picture's size gets the picture painted before
// it grows: whatever the window's owner does around the new size (a dialog
// lays itself out and repaints) comes after the first picture, not before.
TEST_F(PlayControl, AutoSizeShowsThePictureBeforeTheWindowGrowsAroundIt) {
    m_video.resize(500, 400);
    PictureOrder order(&m_video, QSize(320, 240));
    ASSERT_EQ(m_control->SetAutoSize(1), S_OK);
    ASSERT_EQ(Play(TheStreams().zks), S_OK);
    ASSERT_TRUE(WaitForState(PLAYOBJECT_STATE_PLAYING, 20s));
    ASSERT_TRUE(PumpUntil([&] { return m_video.size() == QSize(320, 240); }, 10s));
    const std::string pass = order.PassOfTheResize();
    EXPECT_NE(pass.find('P'), std::string::npos) << "the pass that resized the window: " << pass;
}

TEST_F(PlayControl, VolumeAndMuteScaleTheSamples) {
    const Wav full = PlayAndCapture(0, 0);
    // The player's slider at 80 gives (80 - 100) * 100.
    const Wav eighty = PlayAndCapture((80 - 100) * 100, 0);
    const Wav muted = PlayAndCapture(0, 1);
    const double rmsFull = Rms(full.samples, full.channels, 0, 4800, 43200);
    const double rmsEighty = Rms(eighty.samples, eighty.channels, 0, 4800, 43200);
    ASSERT_GT(rmsFull, 1000.0);
    EXPECT_NEAR(rmsEighty / rmsFull, 0.1, 0.01);
    ASSERT_GE(muted.samples.size(), 48000u);
    EXPECT_EQ(Rms(muted.samples, muted.channels, 0, 0, muted.samples.size()), 0.0);
    EXPECT_EQ(m_control->SetVolume(1), E_INVALIDARG);
    EXPECT_EQ(m_control->SetVolume(-10001), E_INVALIDARG);
    EXPECT_EQ(m_control->SetMute(2), E_INVALIDARG);
}

TEST_F(PlayControl, AReplacingPlayUrlAndStopNeverReportALostConnection) {
    ASSERT_EQ(Play(TheStreams().zks), S_OK);
    ASSERT_TRUE(WaitForState(PLAYOBJECT_STATE_PLAYING, 20s));
    // In place of the playing stream, and again before that one is open.
    ASSERT_EQ(Play(TheStreams().zks), S_OK);
    ASSERT_EQ(Play(TheStreams().zks), S_OK);
    ASSERT_TRUE(WaitForState(PLAYOBJECT_STATE_PLAYING, 20s));
    ASSERT_EQ(m_control->Stop(), S_OK);
    ASSERT_EQ(m_control->Stop(), S_OK);
    Pump(500ms);
    EXPECT_FALSE(AnyLost(m_notify.notes));
    EXPECT_EQ(State(), PLAYOBJECT_STATE_STOPPED);
    EXPECT_EQ(m_notify.notes.back().state, PLAYOBJECT_STATE_STOPPED);
}

TEST_F(PlayControl, AStoredStreamThatEndsStopsWithoutALostConnection) {
    ASSERT_EQ(Play(TheStreams().zks), S_OK);
    ASSERT_TRUE(WaitForState(PLAYOBJECT_STATE_PLAYING, 20s));
    ASSERT_TRUE(WaitForState(PLAYOBJECT_STATE_STOPPED, 15s));
    EXPECT_FALSE(AnyLost(m_notify.notes));
}

struct FailingCase {
    const char* name;
    std::function<std::string(const vorn::test::TempDir&)> url;
};

class FailingUrls : public PlayControl, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(FailingUrls, ReportTheLostConnectionOnce) {
    ASSERT_EQ(Play(GetParam().url(m_dir)), S_OK) << "PlayUrl returns at once and fails on its worker";
    ASSERT_TRUE(PumpUntil([&] { return AnyLost(m_notify.notes); }, 30s));
    Pump(300ms);
    EXPECT_EQ(State(), PLAYOBJECT_STATE_STOPPED);
    size_t lost = 0;
    for (const Note& n : m_notify.notes) lost += n.lParam == PLAYOBJECT_NOTIFY_CONNECTION_LOST;
    EXPECT_EQ(lost, 1u);
    EXPECT_EQ(m_notify.notes.back().state, PLAYOBJECT_STATE_STOPPED);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, FailingUrls,
    ::testing::Values(FailingCase{"MissingFile", [](const vorn::test::TempDir& d) { return d / "missing.zks"; }},
                      FailingCase{"LiveAddressThatNobodyServes",
                                  [](const vorn::test::TempDir&) { return "zksf://127.0.0.1:1"; }},
                      FailingCase{"FileOfNoStream",
                                  [](const vorn::test::TempDir& d) {
                                      std::ofstream(d / "noise.zks") << std::string(4096, 'x');
                                      return d / "noise.zks";
                                  }},
                      FailingCase{"StreamThatStopsDelivering",
                                  [](const vorn::test::TempDir& d) {
                                      StreamWriter w;
                                      w.bytes = StallingStream();
                                      w.Save(d / "stalling.zks");
                                      return d / "stalling.zks";
                                  }},
                      FailingCase{"OnlyAnUnknownAudioFormat",
                                  [](const vorn::test::TempDir& d) {
                                      StreamWriter w;
                                      w.bytes = BadStream(false, true);
                                      w.Save(d / "unknown.zks");
                                      return d / "unknown.zks";
                                  }}),
    [](const ::testing::TestParamInfo<FailingCase>& info) { return std::string(info.param.name); });

TEST_F(PlayControl, UndecodableVideoBesideAnUnknownAudioFormatEndsCleanly) {
    StreamWriter w;
    w.bytes = BadStream(true, true);
    ASSERT_TRUE(w.Save(m_dir / "bad.zks"));
    ASSERT_EQ(Play(m_dir / "bad.zks"), S_OK);
    // Either the end of the file or the missing pictures end it; it must end.
    ASSERT_TRUE(PumpUntil(
        [&] {
            return m_notify.notes.size() >= 2 && m_notify.notes.back().state == PLAYOBJECT_STATE_STOPPED &&
                   State() == PLAYOBJECT_STATE_STOPPED;
        },
        30s));
    EXPECT_TRUE(m_video.findChildren<QWidget*>().isEmpty() || !ShowsRedOverBlue());
}

}  // namespace
}  // namespace playbacktest
