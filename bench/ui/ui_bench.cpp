// The play control's notifications reach the player as posted window
// messages: a CWinMessageEvent through the Qt queue, then the window's
// message map. Beside it, in the same run, the same number of plain Qt
// events posted to a QObject that counts them: what a Qt program would use
// instead. Prints both rates and the ratio.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>

#include "platform/ui/winui.h"

namespace {

constexpr UINT kMessage = WM_USER + 1000;
constexpr int kMessagesPerRound = 20000;

class CCountingWnd : public CWnd {
public:
    long m_count = 0;

protected:
    LRESULT OnNotify(WPARAM, LPARAM) {
        ++m_count;
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CCountingWnd, CWnd)
ON_MESSAGE(kMessage, &CCountingWnd::OnNotify)
END_MESSAGE_MAP()

class CountingObject : public QObject {
public:
    long m_count = 0;

protected:
    bool event(QEvent* e) override {
        if (e->type() != CWinMessageEvent::kType) return QObject::event(e);
        ++m_count;
        return true;
    }
};

double SecondsToDeliver(QObject* target, const std::function<long()>& count) {
    const long before = count();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessagesPerRound; ++i)
        QCoreApplication::postEvent(target, new CWinMessageEvent(kMessage, 0, i));
    while (count() - before < kMessagesPerRound) QCoreApplication::processEvents();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PostedMessages(benchmark::State& state) {
    CCountingWnd window;
    window.CreateEx(0, AfxRegisterWndClass(0), "bench", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0);
    CountingObject plain;
    double framework = 0;
    double qt = 0;
    for (auto _ : state) {
        framework += SecondsToDeliver(window.Widget(), [&] { return window.m_count; });
        qt += SecondsToDeliver(&plain, [&] { return plain.m_count; });
    }
    const double n = static_cast<double>(state.iterations()) * kMessagesPerRound;
    state.counters["framework_msgs_per_s"] = n / framework;
    state.counters["qt_events_per_s"] = n / qt;
    state.counters["framework_to_qt"] = qt / framework;
    window.DestroyWindow();
}
BENCHMARK(BM_PostedMessages)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    AfxCreateQtApplication(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
