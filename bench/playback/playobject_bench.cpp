// Plays a stream (a stored .zks or a zksf:// URL) through the play control
// into a 1280x720 window at the screen's top left corner, and reports the
// process's CPU time while it plays. Driven by run.sh under
// bench_firstpicture, which times the first picture on the screen; this
// program prints the monotonic clock at PlayUrl for it:
//
//   bench_playobject FILE.zks|zksf://HOST:PORT [max-seconds]
//
// Prints "playurl_at_ns=N" just before PlayUrl, then at the end one line:
// cpu_s=... wall_s=...
#include <sys/resource.h>

#include <QApplication>
#include <QPalette>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_playobject FILE.zks [max-seconds]\n");
        return 2;
    }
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
    window.setGeometry(0, 0, 1280, 720);
    // Black until the picture comes, as the screen around it.
    QPalette black = window.palette();
    black.setColor(QPalette::Window, Qt::black);
    window.setPalette(black);
    window.setAutoFillBackground(true);
    window.show();
    control->SetVideoWindow(HwndFromWidget(&window));

    const std::string path = argv[1];
    const std::u16string url(path.begin(), path.end());
    BSTR b = SysAllocString(url.c_str());
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::printf(
        "playurl_at_ns=%lld\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()));
    std::fflush(stdout);
    if (control->PlayUrl(b) != S_OK) return 1;
    SysFreeString(b);

    LONG state = PLAYOBJECT_STATE_OPENING;
    bool seenPlaying = false;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        control->GetState(&state);
        seenPlaying = seenPlaying || state == PLAYOBJECT_STATE_PLAYING;
        if ((seenPlaying && state == PLAYOBJECT_STATE_STOPPED) || elapsed > maxSeconds) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    control->Stop();
    control->Release();
    CoUninitialize();
    std::printf("cpu_s=%.3f wall_s=%.3f\n", cpu, wall);
    return seenPlaying ? 0 : 1;
}
