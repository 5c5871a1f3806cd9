// The console report of Google Benchmark, followed by one line per pair of
// benchmarks that ran side by side on the same bytes: both throughputs and
// their ratio (ours / the peer's).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Full benchmark names as the console prints them.
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : m_pairs(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& run : reports) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) m_rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(reports);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [ours, peer] : m_pairs) {
            auto a = m_rates.find(ours);
            auto b = m_rates.find(peer);
            if (a == m_rates.end() || b == m_rates.end() || b->second <= 0) continue;
            std::printf("%s: %.1f MB/s beside %s: %.1f MB/s, ratio %.3f\n", ours.c_str(), a->second / 1e6, peer.c_str(),
                        b->second / 1e6, a->second / b->second);
        }
        std::fflush(stdout);
    }

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
    std::map<std::string, double> m_rates;
};
