/*
 * Approximates a target gain curve by greedy subtraction. The target is resampled onto one
 * ascending frequency grid; each round then takes the largest residual, shapes a band from the
 * bump around it, refines it and subtracts its response before looking again. The search, the
 * subtraction and the final error figure go through one response function, so a notch counts the
 * same in all three. Only the base grid outlives a call.
 */
#include "analysis/EQCurveFitter.h"

#include <algorithm>
#include <cmath>

namespace qarn {

namespace {

using Band = EQCurveModel::Band;
using BandType = EQCurveModel::BandType;

// An ideal notch falls to minus infinity dB at its centre; the floor keeps squared errors and
// residuals finite there.
float bandResponse(const Band& band, float frequency) {
    const float db = band.magnitudeAt(frequency);
    return band.type == BandType::notch ? std::max(db, EQCurveFitter::notchFloorDb) : db;
}

struct SearchWindow {
    float lo = 0;
    float hi = 0;
};

// Greedy pattern search on gain, Q and frequency against the residual over the window.
Band refine(const Band& start, const std::vector<float>& residual, const std::vector<float>& freqs,
            const EQCurveFitting::Config& config, SearchWindow window) {
    // The error covers the window plus two grid points on either side, so a band is also judged by
    // how it spills past the bump. A window over indices 10 to 14 sums 8 to 16, cut at the grid's
    // ends. The subtraction needs a non-empty grid, which the base frequencies guarantee.
    const size_t last = freqs.size() - 1;
    size_t from = 0;
    if (const auto reach = std::find_if(freqs.begin(), freqs.end(), [&](float f) { return f >= window.lo; });
        reach != freqs.end())
        from = size_t(std::max<std::ptrdiff_t>(reach - freqs.begin() - 2, 0));
    size_t to = last;
    for (size_t k = freqs.size(); k-- > 0;) {
        if (freqs[k] <= window.hi) {
            to = std::min(k + 2, last);
            break;
        }
    }
    const auto error = [&](const Band& band) {
        double sum = 0;
        for (size_t k = from; k <= to; ++k) {
            const double d = double(residual[k]) - double(bandResponse(band, freqs[k]));
            sum += d * d;
        }
        return sum;
    };
    // The centre has to stay within the bump, so refinement cannot move a band away to serve a
    // different error.
    const float fMin = std::max(window.lo, EQCurveFitter::lowestHz);
    const float fMax = std::min(window.hi, EQCurveFitter::highestHz);

    // Up and down factors nearly cancel (1.35 × 0.74 = 0.999), so a later pass can take back an
    // earlier step.
    static constexpr float gainSteps[] = {0.0f, 0.8f, -0.8f};
    static constexpr float qFactors[] = {1.0f, 1.35f, 0.74f};
    static constexpr float freqFactors[] = {1.0f, 1.07f, 0.935f};
    Band best = start;
    double bestError = error(best);
    for (int pass = 0; pass < 4; ++pass) {
        bool taken = false;
        for (float step : gainSteps) {
            for (float qFactor : qFactors) {
                for (float freqFactor : freqFactors) {
                    if (step == 0.0f && qFactor == 1.0f && freqFactor == 1.0f) continue;
                    // Starting from the best band so far, not the one the pass began with, lets
                    // improvements add up within a pass.
                    Band candidate = best;
                    if (best.type != BandType::notch)
                        candidate.gain = std::clamp(best.gain + step, -EQCurveFitter::gainLimitDb,
                                                    EQCurveFitter::gainLimitDb);
                    candidate.q = std::clamp(best.q * qFactor, EQCurveFitter::qFloor,
                                             std::max(config.maxQ, EQCurveFitter::qFloor));
                    // max before min: a window narrower than the search range keeps its low end.
                    candidate.freq = std::max(std::min(best.freq * freqFactor, fMax), fMin);
                    const double candidateError = error(candidate);
                    // A candidate must win by more than 0.1 percent: against an error of 50 it
                    // needs less than 49.95. Rounding noise therefore does not count as progress,
                    // and a NaN error is rejected.
                    if (candidateError < 0.999 * bestError) {
                        best = candidate;
                        bestError = candidateError;
                        taken = true;
                    }
                }
            }
        }
        // With nothing accepted, the next pass would try the same candidates again.
        if (!taken) break;
    }
    return best;
}

}  // namespace

// The exponent starts at log10(20) and spans three decades, so neighbours differ by a factor of
// about 1.044. The local static is built once, even with several threads calling.
const std::vector<float>& EQCurveFitter::baseGrid() {
    static const std::vector<float> frequencies = [] {
        std::vector<float> out(baseGridSize);
        for (int j = 0; j < baseGridSize; ++j)
            out[size_t(j)] = std::pow(10.0f, 1.30103f + 3.0f * float(j) / float(baseGridSize - 1));
        return out;
    }();
    return frequencies;
}

// Adding the target's own frequencies keeps a narrow feature from falling between base points.
// Sorting has to precede `unique`, which removes only adjacent duplicates.
std::vector<float> EQCurveFitter::grid(const std::vector<TargetPoint>& target) {
    std::vector<float> freqs = baseGrid();
    for (const TargetPoint& point : target)
        if (point.freq > 0) freqs.push_back(std::clamp(point.freq, lowestHz, highestHz));
    std::sort(freqs.begin(), freqs.end());
    freqs.erase(std::unique(freqs.begin(), freqs.end()), freqs.end());
    return freqs;
}

// Between 100 Hz at 0 dB and 400 Hz at 6 dB, 200 Hz lies halfway in octaves and gets 3 dB.
std::vector<float> EQCurveFitter::resample(const std::vector<TargetPoint>& target, const std::vector<float>& freqs) {
    if (target.empty()) return std::vector<float>(freqs.size(), 0.0f);
    if (target.size() == 1) return std::vector<float>(freqs.size(), target.front().gainDb);
    std::vector<TargetPoint> points = target;
    std::stable_sort(points.begin(), points.end(),
                     [](const TargetPoint& a, const TargetPoint& b) { return a.freq < b.freq; });
    std::vector<float> out;
    out.reserve(freqs.size());
    for (float f : freqs) {
        if (f <= points.front().freq) {
            out.push_back(points.front().gainDb);
            continue;
        }
        if (f >= points.back().freq) {
            out.push_back(points.back().gainDb);
            continue;
        }
        // The bisection keeps points[lo].freq <= f < points[hi].freq. Of several points at one
        // inner frequency, the last given applies at that frequency and just above it.
        size_t lo = 0;
        size_t hi = points.size() - 1;
        while (hi - lo > 1) {
            const size_t mid = (lo + hi) / 2;
            if (f >= points[mid].freq) lo = mid;
            else hi = mid;
        }
        float t = 0;
        if (!(points[lo].freq > 0)) {
            // A point at or below 0 Hz lies infinitely far down the log axis: the curve has reached
            // its upper neighbour everywhere on the grid.
            t = 1;
        } else {
            const float span = std::log2(points[hi].freq) - std::log2(points[lo].freq);
            if (span > 0) t = (std::log2(f) - std::log2(points[lo].freq)) / span;
        }
        out.push_back(points[lo].gainDb + t * (points[hi].gainDb - points[lo].gainDb));
    }
    return out;
}

std::optional<std::pair<size_t, float>> EQCurveFitter::maxAbs(const std::vector<float>& values) {
    if (values.empty()) return std::nullopt;
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (std::fabs(values[i]) > std::fabs(values[best])) best = i;
    // The sign is kept because the fit must tell a boost from a cut.
    return std::make_pair(best, values[best]);
}

// Bands in series multiply their linear gains, so their decibel values add.
std::vector<float> EQCurveFitter::evalBands(const std::vector<Band>& bands, const std::vector<float>& freqs) {
    std::vector<float> sum(freqs.size(), 0.0f);
    for (size_t k = 0; k < freqs.size(); ++k)
        for (const Band& band : bands) sum[k] += bandResponse(band, freqs[k]);
    return sum;
}

EQCurveFitting::FitResult EQCurveFitter::fit(const std::vector<TargetPoint>& target, const Config& config) const {
    const std::vector<float> freqs = grid(target);
    const std::vector<float> curve = resample(target, freqs);
    std::vector<float> residual = curve;
    const int64_t maxBands = std::clamp<int64_t>(config.maxBands, 0, bandLimit);
    const float maxQ = std::max(config.maxQ, qFloor);

    FitResult result;
    while (int64_t(result.bands.size()) < maxBands) {
        const auto peak = maxAbs(residual);
        // The negated comparison also ends the loop when the peak is NaN.
        if (!peak || !(std::fabs(peak->second) >= config.toleranceDb)) break;
        const auto [i, p] = *peak;
        // A 10 dB peak has its shoulder at 7.08 dB; the bump ends at the first point on each side
        // at or below that.
        const float shoulder = shoulderFactor * std::fabs(p);

        size_t left = i;
        while (left > 0 && std::fabs(residual[left]) > shoulder) --left;
        // Still above the shoulder at the grid's edge means the bump does not close on this side,
        // which suits a shelf. When both sides are open, the low shelf wins.
        const bool openLow = std::fabs(residual[left]) > shoulder;
        size_t right = i;
        while (right + 1 < residual.size() && std::fabs(residual[right]) > shoulder) ++right;
        const bool openHigh = std::fabs(residual[right]) > shoulder;

        // A width of one octave gives Q = 2 / (2 − 0.5) = 1.33. Target frequencies can lie very
        // close to base ones, so the minimum width keeps the divisor well above zero.
        const float width = std::max(std::log2(freqs[right]) - std::log2(freqs[left]), narrowestOctaves);
        const float rawQ = 2.0f / (std::exp2(width) - std::exp2(-width));

        Band band;
        band.freq = freqs[i];
        band.q = std::clamp(rawQ, qFloor, maxQ);
        band.isEnabled = true;
        // This tests the unclamped Q, since the clamped one can never exceed `maxQ`. With the
        // default limits, −15 dB at a raw Q of 20 becomes a notch, at 5 a bell.
        if (p < -config.notchDepthDb && rawQ > maxQ) {
            band.type = BandType::notch;
            band.gain = 0;
        } else {
            band.gain = std::clamp(p, -gainLimitDb, gainLimitDb);
            band.type = openLow ? BandType::lowShelf : openHigh ? BandType::highShelf : BandType::bell;
        }
        const SearchWindow window{freqs[left], freqs[right]};
        band = refine(band, residual, freqs, config, window);
        // Refinement can itself push a bell to the Q limit. Its values were tuned for a bell's
        // shape, so it is refined again after turning into a notch.
        if (band.type == BandType::bell && band.gain < -config.notchDepthDb && band.q >= 0.999f * maxQ) {
            band.type = BandType::notch;
            band.gain = 0;
            band = refine(band, residual, freqs, config, window);
        }
        result.bands.push_back(band);
        // The whole grid is updated, not just the window, because a band's skirts also change the
        // error elsewhere.
        for (size_t k = 0; k < freqs.size(); ++k) residual[k] -= bandResponse(band, freqs[k]);
    }

    // Measured afresh from the target, so rounding gathered by the repeated subtraction stays out
    // of the reported error.
    const std::vector<float> response = evalBands(result.bands, freqs);
    for (size_t k = 0; k < freqs.size(); ++k)
        result.maxResidualDb = std::max(result.maxResidualDb, std::fabs(curve[k] - response[k]));
    return result;
}

}  // namespace qarn
