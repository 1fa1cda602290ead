/*
 * Finds areas of time and frequency where the combined power of other tracks covers a target
 * track, and describes them as regions. A first pass over a frame-by-band grid marks the masked
 * cells; a second flood-fills touching marks, measures each cell again and sums it into a tally
 * from which the region is built. Short regions are dropped, the others sorted by masked energy
 * and capped. The remaining code converts reports to and from JSON and words them as short lines
 * of text.
 */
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

// Powers are linear, not decibels, so that cells can be summed. `loudestIndex` counts within the
// competitor list given to measureCell.
struct Cell {
    double targetPow = 0.0;
    int loudestIndex = -1;
    double loudestPow = 0.0;
    double masked = 0.0;
};

// What a region needs of its cells, gathered as they are found. Sums per loudest competitor are
// kept in slot index + 1, slot 0 standing for cells where no competitor sounds at all.
struct RegionTally {
    // Both ends of the frame and band ranges are inclusive. They describe the box around the
    // region, which may also enclose unmasked cells; the sums cover only the cells added.
    int firstFrame = 0, lastFrame = 0, lowBand = 0, highBand = 0;
    double cellCount = 0.0, targetTotal = 0.0, maskedTotal = 0.0;
    std::vector<double> maskedBySlot, loudestBySlot, cellsBySlot;

    // Has to run before a region's first `add`: it starts the bounds at the seed cell and sizes
    // the slot vectors that `add` indexes.
    void reset(std::size_t competitors, int frame, int band) {
        firstFrame = lastFrame = frame;
        lowBand = highBand = band;
        cellCount = targetTotal = maskedTotal = 0.0;
        maskedBySlot.assign(competitors + 1, 0.0);
        loudestBySlot.assign(competitors + 1, 0.0);
        cellsBySlot.assign(competitors + 1, 0.0);
    }
    void add(int frame, int band, const Cell& cell) {
        firstFrame = std::min(firstFrame, frame);
        lastFrame = std::max(lastFrame, frame);
        lowBand = std::min(lowBand, band);
        highBand = std::max(highBand, band);
        cellCount += 1.0;
        targetTotal += cell.targetPow;
        maskedTotal += cell.masked;
        const int slotIndex = cell.loudestIndex + 1;  // slot 0 holds cells with no loudest track
        const auto slot = static_cast<std::size_t>(slotIndex);
        maskedBySlot[slot] += cell.masked;
        loudestBySlot[slot] += cell.loudestPow;
        cellsBySlot[slot] += 1.0;
    }
};

// A level the analysis can use: anything not finite counts as the floor.
inline double powerOf(float levelDb) {
    const double level = std::isfinite(levelDb) ? double(levelDb) : double(TimeFrequencyMatrixAnalyzer::noiseFloorDb);
    // Ten decibels are a factor of ten in power, so −60 dB becomes 0.000001.
    return std::pow(10.0, level / 10.0);
}

// The mean is taken over power, so loud cells dominate: 0 dB and −20 dB average to 0.505, about −3
// dB rather than −10. A zero total or count gives a result that is not finite and becomes the
// noise floor.
inline float dbOfMean(double total, double count) {
    const double db = 10.0 * std::log10(total / count);
    return std::isfinite(db) ? float(db) : TimeFrequencyMatrixAnalyzer::noiseFloorDb;
}

// The format must hold exactly one conversion for a double. Text beyond 63 characters is cut off.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The unit is chosen before rounding, so 999.6 reads "1000Hz" and 1000 reads "1.0kHz".
std::string frequencyText(double hz) {
    return hz >= 1000.0 ? formatted("%.1fkHz", hz / 1000.0) : formatted("%.0fHz", hz);
}

// Callers index rows by band without further checks, so this has to pass first. `frameCount` must
// not exceed the frames the matrix holds.
bool rowsCover(const TimeFrequencyMatrix& m, int frameCount, int bandCount) {
    for (int f = 0; f < frameCount; ++f) {
        if (int(m.frames[std::size_t(f)].size()) < bandCount) return false;
    }
    return true;
}

// The cell at (f, b) when the competitors mask it. Levels are read as the scan reads them, so
// measuring a cell again gives the same values.
bool measureCell(const TimeFrequencyMatrix& target, const std::vector<const TimeFrequencyMatrix*>& competitors, int f,
                 int b, Cell& out) {
    const float level = target.frames[std::size_t(f)][std::size_t(b)];
    // Target cells at or below the floor are too quiet to count as masked; the negated test drops
    // NaN as well.
    if (!(level > MaskingAnalyzer::targetFloorDb)) return false;
    const double targetPow = powerOf(level);
    double sum = 0.0, loudest = 0.0;
    int loudestIndex = -1;
    for (std::size_t k = 0; k < competitors.size(); ++k) {
        const double p = powerOf(competitors[k]->frames[std::size_t(f)][std::size_t(b)]);
        sum += p;
        if (p > loudest) {
            loudest = p;
            loudestIndex = int(k);
        }
    }
    // Competitors are judged by their sum. Against a target power of 1, two at 0.13 each reach
    // 0.26 and mask it, though neither alone would pass 0.251.
    if (!(targetPow * kMarginFactor <= sum)) return false;
    // The masked value approaches the target's power as the competitors grow: for a target of 1, a
    // sum of 1 gives 0.5 and a sum of 99 gives 0.99. An overwhelming competitor therefore cannot
    // inflate a quiet cell.
    out = {targetPow, loudestIndex, loudest, targetPow * sum / (targetPow + sum)};
    return true;
}

// At 48000 Hz, frame 10 starts at 10 × 1024 / 48000 = 0.213 s.
double regionStartSec(int firstFrame, double sampleRate) { return double(firstFrame) * kStandardHop / sampleRate; }
// The last frame is counted with its whole window, so even a one-frame region lasts 2048 samples,
// about 0.043 s at 48000 Hz.
double regionEndSec(int lastFrame, double sampleRate) {
    return (double(lastFrame) * kStandardHop + kStandardWindow) / sampleRate;
}

MaskingRegion makeRegion(const RegionTally& tally, const std::vector<double>& bandEdges, double durationSec,
                         double sampleRate, const std::vector<const std::string*>& interfererIDs,
                         const std::vector<TempoSlot>& tempoSlots) {
    // The largest masked sum wins; ties go to the lower index.
    std::size_t dominant = 0;
    bool found = false;
    for (std::size_t slot = 0; slot < tally.maskedBySlot.size(); ++slot) {
        // Unused slots are passed over, and `found` lets the first used one win even with a masked
        // sum of 0. The winner thus has at least one cell to divide by when its level is averaged.
        if (tally.cellsBySlot[slot] == 0.0) continue;
        if (!found || tally.maskedBySlot[slot] > tally.maskedBySlot[dominant]) {
            dominant = slot;
            found = true;
        }
    }

    MaskingRegion region;
    region.startSec = regionStartSec(tally.firstFrame, sampleRate);
    region.endSec = regionEndSec(tally.lastFrame, sampleRate);
    region.startTick = AppConstants::secToTick(region.startSec, tempoSlots, 480.0);
    region.endTick = AppConstants::secToTick(region.endSec, tempoSlots, 480.0);
    region.bandIndexLow = tally.lowBand;
    region.bandIndexHigh = tally.highBand;
    region.bandLowHz = bandEdges[std::size_t(tally.lowBand)];
    // Band i lies between edges i and i + 1, so bands 3 to 5 end at edge 6.
    region.bandHighHz = bandEdges[std::size_t(tally.highBand) + 1];
    region.targetDb = dbOfMean(tally.targetTotal, tally.cellCount);
    // Subtracting one undoes the slot shift; slot 0 has no track and leaves the ID empty.
    region.interfererTrackID = dominant > 0 ? *interfererIDs[dominant - 1] : std::string();
    // This averages only the cells where the dominant track was the loudest, whereas `targetDb`
    // averages all cells of the region.
    region.interfererDb = dbOfMean(tally.loudestBySlot[dominant], tally.cellsBySlot[dominant]);
    region.maskedEnergy = tally.maskedTotal;
    // The region's end includes a full window and can outrun a short target, hence the cap at 1.
    region.coverageRatio = std::min((region.endSec - region.startSec) / durationSec, 1.0);
    return region;
}

}  // namespace masking_detail

// fromJson asks for these same keys with `require`, so a renamed key has to change in both places.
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
    // The array keeps the order of `regions`, which `analyze` leaves strongest first.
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

// Unusable input and a target with nothing masked both give a report with the target's ID and no
// regions.
MaskingReport analyze(const std::string& targetTrackID, const TimeFrequencyMatrix& target,
                      const std::vector<MaskingCompetitor>& competitors, const std::vector<TempoSlot>& tempoSlots) {
    using masking_detail::Cell;
    MaskingReport report{targetTrackID, {}};

    // These point into `competitors` instead of copying matrices, so they are valid only while the
    // caller's vector is. Both lists grow together: index k means the same track in each.
    std::vector<const TimeFrequencyMatrix*> kept;
    std::vector<const std::string*> keptIDs;
    for (const MaskingCompetitor& c : competitors) {
        // An empty matrix must be left out here, or the minimum taken below would shrink the grid
        // to nothing for all the others.
        if (c.matrix.frameCount() >= 1 && c.matrix.bandEdges.size() >= 2) {
            kept.push_back(&c.matrix);
            keptIDs.push_back(&c.trackID);
        }
    }
    if (target.frameCount() < 1 || target.bandEdges.size() < 2) return report;
    // Times are measured against the rate: without one there is nothing to place.
    if (!(target.sampleRate > 0.0) || !std::isfinite(target.sampleRate)) return report;

    // Only the part that all matrices share is examined: a target of 500 frames against a
    // competitor of 300 is analysed for 300.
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

    // One byte per cell of the grid: 1 while a masked cell waits to join a region. The cells' values
    // are measured again when their region gathers them, which costs less than holding them all.
    std::vector<uint8_t> grid(std::size_t(frameCount) * std::size_t(bandCount), 0);
    // Scratch space written by both the scan and `take`; its contents matter only right after a
    // measurement.
    Cell cell;
    bool anyMasked = false;
    for (int f = 0; f < frameCount; ++f) {
        for (int b = 0; b < bandCount; ++b) {
            if (!masking_detail::measureCell(target, kept, f, b, cell)) continue;
            // Cells are numbered frame by frame: with 10 bands, frame 3, band 4 is key 34, and
            // division and remainder by 10 give the pair back.
            grid[std::size_t(f) * std::size_t(bandCount) + std::size_t(b)] = 1;
            anyMasked = true;
        }
    }
    if (!anyMasked) return report;

    // At least one hop, so that a target reporting a duration of 0 does not make the coverage
    // ratio divide by zero.
    const double durationSec = std::max(target.durationSec, double(target.hop) / target.sampleRate);
    std::vector<MaskingRegion> regions;
    std::vector<int64_t> stack;
    masking_detail::RegionTally tally;
    // Seeds in key order: the first cell still waiting starts the next region. A cell leaves the
    // grid when it is first reached, so each enters the stack once.
    const auto take = [&](int64_t key) {
        const int frame = int(key / bandCount), band = int(key % bandCount);
        grid[std::size_t(key)] = 0;
        // The result can be ignored: the scan marked this cell by the same test on the same data.
        masking_detail::measureCell(target, kept, frame, band, cell);
        tally.add(frame, band, cell);
        stack.push_back(key);
    };
    for (std::size_t seed = 0; seed < grid.size(); ++seed) {
        if (grid[seed] == 0) continue;
        // The tally is reused from region to region, so it must be cleared before the seed is
        // taken.
        tally.reset(kept.size(), int(seed / std::size_t(bandCount)), int(seed % std::size_t(bandCount)));
        take(int64_t(seed));
        // An explicit stack instead of recursion, so a region as large as the grid cannot exhaust
        // the call stack.
        while (!stack.empty()) {
            const int64_t key = stack.back();
            stack.pop_back();
            const int frame = int(key / bandCount), band = int(key % bandCount);
            const auto reach = [&](int nf, int nb) {
                const int64_t neighbour = int64_t(nf) * bandCount + nb;
                if (grid[std::size_t(neighbour)] != 0) take(neighbour);
            };
            // Cells join along time or frequency but not diagonally. The edge tests are essential:
            // one band below band 0 would give the key of the previous frame's last band.
            if (frame > 0) reach(frame - 1, band);
            if (frame + 1 < frameCount) reach(frame + 1, band);
            if (band > 0) reach(frame, band - 1);
            if (band + 1 < bandCount) reach(frame, band + 1);
        }
        // Too short to be reported: dropping it now rather than after the stable sort changes nothing.
        if (masking_detail::regionEndSec(tally.lastFrame, target.sampleRate) -
                masking_detail::regionStartSec(tally.firstFrame, target.sampleRate) <
            minRegionSec)
            continue;
        regions.push_back(
            masking_detail::makeRegion(tally, target.bandEdges, durationSec, target.sampleRate, keptIDs, tempoSlots));
    }

    // Regions of equal energy stay in seed order: earlier first frame, then lower band in that
    // frame. Sorting has to come before the cut, so that the cap removes the weakest.
    std::stable_sort(regions.begin(), regions.end(),
                     [](const MaskingRegion& a, const MaskingRegion& b) { return a.maskedEnergy > b.maskedEnergy; });
    if (int(regions.size()) > regionCap) regions.resize(std::size_t(regionCap));
    report.regions = std::move(regions);
    return report;
}

std::string dbText(float db) { return masking_detail::formatted("%.0fdB", double(db)); }

std::string diffText(float interfererDb, float targetDb) {
    // The word carries the sign and the number is absolute: −20 against −26 gives "差 6dB", −30
    // against −26 gives "低 4dB".
    const double d = double(interfererDb) - double(targetDb);
    return (d >= 0 ? "差 " : "低 ") + masking_detail::formatted("%.0fdB", std::fabs(d));
}

// The unit is written once when both ends share it: 2000 and 4000 give "2.0-4.0kHz", 200 and 500
// give "200-500Hz". A span across 1000 names both, as in "500Hz-2.0kHz".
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
    // Raising a negative limit to 0 before the cast matters: −1 converted to an unsigned size
    // would be huge and let every region through.
    const std::size_t count = std::min(report.regions.size(), std::size_t(std::max(limit, 0)));
    for (std::size_t i = 0; i < count; ++i) {
        const MaskingRegion& r = report.regions[i];
        // Without a `nameFor` function the raw track ID is shown. Coverage is rounded to whole
        // percent, so 0.256 reads 26%.
        lines.push_back(MaskingAnalyzer::bandSpanText(r.bandLowHz, r.bandHighHz) + " 被" +
                        (nameFor ? nameFor(r.interfererTrackID) : r.interfererTrackID) + "掩蔽（" +
                        MaskingAnalyzer::diffText(r.interfererDb, r.targetDb) + "，持续 " +
                        std::to_string(std::lround(r.coverageRatio * 100.0)) + "%）");
    }
    return lines;
}

}  // namespace MaskingSummary

}  // namespace qarn
