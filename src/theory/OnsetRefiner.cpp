/*
 * Finds when each hummed note really begins by measuring loudness on a finer time grid than the
 * pitch frames need. One envelope of the whole take serves all segments: each gets a plateau
 * level, an attack searched around its start, and a scan for dips inside it. The onsets gathered
 * this way are then sorted and thinned to the minimum spacing.
 */
#include "theory/OnsetRefiner.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "theory/FloatDot.h"

namespace qarn::OnsetRefiner {

namespace refinerDetail {

// A sample count from a positive real, truncated; 0 for anything unusable.
int64_t sampleCount(double value) {
    // The negated test catches NaN as well, and the cap keeps infinity within the range of the
    // cast.
    if (!(value >= 1)) return 0;
    return static_cast<int64_t>(std::min(value, 1e15));
}

// The points with lo ≤ t ≤ hi, found by bisection (the envelope is in time order).
std::span<const EnvelopePoint> within(std::span<const EnvelopePoint> env, double lo, double hi) {
    // The second search begins at `first`, so a range with `hi` below `lo` comes out empty.
    const auto first = std::lower_bound(env.begin(), env.end(), lo,
                                        [](const EnvelopePoint& p, double v) { return p.t < v; });
    const auto last = std::upper_bound(first, env.end(), hi, [](double v, const EnvelopePoint& p) { return v < p.t; });
    if (first >= last) return {};
    return {first, last};
}

}  // namespace refinerDetail

std::vector<EnvelopePoint> rmsEnvelope(std::span<const float> samples, double sampleRate, double windowMs) {
    using refinerDetail::sampleCount;
    if (samples.empty() || !std::isfinite(sampleRate) || sampleRate <= 0) return {};
    // At 48 kHz the hop is 48 samples and a 5 ms window 240; at 8 kHz both the millisecond and the
    // minimum give 8.
    const int64_t hop = std::max<int64_t>(8, sampleCount(sampleRate / 1000));
    const int64_t win = std::max(hop, sampleCount(sampleRate * windowMs / 1000));
    const auto count = static_cast<int64_t>(samples.size());
    std::vector<EnvelopePoint> out;
    out.reserve(static_cast<std::size_t>(count / hop + 1));
    for (int64_t e = hop;; e += hop) {
        // The last window is pulled back to the final sample, so the tail gets a point too: 100
        // samples with a hop of 48 give ends at 48, 96 and 100. Windows near the start are
        // shorter, hence the division by their actual length.
        const int64_t end = std::min(e, count);
        const int64_t start = std::max<int64_t>(0, end - win);
        const float sum = floatDot(samples.data() + start, samples.data() + start, end - start);
        out.push_back({double(end) / sampleRate, std::sqrt(sum / float(end - start))});
        if (end >= count) break;
    }
    return out;
}

std::optional<float> segPlateauRms(std::span<const EnvelopePoint> env, const HumNoteSegment& segment) {
    const auto inside = refinerDetail::within(env, segment.startSec, segment.endSec);
    if (inside.empty()) return std::nullopt;
    std::vector<float> levels;
    levels.reserve(inside.size());
    for (const EnvelopePoint& p : inside) levels.push_back(p.rms);
    const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
    std::nth_element(levels.begin(), middle, levels.end());
    return *middle;
}

std::optional<double> attackPoint(std::span<const EnvelopePoint> env, double lo, double hi, float floor,
                                  float riseFraction, std::optional<float> plateauRms) {
    const auto range = refinerDetail::within(env, lo, hi);
    if (range.empty()) return std::nullopt;
    std::size_t valley = 0;
    float peak = range[0].rms;
    for (std::size_t i = 1; i < range.size(); ++i) {
        // The strict comparison keeps the earliest of equal minima.
        if (range[i].rms < range[valley].rms) valley = i;
        peak = std::max(peak, range[i].rms);
    }
    if (plateauRms) peak = *plateauRms;
    const float low = range[valley].rms;
    // From a valley of 0.01 to a plateau of 0.11, a fraction of 0.3 sets the target at 0.04. A
    // plateau below the valley counts as no rise, which leaves the higher of valley and floor.
    const float target = std::max(floor, low + riseFraction * std::max(peak - low, 0.0f));
    // Starting at the valley keeps the decay of the previous note from passing as an attack.
    for (std::size_t i = valley; i < range.size(); ++i)
        if (range[i].rms >= target) return range[i].t;
    return std::nullopt;
}

std::vector<RefinedOnset> refine(std::span<const HumNoteSegment> segments, std::span<const float> samples,
                                 double sampleRate, const HumAnalysisConfig& config) {
    if (segments.empty() || !(sampleRate > 0)) return {};
    const std::vector<EnvelopePoint> env = rmsEnvelope(samples, sampleRate, 5);
    if (env.empty()) return {};
    const double lat = config.onsetLatencyCompensationMs / 1000;

    std::vector<RefinedOnset> onsets;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const double start = segments[i].startSec, end = segments[i].endSec;
        const double prevEnd = i == 0 ? 0 : segments[i - 1].endSec;
        // The search never reaches back into the previous segment. A segment from 1.0 to 1.2 s
        // after one ending at 0.9 s is searched from 0.9 to 1.22 s.
        const double lo = std::max(prevEnd, start - 0.15);
        const double hi = std::max(start + 0.06, std::min(end + 0.02, start + 0.3));
        const auto attack = attackPoint(env, lo, hi, config.minVoicedRms, config.attackRiseFraction,
                                        segPlateauRms(env, segments[i]));
        onsets.push_back({attack ? *attack - lat : std::max(0.0, start - lat), false});

        // Re-attacks: a dip below a share of the running peak, then a rise above both that share
        // of the peak before the dip and twice the dip's lowest level.
        const auto points = refinerDetail::within(env, start, end - 0.05);
        if (points.size() < 9) continue;
        float peak = 0, valley = 0;
        bool inDip = false;
        double dipStart = 0, lastAttack = start;
        for (const EnvelopePoint& p : points) {
            const float level = p.rms;
            // The peak follows the level only outside a dip; inside one it stays frozen as the
            // reference for the rise.
            if (!inDip) {
                peak = std::max(peak, level);
                if (peak > config.minVoicedRms && level < config.reAttackValleyRatio * peak) {
                    inDip = true;
                    dipStart = p.t;
                    valley = level;
                }
                continue;
            }
            valley = std::min(valley, level);
            // With a peak of 0.2 and a ratio of 0.5, a dip to 0.02 ends above 0.1, but a shallow
            // one to 0.08 only above 0.16.
            if (level <= std::max(config.reAttackValleyRatio * peak, 2 * valley)) continue;
            if (p.t - dipStart >= config.reAttackMinValleyMs / 1000 &&
                p.t - lastAttack >= config.reAttackMinGapMs / 1000) {
                onsets.push_back({p.t - lat, true});
                lastAttack = p.t;
            }
            // A dip that was too short or too soon ends here as well, without an onset, and the
            // peak restarts from the present level.
            inDip = false;
            peak = level;
        }
    }

    // An attack may be found up to 300 ms into its segment, after a re-attack already there, so
    // the order of pushing is not the order of time.
    std::stable_sort(onsets.begin(), onsets.end(), [](auto& a, auto& b) { return a.timeSec < b.timeSec; });
    std::vector<RefinedOnset> kept;
    // Spacing is measured from the last onset kept: with an 80 ms minimum, onsets at 0, 50 and 100
    // ms leave 0 and 100.
    for (const RefinedOnset& onset : onsets)
        if (kept.empty() || onset.timeSec - kept.back().timeSec >= config.minNoteMs / 1000) kept.push_back(onset);
    return kept;
}

}  // namespace qarn::OnsetRefiner
