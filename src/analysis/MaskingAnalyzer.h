#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "analysis/TimeFrequencyMatrix.h"
#include "model/document/TempoSlot.h"

namespace qarn {

// A connected stretch of the time-band grid in which the other tracks cover the target. Keys are
// the field names; every key is required when reading (throws JsonError).
struct MaskingRegion {
    double startSec = 0.0;
    double endSec = 0.0;
    double startTick = 0.0;
    double endTick = 0.0;
    int bandIndexLow = 0;
    int bandIndexHigh = 0;
    double bandLowHz = 0.0;
    double bandHighHz = 0.0;
    float targetDb = 0.0f;
    // Empty when no competitor dominates.
    std::string interfererTrackID;
    float interfererDb = 0.0f;
    double maskedEnergy = 0.0;
    // Of the target's duration, at most 1.
    double coverageRatio = 0.0;

    bool operator==(const MaskingRegion&) const = default;
    nlohmann::json toJson() const;
    static MaskingRegion fromJson(const nlohmann::json& j);
};

struct MaskingReport {
    std::string targetTrackID;
    // Largest masked energy first.
    std::vector<MaskingRegion> regions;

    bool operator==(const MaskingReport&) const = default;
    nlohmann::json toJson() const;
    static MaskingReport fromJson(const nlohmann::json& j);
};

struct MaskingCompetitor {
    std::string trackID;
    TimeFrequencyMatrix matrix;
};

// Where the other tracks together come within 6 dB of the target, or above it. Pure functions,
// callable from any thread.
namespace MaskingAnalyzer {

inline constexpr float maskingMarginDb = 6.0f;
inline constexpr float targetFloorDb = -80.0f;
inline constexpr double minRegionSec = 0.15;
inline constexpr int regionCap = 16;

// Never fails: an unusable input gives a report without regions. Levels that are not finite
// count as the analysis floor, so no report carries a value JSON cannot hold.
MaskingReport analyze(const std::string& targetTrackID, const TimeFrequencyMatrix& target,
                      const std::vector<MaskingCompetitor>& competitors, const std::vector<TempoSlot>& tempoSlots);

// "%.0fdB".
std::string dbText(float db);
// "差 NdB" when the interferer is at least as loud as the target, else "低 NdB".
std::string diffText(float interfererDb, float targetDb);
// "200-400Hz", "800Hz-1.6kHz", "2.0-4.0kHz".
std::string bandSpanText(double low, double high);

}  // namespace MaskingAnalyzer

namespace MaskingSummary {

// One line per region, the first `limit` of them (none for a negative limit), such as
// "200-400Hz 被Bass掩蔽（差 3dB，持续 45%）"; `nameFor` turns a track identifier into its name.
std::vector<std::string> conflictLines(const MaskingReport& report,
                                       const std::function<std::string(const std::string&)>& nameFor, int limit);

}  // namespace MaskingSummary

}  // namespace qarn
