#include "audio/sources/TimeStretcher.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qarn::TimeStretcher {

namespace {

// Lengths derived from a rate stay far inside 64 bits, whatever rate a caller passes; a huge one
// simply sends every input down the short path.
constexpr double maxDerivedLength = 1099511627776.0;  // 2^40

std::int64_t truncatedLength(double value) {
    const double whole = std::trunc(value);
    if (!(whole > 0)) return 0;
    return static_cast<std::int64_t>(std::min(whole, maxDerivedLength));
}

// Linear interpolation of one plane to `outLen` samples.
std::vector<float> resampleLinear(const std::vector<float>& x, std::int64_t outLen) {
    const auto n = static_cast<std::size_t>(outLen);
    if (x.empty()) return std::vector<float>(n, 0.0f);
    if (x.size() == 1 || outLen == 1) return std::vector<float>(n, x.front());
    std::vector<float> y(n);
    const auto last = static_cast<std::int64_t>(x.size()) - 1;
    const double step = static_cast<double>(last) / static_cast<double>(outLen - 1);
    for (std::int64_t k = 0; k < outLen; ++k) {
        const double pos = step * static_cast<double>(k);
        const auto i = std::min(static_cast<std::int64_t>(pos), last);
        const float a = x[static_cast<std::size_t>(i)];
        const float b = x[static_cast<std::size_t>(std::min(last, i + 1))];
        y[static_cast<std::size_t>(k)] = a + (b - a) * static_cast<float>(pos - static_cast<double>(i));
    }
    return y;
}

float dot(const float* a, const float* b, std::int64_t n) {
    float sum = 0;
    for (std::int64_t k = 0; k < n; ++k) sum += a[k] * b[k];
    return sum;
}

}  // namespace

std::int64_t frameLength(double sampleRate) {
    return std::max<std::int64_t>(truncatedLength(sampleRate * 0.046) & ~std::int64_t(1), 512);
}

std::int64_t searchRadius(double sampleRate) {
    return std::max<std::int64_t>(truncatedLength(sampleRate * 0.0116), 128);
}

std::int64_t FrameSearch::bestDelta(std::int64_t nominal, std::int64_t refStart) const {
    const std::int64_t f = frameLength;
    if (f <= 0) return 0;
    const std::int64_t s = std::max<std::int64_t>(coarseStep, 1);
    const std::int64_t decimated = f / s;
    const float* ref = signal + refStart;

    const float energyRef = dot(ref, ref, f);
    float energyRefDecimated = 0;
    for (std::int64_t k = 0; k < decimated; ++k) energyRefDecimated += ref[s * k] * ref[s * k];
    if (!(energyRefDecimated > 0) || !(energyRef > 0)) return 0;

    const auto position = [&](std::int64_t offset) {
        return std::max<std::int64_t>(std::clamp(nominal + offset, nominal - radius, nominal + radius), 0);
    };
    std::int64_t best = std::max<std::int64_t>(nominal, 0);

    // Coarse: offsets 0, +s, -s, +2s, -2s, ... on every s-th sample.
    float bestCoarse = 0;
    std::int64_t coarseOffset = 0;
    const auto scoreCoarse = [&](std::int64_t offset) {
        const float* x = signal + position(offset);
        float cross = 0, energy = 0;
        for (std::int64_t k = 0; k < decimated; ++k) {
            const float v = x[s * k];
            cross += v * ref[s * k];
            energy += v * v;
        }
        if (!(cross > 0) || !(energy > 0)) return;
        const float score = cross / std::sqrt(energyRefDecimated * energy);
        if (score > bestCoarse) {
            bestCoarse = score;
            best = position(offset);
            coarseOffset = offset;
        }
    };
    scoreCoarse(0);
    for (std::int64_t offset = s; offset <= radius; offset += s) {
        scoreCoarse(offset);
        scoreCoarse(-offset);
    }

    // Fine: every offset within one coarse step of the coarse winner. Clamping can map several
    // offsets onto one position; consecutive repeats are scored once.
    float bestFine = -1;
    std::int64_t lastScored = -1;
    for (std::int64_t offset = coarseOffset - s; offset <= coarseOffset + s; ++offset) {
        const std::int64_t v = position(offset);
        if (v == lastScored) continue;
        lastScored = v;
        const float* x = signal + v;
        float cross = 0, energy = 0;
        for (std::int64_t k = 0; k < f; ++k) {
            cross += x[k] * ref[k];
            energy += x[k] * x[k];
        }
        if (!(cross > 0) || !(energy > 0)) continue;
        const float score = cross / std::sqrt(energyRef * energy);
        if (score > bestFine) {
            bestFine = score;
            best = v;
        }
    }
    return best - nominal;
}

Planes stretch(Planes planes, double ratio, double sampleRate) {
    if (planes.empty() || planes.front().empty() || !(sampleRate > 0)) return planes;
    if (std::isnan(ratio)) return planes;
    ratio = std::clamp(ratio, 0.5, 2.0);
    if (ratio == 1.0) return planes;

    const auto d = static_cast<std::int64_t>(planes.front().size());
    const std::int64_t outLen = std::max<std::int64_t>(static_cast<std::int64_t>(std::round(double(d) / ratio)), 1);
    const std::int64_t frame = frameLength(sampleRate);
    const std::int64_t hopOut = frame / 2;
    const std::int64_t hopIn = std::max<std::int64_t>(static_cast<std::int64_t>(ratio * double(hopOut)), 1);
    const std::int64_t radius = searchRadius(sampleRate);

    Planes result;
    result.reserve(planes.size());
    if (d < frame + radius) {
        for (const auto& plane : planes) result.push_back(resampleLinear(plane, outLen));
        return result;
    }

    // Padding keeps every read of the search and of the overlap-add inside the buffers.
    const auto paddedLength = static_cast<std::size_t>(d + frame + radius + hopOut + hopIn + 8);
    for (auto& plane : planes) {
        const std::size_t n = std::min(plane.size(), static_cast<std::size_t>(d));
        plane.resize(n);
        plane.resize(paddedLength, 0.0f);
    }
    std::vector<float> guideMix;
    if (planes.size() >= 2) {
        guideMix.assign(paddedLength, 0.0f);
        const float share = 1.0f / static_cast<float>(planes.size());
        for (const auto& plane : planes)
            for (std::size_t i = 0; i < paddedLength; ++i) guideMix[i] += share * plane[i];
    }
    const std::vector<float>& guide = planes.size() >= 2 ? guideMix : planes.front();

    std::vector<float> window(static_cast<std::size_t>(frame));
    for (std::int64_t k = 0; k < frame; ++k)
        window[static_cast<std::size_t>(k)] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(frame)));

    const auto accumulatorLength = static_cast<std::size_t>(outLen + frame);
    Planes out(planes.size(), std::vector<float>(accumulatorLength, 0.0f));
    std::vector<float> weight(accumulatorLength, 0.0f);

    const FrameSearch search{guide.data(), hopOut, radius, 4};
    std::int64_t previous = 0;
    for (std::int64_t m = 0;; ++m) {
        const std::int64_t nominal = m * hopIn;
        const std::int64_t p = m == 0 ? 0 : nominal + search.bestDelta(nominal, previous + hopOut);
        const auto at = static_cast<std::size_t>(m * hopOut);
        // w[0] is 0: the loops start at 1.
        for (std::size_t k = 1; k < window.size(); ++k) weight[at + k] += window[k];
        for (std::size_t c = 0; c < planes.size(); ++c) {
            float* dst = out[c].data() + at;
            const float* src = planes[c].data() + p;
            for (std::size_t k = 1; k < window.size(); ++k) dst[k] += window[k] * src[k];
        }
        previous = p;
        if ((m + 1) * hopOut >= outLen) break;
    }

    for (std::size_t c = 0; c < planes.size(); ++c) {
        std::vector<float> y(static_cast<std::size_t>(outLen));
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = weight[i] > 0.0001f ? out[c][i] / weight[i] : 0.0f;
        result.push_back(std::move(y));
    }
    return result;
}

}  // namespace qarn::TimeStretcher
