/*
 * Measures pitch frame by frame with the YIN method: the first half of a frame is compared with
 * the same length of signal shifted by each lag, and a lag where the two differ little is taken as
 * the period. Energies and loudness are computed for the whole recording first, because the gate
 * needs the loudness of every frame before one can be judged voiced. After that each frame fills
 * dAll, chooses a lag and has finalize refine it.
 */
#include "theory/HumPitchTracker.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "theory/FloatDot.h"

namespace qarn::HumPitchTracker {

namespace trackerDetail {

// A positive quotient truncated toward zero, kept far inside the range of the integer.
int64_t truncatedLag(double value) {
    if (!(value > 0)) return 0;
    return static_cast<int64_t>(std::min(value, 1e15));
}

// Works on a copy because it sorts, while the caller still needs its values in frame order. Four
// values at p 0.25 give position 0.75: a quarter of the smallest plus three quarters of the next.
float percentile(std::vector<float> values, float p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t count = values.size();
    const double pos = double(p) * double(count - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const auto hi = static_cast<std::size_t>(std::ceil(pos));
    if (lo != hi && hi < count) {
        const float f = static_cast<float>(pos - double(lo));
        return (1 - f) * values[lo] + f * values[hi];
    }
    return values[std::min(lo, count - 1)];
}

struct Estimate {
    double pitchHz = 0;
    double clarity = 0;
};

// Parabolic refinement around the chosen lag; dAll[k] holds d'(k + 1).
Estimate finalize(const std::vector<double>& dAll, int64_t tau, double sampleRate) {
    const auto count = static_cast<int64_t>(dAll.size());
    if (tau < 1 || tau > count) return {};
    const double c = dAll[static_cast<std::size_t>(tau - 1)];
    const double l = tau == 1 ? c : dAll[static_cast<std::size_t>(tau - 2)];
    const double r = tau == count ? c : dAll[static_cast<std::size_t>(tau)];
    double refined = double(tau);
    const double den = l - 2 * c + r;
    if (std::fabs(den) > 1e-12) {
        const double delta = (l - r) * 0.5 / den;
        // With l 0.2, c 0.1 and r 0.14 the shift is 0.03 / 0.14, about 0.21 of a sample. Shifts of
        // 1 or more are ignored, which also keeps refined above 0.
        if (std::fabs(delta) < 1) refined = double(tau) + delta;
    }
    Estimate e;
    e.pitchHz = sampleRate / refined;
    e.clarity = std::max(0.0, std::min(1 - c, 1.0));
    if (!std::isfinite(e.clarity)) e.clarity = 0;
    return e;
}

}  // namespace trackerDetail

std::vector<HumFrame> frames(std::span<const float> samples, double sampleRate, const HumAnalysisConfig& config) {
    using namespace trackerDetail;
    const auto n = static_cast<int64_t>(samples.size());
    const int64_t F = config.frameSize;
    const int64_t H = config.hopSize;
    if (H < 1 || F < 2 || !std::isfinite(sampleRate) || sampleRate <= 0 || !(config.minPitchHz > 0) ||
        !(config.maxPitchHz > 0) || !std::isfinite(config.minPitchHz) || !std::isfinite(config.maxPitchHz))
        return {};

    const int64_t tauMinRaw = truncatedLag(sampleRate / config.maxPitchHz);
    const int64_t tauMin = std::max<int64_t>(1, tauMinRaw);
    const int64_t W = F / 2;
    // The shifted window has to end inside the frame, which limits the lag to F - W - 1, or 1023
    // for 2048 samples.
    const int64_t tauMax = std::min(F - W - 1, truncatedLag(sampleRate / config.minPitchHz));
    if (n < F || tauMin + 1 >= tauMax) return {};

    const float* x = samples.data();
    std::vector<double> P(static_cast<std::size_t>(n) + 1);
    P[0] = 0;
    for (int64_t k = 0; k < n; ++k) P[k + 1] = P[k] + double(x[k]) * double(x[k]);

    const int64_t frameCount = (n - F) / H + 1;
    std::vector<float> rmsValues(static_cast<std::size_t>(frameCount));
    for (int64_t i = 0; i < frameCount; ++i) {
        const float* f = x + i * H;
        double sum = 0;
        for (int64_t j = 0; j < W; ++j) sum += double(f[j]) * double(f[j]);
        rmsValues[static_cast<std::size_t>(i)] = static_cast<float>(std::sqrt(sum / double(W)));
    }
    // With the default settings a lower-quartile loudness of 0.002 gives a gate of 0.006, while
    // 0.05 would give 0.15 and is capped at 0.015, so a voice without pauses does not shut itself
    // out.
    const float gate = std::max(config.minVoicedRms, std::min(config.maxAdaptiveGateRms,
                                                              percentile(rmsValues, 0.25f) * config.noiseFloorRatio));

    std::vector<HumFrame> out;
    out.reserve(static_cast<std::size_t>(frameCount));
    std::vector<double> dAll(static_cast<std::size_t>(tauMax));
    for (int64_t i = 0; i < frameCount; ++i) {
        const int64_t s = i * H;
        const double e0 = P[s + W] - P[s];
        // Sums from lag 1 although the search starts at tauMin, since each value is normalised by
        // the mean difference up to its lag.
        double running = 0;
        for (int64_t tau = 1; tau <= tauMax; ++tau) {
            const double e = P[s + tau + W] - P[s + tau];
            const double c = double(floatDot(x + s, x + s + tau, W));
            const double d = e0 + e - 2 * c;
            running += d;
            // Avoids 0 / 0 in digital silence. The values there are 0 and clarity comes out as 1,
            // so it falls to the loudness gate to mark the frame unvoiced.
            const double floored = running > 1e-12 ? running : 1e-12;
            dAll[static_cast<std::size_t>(tau - 1)] = double(tau) * d / floored;
        }

        int64_t best = 0;
        double bestValue = std::numeric_limits<double>::max();
        int64_t candidate = 0;
        for (int64_t tau = tauMin; tau <= tauMax; ++tau) {
            const double v = dAll[static_cast<std::size_t>(tau - 1)];
            if (v < bestValue) {
                bestValue = v;
                best = tau;
            }
            // Takes the first dip below the threshold, not the deepest, since multiples of the
            // period dip as well and would give too low a pitch. Index candidate holds the value
            // of the next lag, so the loop walks down to the bottom of the dip.
            if (candidate == 0 && v < config.yinThreshold) {
                candidate = tau;
                while (candidate < tauMax &&
                       dAll[static_cast<std::size_t>(candidate)] < dAll[static_cast<std::size_t>(candidate - 1)])
                    ++candidate;
                break;
            }
        }
        const int64_t chosen = candidate != 0 ? candidate : best;
        const Estimate estimate = finalize(dAll, chosen, sampleRate);

        HumFrame frame;
        // The middle of the W + chosen samples that the two windows cover together.
        frame.timeSec = (double(s) + double(W + chosen) / 2.0) / sampleRate;
        frame.pitchHz = estimate.pitchHz;
        frame.clarity = estimate.clarity;
        frame.midi = frame.pitchHz > 0 ? 12 * std::log2(frame.pitchHz / 440.0) + 69 : 0;
        frame.rms = rmsValues[static_cast<std::size_t>(i)];
        frame.voiced = frame.rms > gate && frame.clarity >= config.minClarity && frame.pitchHz > 0;
        out.push_back(frame);
    }
    return out;
}

}  // namespace qarn::HumPitchTracker
