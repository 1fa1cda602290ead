/*
 * Measures a finished stereo mix and scales it in place when its true peak calls for it. The order
 * matters: true peak, histogram and energy are read first, the gain follows from the peak, and
 * loudness and sample peak are read from the scaled samples. `storeIn` then copies the figures
 * into a result.
 */
#include "audio/mix/MixdownStatistics.h"

#include <algorithm>
#include <cmath>

#include "audio/mix/LoudnessAnalyzer.h"
#include "audio/mix/MixdownResult.h"
#include "audio/mix/TruePeakCeiling.h"

namespace qarn {

namespace mixdown_statistics_detail {

// Summed in double, and a null plane counts as silence.
double sumOfSquares(const float* samples, int64_t count) {
    double sum = 0;
    if (!samples) return sum;
    for (int64_t i = 0; i < count; ++i) {
        const double value = samples[i];
        if (std::isfinite(value)) sum += value * value;
    }
    return sum;
}

float absolutePeak(const float* samples, int64_t count) {
    float peak = 0;
    if (!samples) return peak;
    for (int64_t i = 0; i < count; ++i) {
        const float value = std::fabs(samples[i]);
        if (std::isfinite(value)) peak = std::max(peak, value);
    }
    return peak;
}

}  // namespace mixdown_statistics_detail

// Buffer, duration, latency and voice limits are not touched, so the caller sets those itself.
void MixdownStatistics::Figures::storeIn(MixdownResult& result) const {
    result.peak = peak;
    result.rms = rms;
    result.lufs = lufs;
    result.truePeakDb = truePeakDb;
    result.ceilingGain = ceilingGain;
    result.truePeakHistogram = histogram;
    result.finalTruePeak = finalTruePeak;
}

MixdownStatistics::Figures MixdownStatistics::measureAndCeil(float* left, float* right, int64_t count,
                                                             std::optional<float> truePeakHint, bool loudnessStats,
                                                             double sampleRate) {
    using namespace mixdown_statistics_detail;
    Figures figures;
    const int64_t frames = std::max<int64_t>(count, 0);

    // True peak, with the per-chunk profile taken before any gain.
    float truePeak = 0;
    if (frames >= 1) {
        const auto chunked = TruePeakCeiling::measureChunked(left, right, frames, ceilingChunkSamples);
        truePeak = chunked.truePeak;
        figures.histogram = chunked.histogram;
    }

    // Energy before the gain, piece by piece, left then right.
    double energy = 0;
    // 150000 frames are summed in pieces of 65536, 65536 and 18928, left and right of a piece
    // before the next one.
    const int64_t piece = std::min<int64_t>(std::max<int64_t>(frames, 1), ceilingChunkSamples);
    for (int64_t start = 0; start < frames; start += piece) {
        const int64_t length = std::min(piece, frames - start);
        energy += sumOfSquares(left + start, length);
        energy += sumOfSquares(right + start, length);
    }

    float ceilingPeak = truePeak;
    // The hint can only raise the peak, so it may cause a gain that the samples alone would not,
    // but never weakens one.
    if (truePeakHint && std::isfinite(*truePeakHint)) ceilingPeak = std::max(ceilingPeak, *truePeakHint);

    const float gain = TruePeakCeiling::gain(ceilingPeak);
    if (frames >= 1 && gain != 1.0f) TruePeakCeiling::apply(gain, left, right, frames);

    figures.lufs = loudnessStats && frames >= 1 ? LoudnessAnalyzer::integratedLufs(left, right, frames, sampleRate)
                                                : LoudnessAnalyzer::floorValue;
    if (frames >= 1) figures.peak = std::max(absolutePeak(left, frames), absolutePeak(right, frames));
    // The energy predates the gain, and RMS scales linearly with it: a mean square of 0.25 and a
    // gain of 0.8 give 0.5 × 0.8 = 0.4.
    figures.rms = frames >= 1 ? gain * static_cast<float>(std::sqrt(energy / (2.0 * static_cast<double>(frames))))
                              : 0.0f;
    // Uses the peak the gain was chosen from, hint included: a walked peak of 0.5 with a hint of
    // 1.0 and a gain of 0.891 reports about -1 dB.
    const double delivered = static_cast<double>(ceilingPeak) * static_cast<double>(gain);
    figures.truePeakDb = delivered > 0 ? 20.0 * std::log10(delivered) : LoudnessAnalyzer::floorValue;
    figures.ceilingGain = gain;
    // Stores the walked peak without the hint, because a later reader takes it as the measurement
    // of this very buffer. After a gain the samples differ from those walked, so it stays unset.
    if (frames >= 1 && gain == 1.0f) figures.finalTruePeak = truePeak;
    return figures;
}

}  // namespace qarn
