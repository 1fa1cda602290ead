/*
 * Collects drawing times per label in two parallel tables, one cleared by resetWindow() and one
 * kept for the whole run. record() adds each sample to both under one mutex, and the summaries are
 * computed from the raw samples on request, under the same mutex. format() works on a finished
 * summary and takes no lock.
 */
#include "foundation/DrawCostProfiler.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

namespace qarn {

std::atomic<bool> DrawCostProfiler::isEnabled{false};

namespace {

using Samples = std::map<std::string, std::deque<double>>;

struct State {
    std::mutex lock;
    Samples window;
    Samples cumulative;
};

State& state() {
    static State s;
    return s;
}

// Past the cap the oldest samples go first, so a label's count stops at 50000 and even the
// cumulative figures then describe its latest samples only.
void append(Samples& samples, const std::string& label, double ms) {
    auto& list = samples[label];
    list.push_back(ms);
    while (list.size() > DrawCostProfiler::maxSamplesPerLabel) list.pop_front();
}

DrawCostProfiler::Summary summarise(const Samples& samples) {
    DrawCostProfiler::Summary out;
    for (const auto& [label, list] : samples) {
        if (list.empty()) continue;
        std::vector<double> sorted(list.begin(), list.end());
        std::sort(sorted.begin(), sorted.end());
        DrawCostProfiler::Stat stat;
        stat.count = static_cast<int>(sorted.size());
        for (double v : sorted) stat.totalMS += v;
        stat.avgMS = stat.totalMS / static_cast<double>(sorted.size());
        // The rank is rounded down: 10 samples give 9 * 0.95 = 8.55, so index 8, the second
        // largest; a single sample gives index 0.
        stat.p95MS = sorted[static_cast<std::size_t>(static_cast<double>(sorted.size() - 1) * 0.95)];
        stat.maxMS = sorted.back();
        out[label] = stat;
    }
    return out;
}

}  // namespace

void DrawCostProfiler::record(const std::string& label, double ms) {
    if (!isEnabled.load(std::memory_order_relaxed)) return;
    State& s = state();
    std::lock_guard guard(s.lock);
    append(s.window, label, ms);
    append(s.cumulative, label, ms);
}

DrawCostProfiler::Summary DrawCostProfiler::windowSummary() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return summarise(s.window);
}

DrawCostProfiler::Summary DrawCostProfiler::cumulativeSummary() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return summarise(s.cumulative);
}

void DrawCostProfiler::resetWindow() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.window.clear();
}

void DrawCostProfiler::resetAllForTesting() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.window.clear();
    s.cumulative.clear();
}

std::string DrawCostProfiler::format(const Summary& stats) {
    if (stats.empty()) return "<无样本>";
    std::vector<std::pair<std::string, Stat>> entries(stats.begin(), stats.end());
    // The map hands over its labels in ascending order and the sort is stable, so labels with
    // equal counts stay in that order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [label, stat] = entries[i];
        char numbers[160];
        std::snprintf(numbers, sizeof numbers, "%d avg=%.2f p95=%.2f max=%.2fms", stat.count, stat.avgMS, stat.p95MS,
                      stat.maxMS);
        if (i > 0) out += " ｜ ";
        out += label;
        out += "×";
        out += numbers;
    }
    return out;
}

}  // namespace qarn
