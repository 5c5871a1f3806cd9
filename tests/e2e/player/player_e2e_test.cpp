// The player as a user runs it, under a real X server (Xvfb on a display of
// its own): a sending vorn-graph serves a generated clip live on 127.0.0.1,
// "Vistrel Player" runs as its own process in a fresh prefix with the address
// in its settings, and xdotool presses Play at the button's place on the
// screen, as a user's click. What the user sees and hears is checked from
// outside: a screenshot of the screen (xwd, read back through ffmpeg), the
// audio renderer's WAV capture, and the windows on the display (xdotool).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/childpeer.h"
#include "tests/netcon/hostsocket.h"
#include "tests/support/childprocess.h"
#include "registry.h"
#include "tests/support/testsupport.h"
#include "tests/e2e/player/xclose.h"

extern char** environ;

namespace {

using vorn::test::ChildPeer;
using vorn::test::ChildResult;
using vorn::test::RunChild;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr int kToneHz = 1000;
const char kSettingsKey[] = "Software\\TWS\\Vistrel Player\\TWSettings";
const char kTitle[] = "^Vistrel Player$";

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// An X server of the test's own: Xvfb on the first free display number
// (Xvfb picks it and writes it to the pipe given by -displayfd), ended by
// its process id.
class XServer {
public:
    XServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fdText = std::to_string(fds[1]);
        const std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
        std::vector<std::string> argv = {"Xvfb", "-displayfd", fdText, "-screen", "0", screen, "-nolisten", "tcp"};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string text;
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (m_pid > 0 && text.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buffer[32];
            const ssize_t n = read(fds[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            text.append(buffer, (size_t)n);
        }
        close(fds[0]);
        if (text.find('\n') != std::string::npos) m_display = ":" + text.substr(0, text.find('\n'));
    }
    ~XServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

XServer* g_pX = nullptr;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

ChildResult Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_XDOTOOL);
    return RunChild(args, 20);
}

// The visible top-level windows titled "Vistrel Player": the player's
// window, and its message boxes (they carry the program's name).
std::vector<std::string> PlayerWindows() {
    return Lines(Xdotool({"search", "--onlyvisible", "--name", kTitle}).output);
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

Geometry GeometryOf(const std::string& window) {
    Geometry g;
    for (const std::string& line : Lines(Xdotool({"getwindowgeometry", "--shell", window}).output)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

// An RGB screenshot of the whole screen.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* At(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

Screenshot TakeScreenshot(const vorn::test::TempDir& dir) {
    Screenshot shot;
    const std::string xwd = dir / "screen.xwd";
    const std::string raw = dir / "screen.rgb";
    if (RunChild({VORN_XWD, "-root", "-silent", "-out", xwd}, 20).exitCode != 0) return shot;
    if (RunChild({VORN_FFMPEG, "-loglevel", "error", "-y", "-i", xwd, "-f", "rawvideo", "-pix_fmt", "rgb24", raw}, 20)
            .exitCode != 0)
        return shot;
    std::ifstream in(raw, std::ios::binary);
    shot.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (shot.rgb.size() == (size_t)kScreenWidth * kScreenHeight * 3) {
        shot.width = kScreenWidth;
        shot.height = kScreenHeight;
    }
    return shot;
}

// How many pixels of the area are near each of the colour bars' six
// saturated colours (75 % amplitude: yellow, cyan, green, magenta, red,
// blue).
std::map<std::string, int> BarColours(const Screenshot& shot, const Geometry& area) {
    static const struct {
        const char* name;
        int r, g, b;
    } kBars[] = {{"yellow", 191, 191, 0},  {"cyan", 0, 191, 191}, {"green", 0, 191, 0},
                 {"magenta", 191, 0, 191}, {"red", 191, 0, 0},    {"blue", 0, 0, 191}};
    std::map<std::string, int> counts;
    for (int y = std::max(0, area.y); y < std::min(shot.height, area.y + area.height); ++y) {
        for (int x = std::max(0, area.x); x < std::min(shot.width, area.x + area.width); ++x) {
            const uint8_t* p = shot.At(x, y);
            for (const auto& bar : kBars) {
                if (std::abs(p[0] - bar.r) < 40 && std::abs(p[1] - bar.g) < 40 && std::abs(p[2] - bar.b) < 40)
                    ++counts[bar.name];
            }
        }
    }
    return counts;
}

// The first channel of a 16-bit PCM WAV file as written so far (the sizes
// in its header may still be zero while the player runs).
std::vector<double> ReadWav(const std::string& path, int* pRate) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> samples;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return samples;
    int channels = 1;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && at + 24 <= bytes.size()) {
            uint16_t ch = 0;
            uint32_t rate = 0;
            std::memcpy(&ch, &bytes[at + 10], 2);
            std::memcpy(&rate, &bytes[at + 12], 4);
            channels = std::max<int>(1, ch);
            *pRate = (int)rate;
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            for (size_t i = at + 8; i + 2 * channels <= bytes.size(); i += 2 * channels) {
                int16_t s = 0;
                std::memcpy(&s, &bytes[i], 2);
                samples.push_back(s / 32768.0);
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return samples;
}

// The power of one frequency in the samples (Goertzel).
double PowerAt(const std::vector<double>& samples, int rate, double hz) {
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (double x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / ((double)samples.size() * samples.size());
}

// A server that accepts connections and never sends a byte.
class SilentServer {
public:
    SilentServer() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, (sockaddr*)&addr, sizeof(addr));
        listen(m_fd, 16);
        socklen_t len = sizeof(addr);
        getsockname(m_fd, (sockaddr*)&addr, &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            std::vector<int> accepted;
            while (!m_stop) {
                pollfd p = {m_fd, POLLIN, 0};
                if (poll(&p, 1, 100) > 0) {
                    const int c = accept(m_fd, nullptr, nullptr);
                    if (c >= 0) accepted.push_back(c);
                }
            }
            for (int c : accepted) close(c);
        });
    }
    ~SilentServer() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class PlayerE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const ChildResult r = RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), "--all"});
        ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    }

    void SetUp() override {
        if (!g_pX) {
            static XServer server;
            g_pX = &server;
        }
        if (g_pX->Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
        setenv("DISPLAY", g_pX->Display().c_str(), 1);
        m_wav = m_dir / "audio.wav";
        setenv("VORN_AUDIO_WAV", m_wav.c_str(), 1);
    }

    void TearDown() override {
        if (m_player.Pid() > 0) {
            m_player.Signal(SIGTERM);
            if (m_player.Wait(5000) == -1) m_player.Kill();
        }
    }

    // A clip of colour bars at 25 frames per second with a tone; `extra`
    // arguments go to ffmpeg before the output's name (codecs).
    std::string MakeClip(const std::string& name, int seconds, const std::vector<std::string>& codecs) {
        const std::string file = m_dir / name;
        std::vector<std::string> args = {
            VORN_FFMPEG, "-loglevel",
            "error",     "-y",
            "-f",        "lavfi",
            "-i",        "smptebars=size=320x240:rate=25",
            "-f",        "lavfi",
            "-i",        "sine=frequency=" + std::to_string(kToneHz) + ":sample_rate=48000",
            "-t",        std::to_string(seconds)};
        args.insert(args.end(), codecs.begin(), codecs.end());
        args.push_back(file);
        const ChildResult made = RunChild(args, 120);
        EXPECT_EQ(made.exitCode, 0) << made.errors;
        return file;
    }

    static std::vector<std::string> H264Aac() {
        return {"-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    }

    void Serve(ChildPeer* pSender, const std::string& clip, int port) {
        ASSERT_TRUE(
            pSender->StartToFile({VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "Media File Source",
                                  "location=" + clip, "Live=1", "!", "VORN Network Multiplexer (2.0)", "!",
                                  "VORN Network Sink (2.0)", "location=zksf://127.0.0.1:" + std::to_string(port)},
                                 m_dir / "sender.out"));
        ASSERT_TRUE(netcontest::WaitForLoopbackListener((uint16_t)port, 20000)) << "the sink never listened";
    }

    // Starts the player with `connection` in its settings and waits for its
    // window.
    void StartPlayer(const std::string& connection) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "Connection", 0, REG_SZ, reinterpret_cast<const BYTE*>(connection.c_str()),
                       static_cast<DWORD>(connection.size() + 1));
        RegCloseKey(key);
        ASSERT_TRUE(m_player.StartToFile({VORN_PLAYER}, m_dir / "player.out"));
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            const std::vector<std::string> windows = PlayerWindows();
            if (windows.size() == 1) {
                m_window = windows[0];
                m_geometry = GeometryOf(m_window);
                if (m_geometry.width > 0) return;
            }
            Sleep(100);
        }
        FAIL() << "the player's window never showed";
    }

    // The middle of the Play button: the bottom strip's left button, 4 px
    // from the left and 27 px from the bottom of the window at 96 dpi.
    void ClickPlay() {
        const int x = m_geometry.x + 4 + 15;
        const int y = m_geometry.y + m_geometry.height - 27 + 10;
        ASSERT_EQ(Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}).exitCode, 0);
        // Off the button again, so that its look is the same in each
        // screenshot but for its text.
        Xdotool({"mousemove", "0", "0"});
    }

    // The screen's area of the Play button.
    Geometry PlayButtonArea() const { return {m_geometry.x + 4, m_geometry.y + m_geometry.height - 27, 56, 22}; }

    // The tallest run of pixels, in one column of the volume slider's place
    // (its left edge 100 px from the window's right, its top 27 px above
    // the bottom, at 96 dpi), that differ from the strip's background. The
    // groove and the tick marks are a few pixels high; the handle, which
    // stands at the slider's right end at the default volume of 100, twice
    // that and more. The window's own pixels only: a slider that runs past
    // the window's edge shows no handle.
    int SliderHandleHeight(const Screenshot& shot) const {
        const Geometry& g = m_geometry;
        const int top = g.y + g.height - 27;
        const int bottom = std::min(shot.height, g.y + g.height);
        // The background between Fullscreen's right end and Mute.
        const uint8_t* background = shot.At(g.x + g.width - 160, g.y + g.height - 4);
        int tallest = 0;
        for (int x = g.x + g.width - 100; x < std::min(shot.width, g.x + g.width); ++x) {
            int run = 0;
            for (int y = top; y < bottom; ++y) {
                const uint8_t* p = shot.At(x, y);
                const bool differs =
                    std::abs(p[0] - background[0]) + std::abs(p[1] - background[1]) + std::abs(p[2] - background[2]) >
                    30;
                run = differs ? run + 1 : 0;
                tallest = std::max(tallest, run);
            }
        }
        return tallest;
    }

    // The video area: the window above the button strip.
    Geometry VideoArea() const { return {m_geometry.x, m_geometry.y, m_geometry.width, m_geometry.height - 30}; }

    // A visible "Vistrel Player" window other than the player's own: the
    // retry question. Empty when none shows within timeoutMs.
    std::string WaitForQuestion(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            for (const std::string& w : PlayerWindows())
                if (w != m_window) return w;
            Sleep(200);
        }
        return {};
    }

    // Answers the question with the keyboard (Escape is its "No") and
    // waits for it to go: the player's loop is still serving input.
    bool AnswerNo(const std::string& question) {
        Xdotool({"windowfocus", question});
        Sleep(200);
        Xdotool({"key", "Escape"});
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            bool open = false;
            for (const std::string& w : PlayerWindows()) open = open || w == question;
            if (!open) return true;
            Sleep(100);
        }
        return false;
    }

    // Waits until the video area shows at least five of the six bar
    // colours; returns how many it showed last.
    size_t WaitForBars(int timeoutMs, Screenshot* pShot) {
        std::map<std::string, int> colours;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            Sleep(500);
            // Original zoom fits the window to the picture: look again.
            m_geometry = GeometryOf(m_window);
            *pShot = TakeScreenshot(m_dir);
            colours.clear();
            for (const auto& [name, count] : BarColours(*pShot, VideoArea()))
                if (count > 200) colours[name] = count;
            if (colours.size() >= 5) break;
        }
        return colours.size();
    }

    // The tone's power against three other frequencies in the capture so
    // far; fails the test when it does not stand out.
    void ExpectTone() {
        int rate = 0;
        const std::vector<double> samples = ReadWav(m_wav, &rate);
        ASSERT_GT(rate, 0) << "no WAV capture at " << m_wav;
        ASSERT_GT(samples.size(), (size_t)rate) << "less than a second of sound";
        const double tone = PowerAt(samples, rate, kToneHz);
        for (double other : {kToneHz * 0.7, kToneHz * 1.4, kToneHz * 2.0})
            EXPECT_GT(tone, 50 * PowerAt(samples, rate, other)) << "at " << other << " Hz";
    }

    // Media > Exit as a user chooses it: a click on the menu bar's first
    // menu, then the item's underlined letter.
    void ChooseMediaExit() {
        ASSERT_EQ(
            Xdotool({"mousemove", std::to_string(m_geometry.x + 20), std::to_string(m_geometry.y + 8), "click", "1"})
                .exitCode,
            0);
        Sleep(500);
        ASSERT_EQ(Xdotool({"key", "e"}).exitCode, 0);
    }

    // The exit status of the player after it was asked to close; -1 when it
    // crashed or did not end within 15 s.
    int PlayerExitStatus() { return m_player.Wait(15000); }

    bool PlayerAlive() {
        return m_player.Pid() > 0 && kill(m_player.Pid(), 0) == 0 && waitpid(m_player.Pid(), nullptr, WNOHANG) == 0;
    }

    vorn::test::TempDir m_dir;
    std::string m_wav;
    ChildPeer m_player;
    std::string m_window;
    Geometry m_geometry;
};

// The whole road into the player: the picture shows the bars, the button
// turns into "Stop" and back, the WAV capture holds the tone, and the end
// of the stream brings the retry question.
TEST_F(PlayerE2eTest, PlaysALiveStreamAndAsksToRetryWhenItEnds) {
    const std::string clip = MakeClip("bars.mp4", 40, H264Aac());
    const int port = netcontest::FreeLoopbackPort();
    ChildPeer sender;
    Serve(&sender, clip, port);
    StartPlayer("127.0.0.1:" + std::to_string(port));
    if (HasFatalFailure()) return;

    Sleep(500);
    const Screenshot before = TakeScreenshot(m_dir);
    ASSERT_GT(before.width, 0) << "no screenshot";
    EXPECT_LT(BarColours(before, VideoArea()).size(), 3u) << "the bars show before Play";
    EXPECT_GE(SliderHandleHeight(before), 10) << "the volume slider's handle is not in the window";

    const Geometry beforeButton = PlayButtonArea();
    ClickPlay();
    Screenshot playing;
    const size_t colours = WaitForBars(20000, &playing);
    EXPECT_GE(colours, 5u) << "the video area shows " << colours << " of the six bar colours";
    const Geometry playingButton = PlayButtonArea();
    // The button's text changed from "Play": its pixels differ from those
    // it had before, at its place in the window at each time.
    const auto buttonDiffers = [](const Screenshot& a, const Geometry& ga, const Screenshot& b, const Geometry& gb) {
        int n = 0;
        for (int y = 0; y < ga.height; ++y)
            for (int x = 0; x < ga.width; ++x)
                n += std::memcmp(a.At(ga.x + x, ga.y + y), b.At(gb.x + x, gb.y + y), 3) != 0;
        return n;
    };
    const int changed = buttonDiffers(before, beforeButton, playing, playingButton);
    EXPECT_GT(changed, 20) << "the Play button looks the same while playing";

    // Three more seconds of sound, then the tone is in the capture.
    Sleep(3000);
    ExpectTone();

    // The sink goes: the question comes within a few seconds, and the
    // player answers the keyboard.
    sender.Signal(SIGTERM);
    if (sender.Wait(5000) == -1) sender.Kill();
    const std::string question = WaitForQuestion(25000);
    ASSERT_FALSE(question.empty()) << "no retry question after the sink went";
    EXPECT_TRUE(AnswerNo(question));
    EXPECT_TRUE(PlayerAlive());
    // Back to "Play": the button looks more like it did before Play than
    // while playing.
    Sleep(500);
    m_geometry = GeometryOf(m_window);
    const Screenshot after = TakeScreenshot(m_dir);
    ASSERT_GT(after.width, 0);
    EXPECT_LT(buttonDiffers(before, beforeButton, after, PlayButtonArea()), changed)
        << "the button did not go back to Play";
}

// However the user ends the player, idle or while it plays, it ends
// cleanly: exit status 0, not a crash on the way out. Another X client that
// destroys the main window ends it too, as the destruction of a Windows
// program's main window does, rather than leaving it running unseen.
enum class CloseBy { MediaExit, CloseButton, DestroyedFromOutside };

struct CloseCase {
    const char* name;
    CloseBy how;
    bool playing;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class PlayerCloseTest : public PlayerE2eTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(PlayerCloseTest, EndsWithStatusZero) {
    const CloseCase& c = GetParam();
    ChildPeer sender;
    const int port = netcontest::FreeLoopbackPort();
    if (c.playing) {
        Serve(&sender, MakeClip("bars.mp4", 30, H264Aac()), port);
        if (HasFatalFailure()) return;
    }
    StartPlayer("127.0.0.1:" + std::to_string(port));
    if (HasFatalFailure()) return;
    Sleep(500);
    if (c.playing) {
        ClickPlay();
        Screenshot shot;
        ASSERT_GE(WaitForBars(20000, &shot), 5u) << "the stream does not play";
    }
    if (c.how == CloseBy::MediaExit) {
        ChooseMediaExit();
    } else if (c.how == CloseBy::CloseButton) {
        ASSERT_TRUE(vorn::test::RequestWindowClose(g_pX->Display(), m_window));
    } else {
        // xdotool's windowclose is XDestroyWindow from its own connection.
        ASSERT_EQ(Xdotool({"windowclose", m_window}).exitCode, 0);
    }
    EXPECT_EQ(PlayerExitStatus(), 0);
    EXPECT_TRUE(PlayerWindows().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, PlayerCloseTest,
                         ::testing::Values(CloseCase{"MediaExitIdle", CloseBy::MediaExit, false},
                                           CloseCase{"CloseButtonIdle", CloseBy::CloseButton, false},
                                           CloseCase{"MediaExitWhilePlaying", CloseBy::MediaExit, true},
                                           CloseCase{"CloseButtonWhilePlaying", CloseBy::CloseButton, true},
                                           CloseCase{"DestroyedIdle", CloseBy::DestroyedFromOutside, false},
                                           CloseCase{"DestroyedWhilePlaying", CloseBy::DestroyedFromOutside, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Streams and addresses that never bring a picture and sound: the player
// keeps answering the keyboard and reports through the retry question.
enum class Bad { ClosedPort, SilentServer, Stream };

struct BadInputCase {
    const char* name;
    Bad kind;
    std::vector<std::string> codecs;  // of the served clip, for Bad::Stream
    int questionWithinMs;
    // What of a partly decodable stream still plays (the sink is stopped
    // after it, to bring the question).
    bool plays_picture = false;
    bool plays_tone = false;
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class PlayerBadInputTest : public PlayerE2eTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(PlayerBadInputTest, AsksToRetryAndStaysResponsive) {
    const BadInputCase& c = GetParam();
    std::unique_ptr<SilentServer> silent;
    ChildPeer sender;
    int port = netcontest::FreeLoopbackPort();
    if (c.kind == Bad::SilentServer) {
        silent = std::make_unique<SilentServer>();
        port = silent->Port();
    } else if (c.kind == Bad::Stream) {
        Serve(&sender, MakeClip("bad.mp4", 30, c.codecs), port);
        if (HasFatalFailure()) return;
    }
    StartPlayer("127.0.0.1:" + std::to_string(port));
    if (HasFatalFailure()) return;
    Sleep(500);
    ClickPlay();
    if (c.plays_picture) {
        Screenshot shot;
        EXPECT_GE(WaitForBars(20000, &shot), 5u) << "the decodable picture does not play";
    }
    if (c.plays_tone) {
        Sleep(4000);
        ExpectTone();
    }
    if (c.plays_picture || c.plays_tone) {
        sender.Signal(SIGTERM);
        if (sender.Wait(5000) == -1) sender.Kill();
    }
    const std::string question = WaitForQuestion(c.questionWithinMs);
    ASSERT_FALSE(question.empty()) << "no retry question";
    EXPECT_TRUE(AnswerNo(question)) << "the question did not answer the keyboard";
    EXPECT_TRUE(PlayerAlive());
    EXPECT_EQ(PlayerWindows().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PlayerBadInputTest,
    ::testing::Values(BadInputCase{"ClosedPort", Bad::ClosedPort, {}, 15000},
                      BadInputCase{"SilentServer", Bad::SilentServer, {}, 40000},
                      // Video the decoder does not take (MPEG-4 Part 2): the sound plays.
                      BadInputCase{
                          "UndecodableVideo", Bad::Stream, {"-c:v", "mpeg4", "-c:a", "aac"}, 25000, false, true},
                      // Sound in a format no audio decoder takes (FLAC): the picture plays.
                      BadInputCase{"UnknownAudio",
                                   Bad::Stream,
                                   {"-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a",
                                    "flac", "-strict", "-2"},
                                   25000,
                                   true,
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
