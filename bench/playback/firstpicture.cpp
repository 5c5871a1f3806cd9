// Times the first picture on an X screen, the same way for every player: it
// starts a command and watches one pixel of the screen (the middle of where
// the picture will be) until it is no longer black, on a screen whose root
// is black (Xvfb -br). The command may be the player itself (timed from its
// start, or from the moment it prints "playurl_at_ns=N", the monotonic clock
// when it called PlayUrl) or a click into a player that already runs.
//
//   bench_firstpicture X Y TIMEOUT_S -- COMMAND [ARGS...]
//
// The probe's own resolution: it sleeps kLookIntervalMs (10 ms) between
// two looks at the pixel, each look one X round trip (XGetImage of one
// pixel), so a picture is seen at most one gap between two looks after it
// was drawn: about 10 ms, 5 ms on average, against first-picture times of
// a hundred milliseconds and more. A look every 2 ms would be 500 round trips a second on the X
// server that is drawing the picture, for a resolution no figure needs. The
// largest gap actually seen is printed (probe_gap_max_ms): on a busy
// machine the probe's sleep can run long, and a run in which it did says
// by how much.
//
// Prints one line: start_to_picture_ms=... playurl_to_picture_ms=...
// probe_looks=... probe_gap_max_ms=... (-1 where there was none), then lets
// the command run to its end (or the time-out, after which it is ended by
// its process id) and prints the command's CPU time: cpu_s=... wall_s=...
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long the probe sleeps between two looks at the pixel while no
// picture has come; after it, only the command's end is waited for.
constexpr int kLookIntervalMs = 10;
constexpr int kIdleIntervalMs = 50;

double MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// testsrc2's picture has no black at its middle; the screen's root is black.
bool ShowsPicture(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    const unsigned long r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
    return r + g + b > 60;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
        std::fprintf(stderr, "usage: bench_firstpicture X Y TIMEOUT_S -- COMMAND [ARGS...]\n");
        return 2;
    }
    const int x = std::atoi(argv[1]);
    const int y = std::atoi(argv[2]);
    const double timeoutMs = std::atof(argv[3]) * 1000.0;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "bench_firstpicture: no display\n");
        return 2;
    }
    int fds[2];
    if (pipe(fds) != 0) return 2;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    if (posix_spawnp(&pid, argv[5], &actions, nullptr, argv + 5, environ) != 0) {
        std::fprintf(stderr, "bench_firstpicture: cannot start %s\n", argv[5]);
        return 2;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);

    std::string output;
    long long playUrlNs = -1;
    double pictureMs = -1;
    Clock::time_point pictureAt;
    bool exited = false;
    int status = 0;
    rusage usage = {};
    long looks = 0;
    double gapMaxMs = 0;
    Clock::time_point lastLook = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (pictureMs < 0) {
            // The time of the look, not of its answer: the pixel was read
            // during the round trip that starts here.
            if (looks > 0 && MsBetween(lastLook, now) > gapMaxMs) gapMaxMs = MsBetween(lastLook, now);
            lastLook = now;
            looks++;
            if (ShowsPicture(d, x, y)) {
                pictureAt = now;
                pictureMs = MsBetween(start, now);
            }
        }
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, (size_t)n);
        if (playUrlNs < 0) {
            const size_t at = output.find("playurl_at_ns=");
            if (at != std::string::npos && output.find('\n', at) != std::string::npos)
                playUrlNs = std::atoll(output.c_str() + at + 14);
        }
        if (!exited && wait4(pid, &status, WNOHANG, &usage) == pid) exited = true;
        const double elapsed = MsBetween(start, now);
        if ((exited && pictureMs >= 0) || elapsed > timeoutMs) break;
        poll(nullptr, 0, pictureMs < 0 ? kLookIntervalMs : kIdleIntervalMs);
    }
    double playUrlMs = -1;
    if (pictureMs >= 0 && playUrlNs >= 0) {
        const long long pictureNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(pictureAt.time_since_epoch()).count();
        playUrlMs = static_cast<double>(pictureNs - playUrlNs) / 1e6;
    }
    std::printf("start_to_picture_ms=%.0f playurl_to_picture_ms=%.0f probe_looks=%ld probe_gap_max_ms=%.1f\n",
                pictureMs, playUrlMs, looks, gapMaxMs);
    if (!exited) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 500 && !exited; ++i) {
            exited = wait4(pid, &status, WNOHANG, &usage) == pid;
            if (!exited) poll(nullptr, 0, 10);
        }
        if (!exited) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
        }
    }
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("cpu_s=%.2f wall_s=%.2f\n", cpu, MsBetween(start, Clock::now()) / 1000.0);
    close(fds[0]);
    XCloseDisplay(d);
    return pictureMs >= 0 ? 0 : 1;
}
