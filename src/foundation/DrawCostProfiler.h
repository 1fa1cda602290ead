#pragma once
#include <atomic>
#include <map>
#include <string>

namespace qarn {

// Drawing times in milliseconds under free-form labels, summarised over a resettable window and
// over the whole run. Off by default; while off a sample costs one flag test. Any thread.
class DrawCostProfiler {
public:
    struct Stat {
        int count = 0;
        double totalMS = 0;
        double avgMS = 0;
        double p95MS = 0;
        double maxMS = 0;
        bool operator==(const Stat&) const = default;
    };
    using Summary = std::map<std::string, Stat>;

    // Most recent samples kept per label and map.
    static constexpr std::size_t maxSamplesPerLabel = 50000;

    static std::atomic<bool> isEnabled;

    static void record(const std::string& label, double ms);
    static Summary windowSummary();
    static Summary cumulativeSummary();
    static void resetWindow();
    static void resetAllForTesting();
    // "label×count avg=… p95=… max=…ms" per label, most samples first, joined by " ｜ ";
    // "<无样本>" when empty.
    static std::string format(const Summary& stats);
};

}  // namespace qarn
