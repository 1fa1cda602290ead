/*
 * Turns FFT magnitudes, evenly spaced in hertz, into one level per logarithmically spaced band.
 * Centres and edges derive from the same ratio, so neighbouring bands share an edge. Where a band
 * spans bins the largest one wins; at the low end, where a band may hold none, the level is
 * interpolated.
 */
#include "audio/mix/SpectrumLogBinning.h"

#include <algorithm>
#include <cmath>

namespace qarn {

namespace {

// Needs at least 2 bands, which bandsOf() ensures, or the exponent divides by zero. The defaults
// give 1000^(1/199), about 1.035.
double bandRatio(const SpectrumLogBinning::Config& config, std::int64_t bands) {
    return std::pow(config.maxHz / config.minHz, 1.0 / static_cast<double>(bands - 1));
}

std::int64_t bandsOf(const SpectrumLogBinning::Config& config) { return std::max<std::int64_t>(config.bandCount, 2); }

}  // namespace

std::vector<double> SpectrumLogBinning::bandCenters(const Config& config) {
    const std::int64_t bands = bandsOf(config);
    const double ratio = bandRatio(config, bands);
    std::vector<double> centres(static_cast<std::size_t>(bands));
    for (std::int64_t i = 0; i < bands; ++i)
        centres[static_cast<std::size_t>(i)] = config.minHz * std::pow(ratio, static_cast<double>(i));
    return centres;
}

std::vector<float> SpectrumLogBinning::bandValues(const std::vector<float>& magnitudes, std::int64_t fftSize,
                                                  double sampleRate, const Config& config) {
    const auto binCount = static_cast<std::int64_t>(magnitudes.size());
    const double binWidth = sampleRate / static_cast<double>(fftSize);
    // Interpolation reads two bins, and the negated comparison also rejects a NaN width.
    if (binCount < 2 || !(binWidth > 0)) return {};
    const double halfBand = std::sqrt(bandRatio(config, bandsOf(config)));
    const double nyquist = sampleRate * 0.5;
    const double bins = static_cast<double>(binCount);
    const std::vector<double> centres = bandCenters(config);
    std::vector<float> values(centres.size(), 0.0f);
    for (std::size_t band = 0; band < centres.size(); ++band) {
        const double f = centres[band];
        // Beyond the last bin there is nothing to interpolate from: extrapolating overflows.
        if (!(f < nyquist)) continue;
        // Both edges round up, so a bin on a shared edge counts once. At 48 kHz and 8192 points a
        // bin is about 5.86 Hz wide: a centre of 1000 Hz takes bins 168 to 173.
        const double lo = std::ceil(f / halfBand / binWidth);
        const double hi = std::ceil(halfBand * f / binWidth);
        if (lo < hi && lo < bins) {
            const auto first = static_cast<std::size_t>(std::max(lo, 0.0));
            const auto end = static_cast<std::size_t>(std::min(hi, bins));
            float largest = 0;
            for (std::size_t k = first; k < end; ++k) largest = std::max(largest, magnitudes[k]);
            values[band] = largest;
            continue;
        }
        const double p = f / binWidth;
        if (!std::isfinite(p)) continue;
        // Keeps at + 1 inside the array. With the same sizes, 20 Hz gives p of about 3.41, so bins
        // 3 and 4 weigh 0.59 and 0.41.
        const double k = std::clamp(std::floor(p), 0.0, bins - 2);
        const double u = p - k;
        const auto at = static_cast<std::size_t>(k);
        const double a = std::log10(std::max(static_cast<double>(magnitudes[at]), 1e-9));
        const double b = std::log10(std::max(static_cast<double>(magnitudes[at + 1]), 1e-9));
        values[band] = static_cast<float>(std::pow(10.0, (1 - u) * a + u * b));
    }
    return values;
}

}  // namespace qarn
