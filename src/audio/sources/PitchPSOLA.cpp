/*
 * Shifts the pitch of one sample range while keeping its length, by overlapping windowed grains
 * taken around pitch marks. plan() turns voiced frames into anchors, which give the source
 * frequency at a position, and into marks about one period apart. render() steps through the range
 * at the wanted period, adds the grain around the nearest mark and divides by the summed window
 * weights. Positions are absolute in the source; only render()'s output starts at zero. render()
 * and targetMidi() share the bend and target formulas, so both follow the same curve.
 */
#include "audio/sources/PitchPSOLA.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

namespace qarn::PitchPSOLA {

namespace psolaDetail {

// Truncated toward zero, kept inside a range no sample position reaches (NaN gives 0).
int64_t truncatedPosition(double value) {
    // int64_t ends near 9.2e18, so the cast is defined and the difference of two clamped
    // positions, at most 8e18, still fits.
    constexpr double limit = 4.0e18;
    if (std::isnan(value)) return 0;
    return static_cast<int64_t>(std::clamp(value, -limit, limit));
}

int64_t roundedPosition(double value) { return truncatedPosition(std::round(value)); }

// 440 Hz gives 69 and each doubling adds 12; 0 Hz gives minus infinity.
double midiOf(double hz) { return 69 + 12 * std::log2(hz / 440.0); }

// Stable, so points with equal u keep their order and can form a step: (0.5, 0) followed by (0.5,
// 2) gives 0 at 0.5 and starts from 2 just after it.
std::vector<BendPoint> sortedByU(std::vector<BendPoint> points) {
    std::stable_sort(points.begin(), points.end(), [](const BendPoint& a, const BendPoint& b) { return a.u < b.u; });
    return points;
}

// The bend curve over points already sorted by `u`.
double bendOfSorted(const std::vector<BendPoint>& sorted, double u) {
    // The comparisons are negated so that NaN also gives 0.
    if (sorted.empty() || !(u > 0) || !(u < 1)) return 0;
    auto at = [&](std::size_t i) -> BendPoint {
        // Points (0, 0) in front and (1, 0) behind when the curve does not reach the ends.
        const bool front = sorted.front().u > 0;
        if (front) {
            if (i == 0) return {0, 0};
            --i;
        }
        if (i < sorted.size()) return sorted[i];
        return {1, 0};
    };
    // Counts the added end points too: a single point (0.5, 2) makes three, and u 0.25 then lies
    // halfway along the first segment and gives 1.
    const std::size_t count = sorted.size() + (sorted.front().u > 0 ? 1 : 0) + (sorted.back().u < 1 ? 1 : 0);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const BendPoint a = at(i);
        const BendPoint b = at(i + 1);
        if (u <= b.u) {
            if (a.u < b.u) return a.semis + (u - a.u) / (b.u - a.u) * (b.semis - a.semis);
            return b.semis;
        }
    }
    return 0;
}

// Straighten scales the source's deviation from the centre: 0 keeps it, 1 flattens it. With centre
// 60, source 60.4, straighten 0.5, 2 semitones and no bend, the result is 62.2.
double target(double bend, const Overlay& overlay, double centre, double source) {
    return bend + double(overlay.targetSemis) + centre + (1 - double(overlay.straighten)) * (source - centre);
}

}  // namespace psolaDetail

// NaN is caught ahead of the clamp, which would let it through.
Overlay::Overlay(int64_t targetSemis, float straighten, std::vector<BendPoint> bend)
    : targetSemis(targetSemis), straighten(std::isnan(straighten) ? 0.0f : std::clamp(straighten, 0.0f, 1.0f)),
      bend(std::move(bend)) {}

// Interpolates linearly in hertz and holds the outer anchors' values beyond them: 100 Hz at 0 and
// 200 Hz at 1000 give 125 Hz at 250. The anchors must be sorted by position.
double Plan::f0Hz(double position) const {
    if (anchors.empty()) return 0;
    const int64_t p = psolaDetail::truncatedPosition(position);
    if (p <= anchors.front().pos) return anchors.front().hz;
    if (p >= anchors.back().pos) return anchors.back().hz;
    // p lies past the first anchor here, so the search cannot return begin() and it - 1 exists.
    const auto it = std::lower_bound(anchors.begin(), anchors.end(), p,
                                     [](const Anchor& a, int64_t value) { return a.pos < value; });
    const Anchor& a0 = *(it - 1);
    const Anchor& a1 = *it;
    if (a0.pos >= a1.pos) return a0.hz;
    return a0.hz + (a1.hz - a0.hz) * double(p - a0.pos) / double(a1.pos - a0.pos);
}

double Plan::f0Midi(double position) const {
    if (anchors.empty()) return -std::numeric_limits<double>::infinity();
    return psolaDetail::midiOf(f0Hz(position));
}

// The marks must ascend for the binary search. A tie goes to the later mark, since the earlier one
// has to be strictly closer.
int64_t Plan::nearestMark(double position) const {
    if (marks.empty()) return range.lowerBound;
    const int64_t x = psolaDetail::truncatedPosition(position);
    auto it = std::lower_bound(marks.begin(), marks.end(), x);
    if (it == marks.end()) --it;
    if (it != marks.begin()) {
        const int64_t before = *(it - 1);
        // Unsigned distances: marks and x lie far inside the range where the differences fit.
        const auto distance = [x](int64_t m) { return m > x ? m - x : x - m; };
        if (distance(before) < distance(*it)) return before;
    }
    return *it;
}

Plan plan(SampleRange range, const std::vector<HumFrame>& frames, double sampleRate, double centerMidi) {
    using namespace psolaDetail;
    Plan result;
    result.range = range;
    result.sampleRate = sampleRate;
    result.centerMidi = centerMidi;
    // Unusable input leaves the plan without anchors and marks, which render() answers with the
    // unchanged source, or with nothing for an inverted range.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || range.count() < 0) return result;

    auto positionOf = [&](const HumFrame& f) { return truncatedPosition(f.timeSec * sampleRate); };
    for (const HumFrame& f : frames) {
        if (!f.voiced || !(f.pitchHz > 0)) continue;
        const int64_t pos = positionOf(f);
        // An anchor exactly on the upper bound is kept, though the runs below exclude that
        // position, so that interpolation can reach the end of the range.
        if (range.lowerBound <= pos && pos <= range.upperBound) result.anchors.push_back({pos, f.pitchHz});
    }
    std::stable_sort(result.anchors.begin(), result.anchors.end(),
                     [](const Anchor& a, const Anchor& b) { return a.pos < b.pos; });

    // A run ended by a frame far past the range cannot place a useful mark beyond one longest
    // period (1 Hz) after it; the cap keeps a bad frame time from producing endless marks.
    const int64_t reach = range.upperBound + truncatedPosition(std::min(sampleRate, 1e12)) + 1;
    // Outlives the single run: the first mark is placed at a run's start, and each later one lies
    // a period after its predecessor, also across a gap between runs. This keeps the marks
    // ascending.
    std::optional<int64_t> last;
    auto fill = [&](int64_t start, int64_t end) {
        end = std::min(end, reach);
        double cursor = double(start);
        while (cursor < double(end)) {
            double f = result.f0Hz(cursor);
            // The 1 Hz floor also covers a plan without anchors, where f0Hz() gives 0.
            if (f <= 1) f = 1;
            const double period = sampleRate / f;
            const int64_t m = last ? *last + roundedPosition(period) : start;
            // A period that rounds to 0 samples ends the run here, because the next mark must lie
            // past the last; otherwise the loop would not advance.
            if (!(m < end && (last ? m > *last : m >= 0))) break;
            result.marks.push_back(m);
            last = m;
            // The next period is read about midway to the next mark. At 48000 samples per second
            // and 200 Hz, a start of 1000 gives marks 1000, 1240 and 1480, with the pitch read at
            // 1120 and 1360 for the last two.
            cursor = double(m + truncatedPosition(period / 2));
        }
    };

    bool runOpen = false;
    int64_t runStart = 0;
    bool lastInside = false;
    for (const HumFrame& f : frames) {
        const int64_t pos = positionOf(f);
        const bool inside = f.voiced && range.lowerBound <= pos && pos < range.upperBound;
        if (inside) {
            if (!runOpen) runStart = pos;
            runOpen = true;
        } else if (runOpen) {
            // The first frame outside the run supplies its end, so marks may continue past the
            // last voiced frame up to there.
            if (runStart < pos) fill(runStart, pos);
            runOpen = false;
        }
        lastInside = inside;
    }
    // A run still open at the last frame extends to the end of the range.
    if (lastInside && runOpen && runStart < range.upperBound) fill(runStart, range.upperBound);
    return result;
}

std::vector<float> render(const Plan& plan, std::span<const float> source, const Overlay& overlay) {
    using namespace psolaDetail;
    const int64_t lower = plan.range.lowerBound;
    const int64_t upper = plan.range.upperBound;
    const int64_t n = upper - lower;
    if (n < 1) return {};
    const auto sourceCount = static_cast<int64_t>(source.size());
    // The source is indexed by absolute position, so it must cover the whole range.
    if (plan.anchors.empty() || plan.marks.empty())
        return std::vector<float>(source.begin() + lower, source.begin() + upper);

    std::vector<float> output(static_cast<std::size_t>(n), 0.0f);
    std::vector<float> weights(static_cast<std::size_t>(n), 0.0f);
    // Sorted once for the whole render; bendAt() sorts a copy on each call.
    const std::vector<BendPoint> bend = sortedByU(overlay.bend);
    const double sampleRate = plan.sampleRate;

    double t = double(lower);
    while (t < double(upper)) {
        const double f = plan.f0Hz(t);
        // Samples not reached after this break keep weight 0 and are filled from the source at the
        // end.
        if (!(f > 0)) break;
        const double u = (t - double(lower)) / double(n);
        const double s = midiOf(f);
        const double wanted = target(bendOfSorted(bend, u), overlay, plan.centerMidi, s);
        double ratio = std::pow(2.0, (wanted - s) / 12);
        // Limits the shift to one octave down and two octaves up.
        ratio = std::isnan(ratio) ? 1.0 : std::clamp(ratio, 0.5, 4.0);
        const double period = sampleRate / f;
        // At least one sample forward per grain, whatever the pitch says.
        const double hop = std::max(period / ratio, 1.0);
        const int64_t mark = plan.nearestMark(t);
        // The grain spans two periods or two hops, whichever is longer, so that neighbours
        // overlap. With a period of 240, an octave up gives hop 120 and length 480, an octave down
        // hop 480 and length 960.
        const int64_t half = roundedPosition(std::max(period, hop));
        const int64_t length = 2 * half;
        if (length > 0) {
            const int64_t first = (roundedPosition(t) - lower) - half;
            // Only the part of the grain inside the range is visited, however long the period.
            const int64_t jFrom = std::max<int64_t>(0, -first);
            const int64_t jTo = std::min(length, n - first);
            const double step = 2 * std::numbers::pi / double(length);
            for (int64_t j = jFrom; j < jTo; ++j) {
                float x;
                // Raising copies source samples at their own rate and only packs the grains
                // closer. Lowering stretches two source periods over the longer grain: with period
                // 240 and ratio 0.5, j from 0 to 960 reads from mark - 240 to mark + 240.
                if (ratio >= 1) {
                    const int64_t index = mark - half + j;
                    if (index < 0 || index >= sourceCount) continue;
                    x = source[static_cast<std::size_t>(index)];
                } else {
                    const double q = (double(mark) - period) + ratio * double(j);
                    // Interpolation also reads sample k + 1, so q must stay below the last index.
                    if (!(q >= 0 && q < double(sourceCount - 1))) continue;
                    const auto k = static_cast<std::size_t>(q);
                    const double a = q - double(k);
                    x = static_cast<float>((1 - a) * source[k] + a * source[k + 1]);
                }
                // A Hann window, 0 at the grain's start and 1 at its middle, lets neighbouring
                // grains fade into each other.
                const auto w = static_cast<float>((1 - std::cos(step * double(j))) / 2);
                const auto i = static_cast<std::size_t>(first + j);
                output[i] += x * w;
                weights[i] += w;
            }
        }
        t += hop;
    }
    for (int64_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // Dividing by the summed weights evens out irregular overlap. At 0.01 or below, the
        // quotient would rest on almost nothing, so the source sample is used.
        output[k] = weights[k] > 0.01f ? output[k] / weights[k] : source[static_cast<std::size_t>(lower + i)];
    }
    return output;
}

double bendAt(const Overlay& overlay, double u) {
    return psolaDetail::bendOfSorted(psolaDetail::sortedByU(overlay.bend), u);
}

// The overlay is captured by copy and the callback moved in, so the returned function does not
// refer to the arguments. Unlike render(), it does not limit the shift.
std::function<double(double)> targetMidi(const Overlay& overlay, double centerMidi,
                                         std::function<double(double)> srcMidiAt) {
    return [overlay, centerMidi, srcMidiAt = std::move(srcMidiAt)](double u) {
        return psolaDetail::target(bendAt(overlay, u), overlay, centerMidi, srcMidiAt(u));
    };
}

}  // namespace qarn::PitchPSOLA
