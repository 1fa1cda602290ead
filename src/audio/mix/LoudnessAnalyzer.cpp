/*
 * Measures the loudness and the peaks of a whole signal. Samples pass through a shelf and a
 * high-pass filter, and their squares are summed over sub-blocks of a tenth of a second. These
 * sums are the shared middle stage: `integratedLufs` builds gated 400 ms blocks from them, and
 * `shortTermSeries` builds 3 s windows, whose values `lra` reduces to a range. The sub-block
 * length passed along with the sums must be the one they were made with. Sample and true peaks are
 * taken from the unfiltered signal.
 */
#include "audio/mix/LoudnessAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "audio/mix/TruePeakWalk.h"
#include "platform/Numeric.h"

namespace qarn {

namespace loudness_detail {

// 10^((−70 + 0.691) / 10): a block's mean energy must lie above it to count.
constexpr double absoluteGate = 1.1724653045822981e-7;
constexpr double loudnessOffset = -0.691;

// Needs an energy above 0, since the logarithm of 0 is minus infinity; callers test for that or
// pass only gated blocks. An energy of 0.1 gives -10.691.
double loudnessOf(double meanEnergy) { return loudnessOffset + 10.0 * std::log10(meanEnergy); }

// Direct form I, carrying two inputs and two outputs: the same pass whatever the chunking.
struct Section {
    double b0, b1, b2, a1, a2;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    explicit Section(const LoudnessAnalyzer::BiquadCoefficients& c)
        : b0(c.b0), b1(c.b1), b2(c.b2), a1(c.a1), a2(c.a2) {}

    double run(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older value moves first; in the other order x2 would receive the new sample and the
        // one before it would be lost.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

struct ChannelFilter {
    Section shelf, highpass;
    explicit ChannelFilter(const LoudnessAnalyzer::KWeighting& k) : shelf(k.shelf), highpass(k.highpass) {}
    double run(float sample) {
        // A NaN or infinite sample counts as 0. Let through, it would stay in the recursive state
        // and spoil the sums that follow.
        const double x = std::isfinite(sample) ? double(sample) : 0.0;
        return highpass.run(shelf.run(x));
    }
};

// Both channels' filters side by side in the two lanes of one vector: each lane computes exactly
// what `ChannelFilter` computes, in the same order, in half the instructions.
using DoublePair = double __attribute__((vector_size(16)));

struct PairedSection {
    DoublePair b0, b1, b2, a1, a2;
    DoublePair x1 = {0.0, 0.0}, x2 = {0.0, 0.0}, y1 = {0.0, 0.0}, y2 = {0.0, 0.0};

    explicit PairedSection(const LoudnessAnalyzer::BiquadCoefficients& c)
        : b0{c.b0, c.b0}, b1{c.b1, c.b1}, b2{c.b2, c.b2}, a1{c.a1, c.a1}, a2{c.a2, c.a2} {}

    DoublePair run(DoublePair x) {
        const DoublePair y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Fills each element of `sums` with the filtered energy of one sub-block. The filters start at
// rest once and keep their state across sub-block borders; only the energy starts over. It reads
// sums.size() * subblockLength frames, so the caller must size `sums` to fit the signal.
template <bool stereo> void sumSubblocks(const float* left, const float* right, int64_t subblockLength,
                                         const LoudnessAnalyzer::KWeighting& weighting, std::vector<double>& sums) {
    if constexpr (stereo) {
        PairedSection shelf(weighting.shelf), highpass(weighting.highpass);
        int64_t index = 0;
        for (double& sum : sums) {
            double energy = 0.0;
            for (int64_t end = index + subblockLength; index < end; ++index) {
                const float l = left[index], r = right[index];
                const DoublePair x = {std::isfinite(l) ? double(l) : 0.0, std::isfinite(r) ? double(r) : 0.0};
                const DoublePair y = highpass.run(shelf.run(x));
                // The channels are added, not averaged: the same signal in both has twice the
                // energy of one alone, about 3 dB more.
                energy += y[0] * y[0];
                energy += y[1] * y[1];
            }
            sum = energy;
        }
    } else {
        ChannelFilter filter(weighting);
        int64_t index = 0;
        for (double& sum : sums) {
            double energy = 0.0;
            for (int64_t end = index + subblockLength; index < end; ++index) {
                const double l = filter.run(left[index]);
                energy += l * l;
            }
            sum = energy;
        }
    }
}

}  // namespace loudness_detail

namespace LoudnessAnalyzer {

// A peak of 1 gives 0 dB and 0.5 about -6.02 dB; 0 and NaN both fail the comparison and give the
// floor.
double Result::truePeakDb() const { return truePeak > 0.0f ? 20.0 * std::log10(double(truePeak)) : floorValue; }

// Only exactly 48000 uses the fixed table. Other rates go through the bilinear transform: k is the
// tangent-warped corner, which keeps the corner at the same frequency whatever the rate, and
// dividing by a0 gives sections whose own a0 is 1. The rate must be above 0, which
// `subblockLength` checks before the sums are made.
KWeighting kWeightCoefficients(double sampleRate) {
    if (sampleRate == 48000.0) {
        return {{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585},
                {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621}};
    }
    KWeighting result{};
    {
        const double k = std::tan(5284.078578647628 / sampleRate);
        const double q = 0.7071752369554196;
        const double vh = 1.5848647011308556;
        const double vb = 1.2587209302325624;
        const double a0 = 1.0 + k / q + k * k;
        result.shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                        2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    {
        const double k = std::tan(119.8061151453059 / sampleRate);
        const double q = 0.5003270373238773;
        const double a0 = 1.0 + k / q + k * k;
        // The numerator stays 1, -2, 1 without division by a0, as in the 48 kHz table.
        result.highpass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    return result;
}

KWeightBiquad biquad(const BiquadCoefficients& c) {
    KWeightBiquad section;
    section.b0 = c.b0;
    section.b1 = c.b1;
    section.b2 = c.b2;
    section.a1 = c.a1;
    section.a2 = c.a2;
    return section;
}

// A tenth of a second in whole frames: 48000 gives 4800, and 11025 gives 1103. The result is at
// least 1, so callers can divide by it even at very low rates.
std::optional<int64_t> subblockLength(double sampleRate) {
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) return std::nullopt;
    const auto length = int64FromWhole(std::round(sampleRate * 0.1));
    if (!length) return std::nullopt;
    return std::max<int64_t>(*length, 1);
}

std::vector<double> kWeightedSubblockSums(const float* left, const float* right, int64_t frameCount,
                                          double sampleRate) {
    const auto length = subblockLength(sampleRate);
    if (!length || frameCount <= 0 || !left) return {};
    // An incomplete last sub-block is dropped: 10000 frames at 48 kHz give two sums, and the last
    // 400 frames are not read.
    std::vector<double> sums(static_cast<std::size_t>(frameCount / *length), 0.0);
    const KWeighting weighting = kWeightCoefficients(sampleRate);
    if (right) loudness_detail::sumSubblocks<true>(left, right, *length, weighting, sums);
    else loudness_detail::sumSubblocks<false>(left, nullptr, *length, weighting, sums);
    return sums;
}

// Blocks are four sub-blocks long and start one sub-block apart, so 10 sums give 7 blocks. The
// first gate drops near-silence, and the second drops blocks at or below a tenth of the mean of
// those left, which is 10 dB under it. With energies 0.1, 0.1 and 0.001 the mean is 0.067 and the
// gate 0.0067, so the third block falls out and the result is -10.691.
double integratedLufs(const std::vector<double>& subblockSums, int64_t subblockLength) {
    if (subblockSums.size() < 4 || subblockLength < 1) return floorValue;
    const double blockLength = 4.0 * double(subblockLength);
    const std::size_t blockCount = subblockSums.size() - 3;
    std::vector<double> energies(blockCount);
    double gatedSum = 0.0;
    std::size_t gatedCount = 0;
    for (std::size_t k = 0; k < blockCount; ++k) {
        const double z = (subblockSums[k] + subblockSums[k + 1] + subblockSums[k + 2] + subblockSums[k + 3]) /
                         blockLength;
        energies[k] = z;
        if (z > loudness_detail::absoluteGate) {
            gatedSum += z;
            ++gatedCount;
        }
    }
    if (gatedCount == 0) return floorValue;
    const double relativeGate = gatedSum / double(gatedCount) / 10.0;
    double sum = 0.0;
    std::size_t count = 0;
    for (double z : energies) {
        if (z > loudness_detail::absoluteGate && z > relativeGate) {
            sum += z;
            ++count;
        }
    }
    // The largest block always clears a tenth of the mean, so count is never 0 here.
    return loudness_detail::loudnessOf(sum / double(count));
}

double integratedLufs(const float* left, const float* right, int64_t frameCount, double sampleRate) {
    const auto length = subblockLength(sampleRate);
    // Fewer than four sub-blocks cannot fill one block, so the filtering is skipped.
    if (!length || frameCount < 4 * *length) return floorValue;
    return integratedLufs(kWeightedSubblockSums(left, right, frameCount, sampleRate), *length);
}

// Windows of 30 sub-blocks, one sub-block apart and without gating: 40 sums give 11 values. A
// silent window gives the floor value, which `lra` relies on to leave it out.
std::vector<double> shortTermSeries(const std::vector<double>& subblockSums, int64_t subblockLength) {
    constexpr std::size_t window = 30;
    if (subblockSums.size() < window || subblockLength < 1) return {};
    const double windowLength = 30.0 * double(subblockLength);
    std::vector<double> series;
    series.reserve(subblockSums.size() - window + 1);
    for (std::size_t first = 0; first + window <= subblockSums.size(); ++first) {
        // Summed afresh rather than as a running sum, so a silent window after a loud one is
        // exactly silent instead of a cancellation residue.
        double energy = 0.0;
        for (std::size_t j = first; j < first + window; ++j) energy += subblockSums[j];
        const double mean = energy / windowLength;
        series.push_back(mean > 0.0 ? loudness_detail::loudnessOf(mean) : floorValue);
    }
    return series;
}

std::vector<double> shortTermSeries(const float* left, const float* right, int64_t frameCount, double sampleRate) {
    const auto length = subblockLength(sampleRate);
    if (!length || frameCount < 30 * *length) return {};
    return shortTermSeries(kWeightedSubblockSums(left, right, frameCount, sampleRate), *length);
}

// Interpolates between the two nearest ranks: for 10, 20, 30, 40 and p = 0.5 the position is 1.5,
// giving 25. The vector is taken by value, so sorting leaves the caller's order alone.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    if (values.size() == 1) return values.front();
    const double fraction = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
    const double x = fraction * double(values.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(x));
    const auto hi = static_cast<std::size_t>(std::ceil(x));
    // Equal neighbours are returned as they are; subtracting two equal infinities would give NaN.
    if (lo < hi && values[hi] > values[lo]) return values[lo] + (x - double(lo)) * (values[hi] - values[lo]);
    return values[lo];
}

// The distance from the 10th to the 95th percentile after both gates. For -18, -22 and -50 the
// mean is -30 and the gate -50, so -50 drops out; the percentiles of the other two are -21.6 and
// -18.2, a range of 3.4. Fewer than two values left at either gate give 0.
double lra(const std::vector<double>& fromShortTerm) {
    std::vector<double> kept;
    kept.reserve(fromShortTerm.size());
    double sum = 0.0;
    for (double value : fromShortTerm) {
        if (value > floorValue) {
            kept.push_back(value);
            sum += value;
        }
    }
    if (kept.size() < 2) return 0.0;
    const double gate = sum / double(kept.size()) - 20.0;
    std::erase_if(kept, [gate](double value) { return !(value > gate); });
    if (kept.size() < 2) return 0.0;
    std::sort(kept.begin(), kept.end());
    return percentile(kept, 0.95) - percentile(kept, 0.10);
}

float truePeak(const float* left, const float* right, int64_t frameCount,
               const std::function<void(int64_t, float)>& onRegion) {
    if (frameCount <= 0 || !left) return 0.0f;
    std::optional<float> peak;
    if (onRegion)
        peak = TruePeakWalk::run(left, right, frameCount,
                                 [&](int64_t h, float blockPeak) { onRegion(h + 4096, blockPeak); });
    else peak = TruePeakWalk::run(left, right, frameCount);
    // A walk that yields no peak reads as 0, which `truePeakDb` turns into the floor.
    return peak.value_or(0.0f);
}

Result analyze(const float* left, const float* right, int64_t frameCount, double sampleRate,
               std::optional<float> precomputedTruePeak) {
    Result result;
    // Without a left channel all measuring runs over zero frames, giving the floor and a sample
    // peak of 0.
    if (!left || frameCount < 0) frameCount = 0;
    result.integratedLUFS = integratedLufs(left, right, frameCount, sampleRate);
    float largest = 0.0f;
    for (const float* channel : {left, right}) {
        if (!channel) continue;
        for (int64_t i = 0; i < frameCount; ++i) {
            const float magnitude = std::fabs(channel[i]);
            // NaN already fails the first comparison; the second keeps an infinite sample from
            // becoming the peak.
            if (magnitude > largest && std::isfinite(magnitude)) largest = magnitude;
        }
    }
    result.samplePeak = largest;
    // A figure handed in is trusted as it is, unless it is no number at all.
    const bool given = precomputedTruePeak && std::isfinite(*precomputedTruePeak);
    result.truePeak = given ? *precomputedTruePeak : truePeak(left, right, frameCount);
    return result;
}

Result analyze(const std::vector<float>& left, const std::vector<float>* right, double sampleRate) {
    std::size_t frames = left.size();
    // Only frames present in both channels are measured, so the shorter one is not read past its
    // end.
    if (right) frames = std::min(frames, right->size());
    return analyze(left.data(), right ? right->data() : nullptr, static_cast<int64_t>(frames), sampleRate);
}

}  // namespace LoudnessAnalyzer

}  // namespace qarn
