// Plays a stored stream through the play control into an offscreen window
// and reports the time from PlayUrl to the first picture in the window and
// the process's CPU time while it plays to the end. Driven by run.sh, which
// runs ffplay on the same clip beside it.
//
//   bench_playobject FILE.zks [max-seconds]
//
// Prints "first picture" as soon as the window shows one (so that a caller
// can time it from the program's start, as it times another player), then
// one line: playurl_to_picture_ms=... cpu_s=... wall_s=...
#include <sys/resource.h>

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "objbase.h"
#include "oleauto.h"
#include "playobject.h"
#include "qtwindow.h"

namespace {

double CpuSeconds() {
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool ShowsPicture(QWidget& window) {
    // testsrc2 has no black at the middle of its picture.
    const QImage shot = window.grab(QRect(window.width() / 2 - 2, window.height() / 2 - 2, 4, 4)).toImage();
    const QColor c = shot.pixelColor(2, 2);
    return c.red() + c.green() + c.blue() > 60;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_playobject FILE.zks [max-seconds]\n");
        return 2;
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const double maxSeconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    QApplication app(argc, argv);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IPlayObject* control = nullptr;
    if (FAILED(CoCreateInstance(CLSID_PlayObject, nullptr, CLSCTX_INPROC_SERVER, IID_IPlayObject,
                                reinterpret_cast<void**>(&control)))) {
        std::fprintf(stderr, "bench_playobject: the play control is not registered (vorn-regsvr --all)\n");
        return 1;
    }
    QWidget window;
    window.resize(1280, 720);
    window.show();
    control->SetVideoWindow(HwndFromWidget(&window));

    const std::string path = argv[1];
    const std::u16string url(path.begin(), path.end());
    BSTR b = SysAllocString(url.c_str());
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (control->PlayUrl(b) != S_OK) return 1;
    SysFreeString(b);

    double firstMs = -1;
    LONG state = PLAYOBJECT_STATE_OPENING;
    bool seenPlaying = false;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - t0).count();
        if (firstMs < 0 && ShowsPicture(window)) {
            firstMs = elapsed * 1000.0;
            std::printf("first picture\n");
            std::fflush(stdout);
        }
        control->GetState(&state);
        seenPlaying = seenPlaying || state == PLAYOBJECT_STATE_PLAYING;
        if ((seenPlaying && state == PLAYOBJECT_STATE_STOPPED) || elapsed > maxSeconds) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(firstMs < 0 ? 2 : 10));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    control->Stop();
    control->Release();
    CoUninitialize();
    std::printf("playurl_to_picture_ms=%.1f cpu_s=%.3f wall_s=%.3f\n", firstMs, cpu, wall);
    return firstMs < 0 ? 1 : 0;
}
