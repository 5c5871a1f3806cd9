// Hand-offs through the platform's auto-reset events beside the same work on
// a plain per-event mutex and condition variable (what a process without a
// shared wait lock pays), printing wall and CPU time of each and their ratio.
//
//   fanout: one signaller, N waiters, each with its own event; every round
//           the signaller sets every waiter's event and waits for each
//           waiter's acknowledgement (as a sink hands a packet to each
//           client's thread).
//   pairs:  P independent pairs of threads ping-ponging on their own two
//           events: nothing is shared between pairs, so any slow-down with
//           P is contention inside the platform.
//
// Each case runs the two sides alternately, three times, and prints the
// median of each side. Usage: bench_waits [rounds [case n side]] (rounds
// 2000 by default); with a case ("fanout" or "pairs"), its size and a side
// ("events" or "plain"), runs that alone once, for counting system calls
// (strace -c -f) or profiling.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel.h"

namespace {

// The platform's auto-reset event.
class KernelEvent {
public:
    KernelEvent() : m_h(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~KernelEvent() { CloseHandle(m_h); }
    void Set() { SetEvent(m_h); }
    void Wait() { WaitForSingleObject(m_h, INFINITE); }

private:
    HANDLE m_h;
};

// The same on a mutex and condition variable of its own.
class PlainEvent {
public:
    void Set() {
        {
            std::lock_guard lock(m_lock);
            m_set = true;
        }
        m_cv.notify_one();
    }
    void Wait() {
        std::unique_lock lock(m_lock);
        m_cv.wait(lock, [this] { return m_set; });
        m_set = false;
    }

private:
    std::mutex m_lock;  // guards m_set
    std::condition_variable m_cv;
    bool m_set = false;
};

struct Cost {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, user + system, whole process
};

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

Cost Measure(const std::function<void()>& work) {
    rusage before{}, after{};
    timespec t0{}, t1{};
    getrusage(RUSAGE_SELF, &before);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    work();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    getrusage(RUSAGE_SELF, &after);
    Cost c;
    c.wall = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    c.cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_stime);
    return c;
}

template <class Event>
void FanOut(int waiters, int rounds) {
    std::vector<std::unique_ptr<Event>> go(waiters), ack(waiters);
    for (auto& e : go) e = std::make_unique<Event>();
    for (auto& e : ack) e = std::make_unique<Event>();
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < rounds; ++r) {
                go[i]->Wait();
                ack[i]->Set();
            }
        });
    }
    for (int r = 0; r < rounds; ++r) {
        for (auto& e : go) e->Set();
        for (auto& e : ack) e->Wait();
    }
    for (auto& t : threads) t.join();
}

template <class Event>
void Pairs(int pairs, int rounds) {
    std::vector<std::thread> threads;
    for (int p = 0; p < pairs; ++p) {
        threads.emplace_back([rounds] {
            Event ping, pong;
            std::thread other([&] {
                for (int r = 0; r < rounds; ++r) {
                    ping.Wait();
                    pong.Set();
                }
            });
            for (int r = 0; r < rounds; ++r) {
                ping.Set();
                pong.Wait();
            }
            other.join();
        });
    }
    for (auto& t : threads) t.join();
}

Cost Median(std::vector<Cost> runs) {
    auto mid = [&](auto field) {
        std::vector<double> v;
        for (const Cost& c : runs) v.push_back(c.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return Cost{mid(&Cost::wall), mid(&Cost::cpu)};
}

void Report(const char* name, int n, const std::function<void()>& ours, const std::function<void()>& peer) {
    std::vector<Cost> a, b;
    for (int i = 0; i < 3; ++i) {
        a.push_back(Measure(ours));
        b.push_back(Measure(peer));
    }
    Cost x = Median(a), y = Median(b);
    std::printf(
        "%-7s n=%-4d events: wall %7.3f s cpu %7.3f s | plain: wall %7.3f s cpu %7.3f s | ratio wall %.2f cpu %.2f\n",
        name, n, x.wall, x.cpu, y.wall, y.cpu, x.wall / y.wall, x.cpu / y.cpu);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    if (argc > 4) {
        const std::string name = argv[2], side = argv[4];
        const int n = std::max(1, std::atoi(argv[3]));
        const bool events = side == "events";
        std::function<void()> work;
        if (name == "fanout") {
            work = events ? std::function<void()>([&] { FanOut<KernelEvent>(n, rounds); })
                          : std::function<void()>([&] { FanOut<PlainEvent>(n, rounds); });
        } else {
            work = events ? std::function<void()>([&] { Pairs<KernelEvent>(n, rounds * 10); })
                          : std::function<void()>([&] { Pairs<PlainEvent>(n, rounds * 10); });
        }
        Cost c = Measure(work);
        std::printf("%s n=%d %s: wall %.3f s cpu %.3f s\n", name.c_str(), n, side.c_str(), c.wall, c.cpu);
        return 0;
    }
    for (int n : {1, 8, 64, 256}) {
        Report(
            "fanout", n, [&] { FanOut<KernelEvent>(n, rounds); }, [&] { FanOut<PlainEvent>(n, rounds); });
    }
    for (int n : {1, 4, 16}) {
        Report(
            "pairs", n, [&] { Pairs<KernelEvent>(n, rounds * 10); }, [&] { Pairs<PlainEvent>(n, rounds * 10); });
    }
    return 0;
}
