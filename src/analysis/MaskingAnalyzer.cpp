#include "analysis/MaskingAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "model/document/AppConstants.h"
#include "platform/Json.h"

namespace qarn {

namespace masking_detail {

// target power × 10^(−6/10): the competitors reach the target lowered by the margin.
constexpr double kMarginFactor = 0.251188643150958;
// The standard hop and window of the matrix analysis, fixed here whatever a matrix says.
constexpr double kStandardHop = 1024.0;
constexpr double kStandardWindow = 2048.0;

struct Cell {
    double targetPow = 0.0;
    int loudestIndex = -1;
    double loudestPow = 0.0;
    double masked = 0.0;
};

struct PlacedCell {
    int frame = 0;
    int band = 0;
    const Cell* cell = nullptr;
};

// A level the analysis can use: anything not finite counts as the floor.
inline double powerOf(float levelDb) {
    const double level = std::isfinite(levelDb) ? double(levelDb) : double(TimeFrequencyMatrixAnalyzer::noiseFloorDb);
    return std::pow(10.0, level / 10.0);
}

inline float dbOfMean(double total, double count) {
    const double db = 10.0 * std::log10(total / count);
    return std::isfinite(db) ? float(db) : TimeFrequencyMatrixAnalyzer::noiseFloorDb;
}

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string frequencyText(double hz) {
    return hz >= 1000.0 ? formatted("%.1fkHz", hz / 1000.0) : formatted("%.0fHz", hz);
}

bool rowsCover(const TimeFrequencyMatrix& m, int frameCount, int bandCount) {
    for (int f = 0; f < frameCount; ++f) {
        if (int(m.frames[std::size_t(f)].size()) < bandCount) return false;
    }
    return true;
}

MaskingRegion makeRegion(const std::vector<PlacedCell>& component, const std::vector<double>& bandEdges,
                         double durationSec, double sampleRate, const std::vector<const std::string*>& interfererIDs,
                         const std::vector<TempoSlot>& tempoSlots) {
    int firstFrame = component.front().frame, lastFrame = firstFrame;
    int lowBand = component.front().band, highBand = lowBand;
    std::vector<double> maskedByInterferer(interfererIDs.size(), 0.0);
    double targetTotal = 0.0, maskedTotal = 0.0;
    for (const PlacedCell& placed : component) {
        firstFrame = std::min(firstFrame, placed.frame);
        lastFrame = std::max(lastFrame, placed.frame);
        lowBand = std::min(lowBand, placed.band);
        highBand = std::max(highBand, placed.band);
        targetTotal += placed.cell->targetPow;
        maskedTotal += placed.cell->masked;
        if (placed.cell->loudestIndex >= 0)
            maskedByInterferer[std::size_t(placed.cell->loudestIndex)] += placed.cell->masked;
    }
    // Ties go to the lower index.
    int dominant = -1;
    double dominantMasked = 0.0;
    for (std::size_t k = 0; k < maskedByInterferer.size(); ++k) {
        if (dominant < 0 || maskedByInterferer[k] > dominantMasked) {
            dominant = int(k);
            dominantMasked = maskedByInterferer[k];
        }
    }
    double loudestTotal = 0.0, loudestCount = 0.0;
    for (const PlacedCell& placed : component) {
        if (placed.cell->loudestIndex == dominant) {
            loudestTotal += placed.cell->loudestPow;
            loudestCount += 1.0;
        }
    }

    MaskingRegion region;
    region.startSec = double(firstFrame) * kStandardHop / sampleRate;
    region.endSec = (double(lastFrame) * kStandardHop + kStandardWindow) / sampleRate;
    region.startTick = AppConstants::secToTick(region.startSec, tempoSlots, 480.0);
    region.endTick = AppConstants::secToTick(region.endSec, tempoSlots, 480.0);
    region.bandIndexLow = lowBand;
    region.bandIndexHigh = highBand;
    region.bandLowHz = bandEdges[std::size_t(lowBand)];
    region.bandHighHz = bandEdges[std::size_t(highBand) + 1];
    region.targetDb = dbOfMean(targetTotal, double(component.size()));
    region.interfererTrackID = dominant >= 0 ? *interfererIDs[std::size_t(dominant)] : std::string();
    region.interfererDb = dbOfMean(loudestTotal, loudestCount);
    region.maskedEnergy = maskedTotal;
    region.coverageRatio = std::min((region.endSec - region.startSec) / durationSec, 1.0);
    return region;
}

}  // namespace masking_detail

Json MaskingRegion::toJson() const {
    return Json{{"startSec", startSec},          {"endSec", endSec},
                {"startTick", startTick},        {"endTick", endTick},
                {"bandIndexLow", bandIndexLow},  {"bandIndexHigh", bandIndexHigh},
                {"bandLowHz", bandLowHz},        {"bandHighHz", bandHighHz},
                {"targetDb", targetDb},          {"interfererTrackID", interfererTrackID},
                {"interfererDb", interfererDb},  {"maskedEnergy", maskedEnergy},
                {"coverageRatio", coverageRatio}};
}

MaskingRegion MaskingRegion::fromJson(const Json& j) {
    JsonReader r(j);
    MaskingRegion m;
    m.startSec = r.require<double>("startSec");
    m.endSec = r.require<double>("endSec");
    m.startTick = r.require<double>("startTick");
    m.endTick = r.require<double>("endTick");
    m.bandIndexLow = r.require<int>("bandIndexLow");
    m.bandIndexHigh = r.require<int>("bandIndexHigh");
    m.bandLowHz = r.require<double>("bandLowHz");
    m.bandHighHz = r.require<double>("bandHighHz");
    m.targetDb = r.require<float>("targetDb");
    m.interfererTrackID = r.require<std::string>("interfererTrackID");
    m.interfererDb = r.require<float>("interfererDb");
    m.maskedEnergy = r.require<double>("maskedEnergy");
    m.coverageRatio = r.require<double>("coverageRatio");
    return m;
}

Json MaskingReport::toJson() const {
    Json list = Json::array();
    for (const MaskingRegion& region : regions) list.push_back(region.toJson());
    return Json{{"targetTrackID", targetTrackID}, {"regions", std::move(list)}};
}

MaskingReport MaskingReport::fromJson(const Json& j) {
    JsonReader r(j);
    MaskingReport report;
    report.targetTrackID = r.require<std::string>("targetTrackID");
    report.regions = r.objects(
        "regions", [](const JsonReader& inner) { return MaskingRegion::fromJson(inner.json()); }, true);
    return report;
}

namespace MaskingAnalyzer {

MaskingReport analyze(const std::string& targetTrackID, const TimeFrequencyMatrix& target,
                      const std::vector<MaskingCompetitor>& competitors, const std::vector<TempoSlot>& tempoSlots) {
    using masking_detail::Cell;
    using masking_detail::PlacedCell;
    MaskingReport report{targetTrackID, {}};

    std::vector<const TimeFrequencyMatrix*> kept;
    std::vector<const std::string*> keptIDs;
    for (const MaskingCompetitor& c : competitors) {
        if (c.matrix.frameCount() >= 1 && c.matrix.bandEdges.size() >= 2) {
            kept.push_back(&c.matrix);
            keptIDs.push_back(&c.trackID);
        }
    }
    if (target.frameCount() < 1 || target.bandEdges.size() < 2) return report;
    // Times are measured against the rate: without one there is nothing to place.
    if (!(target.sampleRate > 0.0) || !std::isfinite(target.sampleRate)) return report;

    int frameCount = target.frameCount(), bandCount = target.bandCount();
    for (const TimeFrequencyMatrix* m : kept) {
        frameCount = std::min(frameCount, m->frameCount());
        bandCount = std::min(bandCount, m->bandCount());
    }
    // Rows shorter than the band count do not come from the analysis: nothing to measure.
    if (!masking_detail::rowsCover(target, frameCount, bandCount)) return report;
    for (const TimeFrequencyMatrix* m : kept) {
        if (!masking_detail::rowsCover(*m, frameCount, bandCount)) return report;
    }
    if (kept.empty()) return report;

    // Masked cells in a compact list, found through a grid of indices (−1: none, or taken).
    std::vector<Cell> cells;
    std::vector<int32_t> grid(std::size_t(frameCount) * std::size_t(bandCount), -1);
    for (int f = 0; f < frameCount; ++f) {
        const std::vector<float>& row = target.frames[std::size_t(f)];
        for (int b = 0; b < bandCount; ++b) {
            const float level = row[std::size_t(b)];
            if (!(level > targetFloorDb)) continue;
            const double targetPow = masking_detail::powerOf(level);
            double sum = 0.0, loudest = 0.0;
            int loudestIndex = -1;
            for (std::size_t k = 0; k < kept.size(); ++k) {
                const double p = masking_detail::powerOf(kept[k]->frames[std::size_t(f)][std::size_t(b)]);
                sum += p;
                if (p > loudest) {
                    loudest = p;
                    loudestIndex = int(k);
                }
            }
            if (targetPow * masking_detail::kMarginFactor <= sum) {
                grid[std::size_t(f) * std::size_t(bandCount) + std::size_t(b)] = int32_t(cells.size());
                cells.push_back({targetPow, loudestIndex, loudest, targetPow * sum / (targetPow + sum)});
            }
        }
    }
    if (cells.empty()) return report;

    const double durationSec = std::max(target.durationSec, double(target.hop) / target.sampleRate);
    std::vector<MaskingRegion> regions;
    std::vector<int64_t> stack;
    std::vector<PlacedCell> component;
    // Seeds in key order: the first cell still in the grid starts the next region.
    for (std::size_t seed = 0; seed < grid.size(); ++seed) {
        if (grid[seed] < 0) continue;
        component.clear();
        stack.assign(1, int64_t(seed));
        while (!stack.empty()) {
            const int64_t key = stack.back();
            stack.pop_back();
            const int32_t index = grid[std::size_t(key)];
            if (index < 0) continue;
            grid[std::size_t(key)] = -1;
            const int frame = int(key / bandCount), band = int(key % bandCount);
            component.push_back({frame, band, &cells[std::size_t(index)]});
            const auto pushIfMasked = [&](int nf, int nb) {
                const int64_t neighbour = int64_t(nf) * bandCount + nb;
                if (grid[std::size_t(neighbour)] >= 0) stack.push_back(neighbour);
            };
            if (frame > 0) pushIfMasked(frame - 1, band);
            if (frame + 1 < frameCount) pushIfMasked(frame + 1, band);
            if (band > 0) pushIfMasked(frame, band - 1);
            if (band + 1 < bandCount) pushIfMasked(frame, band + 1);
        }
        regions.push_back(masking_detail::makeRegion(component, target.bandEdges, durationSec, target.sampleRate,
                                                     keptIDs, tempoSlots));
    }

    std::stable_sort(regions.begin(), regions.end(),
                     [](const MaskingRegion& a, const MaskingRegion& b) { return a.maskedEnergy > b.maskedEnergy; });
    for (MaskingRegion& region : regions) {
        if (region.endSec - region.startSec < minRegionSec) continue;
        report.regions.push_back(std::move(region));
        if (int(report.regions.size()) == regionCap) break;
    }
    return report;
}

std::string dbText(float db) { return masking_detail::formatted("%.0fdB", double(db)); }

std::string diffText(float interfererDb, float targetDb) {
    const double d = double(interfererDb) - double(targetDb);
    return (d >= 0 ? "差 " : "低 ") + masking_detail::formatted("%.0fdB", std::fabs(d));
}

std::string bandSpanText(double low, double high) {
    if (low >= 1000.0 && high >= 1000.0) {
        return masking_detail::formatted("%.1f", low / 1000.0) + "-" +
               masking_detail::formatted("%.1fkHz", high / 1000.0);
    }
    if (low < 1000.0 && high < 1000.0) {
        return masking_detail::formatted("%.0f", low) + "-" + masking_detail::formatted("%.0fHz", high);
    }
    return masking_detail::frequencyText(low) + "-" + masking_detail::frequencyText(high);
}

}  // namespace MaskingAnalyzer

namespace MaskingSummary {

std::vector<std::string> conflictLines(const MaskingReport& report,
                                       const std::function<std::string(const std::string&)>& nameFor, int limit) {
    std::vector<std::string> lines;
    const std::size_t count = std::min(report.regions.size(), std::size_t(std::max(limit, 0)));
    for (std::size_t i = 0; i < count; ++i) {
        const MaskingRegion& r = report.regions[i];
        lines.push_back(MaskingAnalyzer::bandSpanText(r.bandLowHz, r.bandHighHz) + " 被" +
                        (nameFor ? nameFor(r.interfererTrackID) : r.interfererTrackID) + "掩蔽（" +
                        MaskingAnalyzer::diffText(r.interfererDb, r.targetDb) + "，持续 " +
                        std::to_string(std::lround(r.coverageRatio * 100.0)) + "%）");
    }
    return lines;
}

}  // namespace MaskingSummary

}  // namespace qarn
