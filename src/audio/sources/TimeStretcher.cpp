#include "audio/sources/TimeStretcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Eight running sums, so the products go four at a time through the vector unit.
float dot(const float* a, const float* b, std::int64_t n) {
    using Lane = float __attribute__((vector_size(16)));
    Lane first{}, second{};
    std::int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        Lane a0, a1, b0, b1;
        std::memcpy(&a0, a + k, sizeof a0);
        std::memcpy(&a1, a + k + 4, sizeof a1);
        std::memcpy(&b0, b + k, sizeof b0);
        std::memcpy(&b1, b + k + 4, sizeof b1);
        first += a0 * b0;
        second += a1 * b1;
    }
    const Lane both = first + second;
    float sum = (both[0] + both[1]) + (both[2] + both[3]);
    for (; k < n; ++k) sum += a[k] * b[k];
    return sum;
}

// dst[k] += w[k] × src[k] for k ≥ 1: w[0] is 0.
void overlapAdd(float* __restrict dst, const float* __restrict w, const float* __restrict src, std::size_t n) {
    for (std::size_t k = 1; k < n; ++k) dst[k] += w[k] * src[k];
}

}  // namespace

std::int64_t frameLength(double sampleRate) {
    return std::max<std::int64_t>(truncatedLength(sampleRate * 0.046) & ~std::int64_t(1), 512);
}

std::int64_t searchRadius(double sampleRate) {
    return std::max<std::int64_t>(truncatedLength(sampleRate * 0.0116), 128);
}

FrameSearch::FrameSearch(const float* signal, std::int64_t frameLength, std::int64_t radius, std::int64_t coarseStep)
    : signal_(signal), frameLength_(std::max<std::int64_t>(frameLength, 0)), radius_(std::max<std::int64_t>(radius, 0)),
      coarseStep_(std::max<std::int64_t>(coarseStep, 1)) {
    const auto stretch = static_cast<std::size_t>(2 * radius_ + frameLength_ + coarseStep_);
    reference_.reserve(static_cast<std::size_t>(frameLength_ / coarseStep_));
    phases_.reserve(stretch + static_cast<std::size_t>(coarseStep_));
    energies_.reserve(stretch + 2 * static_cast<std::size_t>(coarseStep_) + 2);
}

std::int64_t FrameSearch::bestDelta(std::int64_t nominal, std::int64_t refStart) const {
    const std::int64_t f = frameLength_;
    if (f <= 0) return 0;
    const std::int64_t s = coarseStep_;
    const std::int64_t decimated = f / s;
    const float* ref = signal_ + (refStart - origin_);

    reference_.resize(static_cast<std::size_t>(decimated));
    for (std::int64_t k = 0; k < decimated; ++k) reference_[std::size_t(k)] = ref[s * k];
    const float energyRef = dot(ref, ref, f);
    const float energyRefDecimated = dot(reference_.data(), reference_.data(), decimated);
    if (!(energyRefDecimated > 0) || !(energyRef > 0)) return 0;

    // Every candidate lies in [lo, nominal + radius] and reads at most a frame beyond it.
    const std::int64_t lo = std::max<std::int64_t>(nominal - radius_, 0);
    const std::int64_t width = nominal + radius_ + f - lo;
    const float* x = signal_ + (lo - origin_);
    // Phase p holds x[p], x[p + s], x[p + 2s], ...: the coarse pass reads it contiguously. The
    // running sums of squares (per phase, then over all samples) give each candidate's energy.
    const std::int64_t perPhase = (width + s - 1) / s;
    phases_.assign(static_cast<std::size_t>(perPhase * s), 0.0f);
    energies_.assign(static_cast<std::size_t>((perPhase + 1) * s), 0.0);
    for (std::int64_t p = 0; p < s; ++p) {
        float* phase = phases_.data() + p * perPhase;
        double* sums = energies_.data() + p * (perPhase + 1);
        for (std::int64_t j = 0; j < perPhase; ++j) {
            const float value = p + s * j < width ? x[p + s * j] : 0.0f;
            phase[j] = value;
            sums[j + 1] = sums[j] + double(value) * double(value);
        }
    }

    const auto position = [&](std::int64_t offset) {
        return std::max<std::int64_t>(std::clamp(nominal + offset, nominal - radius_, nominal + radius_), 0);
    };
    std::int64_t best = std::max<std::int64_t>(nominal, 0);

    // Coarse: offsets 0, +s, -s, +2s, -2s, ... on every s-th sample.
    float bestCoarse = 0;
    std::int64_t coarseOffset = 0;
    const auto scoreCoarse = [&](std::int64_t offset) {
        const std::int64_t v = position(offset);
        const std::int64_t p = (v - lo) % s, j = (v - lo) / s;
        const float cross = dot(phases_.data() + p * perPhase + j, reference_.data(), decimated);
        const double* sums = energies_.data() + p * (perPhase + 1);
        const auto energy = static_cast<float>(sums[j + decimated] - sums[j]);
        if (!(cross > 0) || !(energy > 0)) return;
        const float score = cross / std::sqrt(energyRefDecimated * energy);
        if (score > bestCoarse) {
            bestCoarse = score;
            best = v;
            coarseOffset = offset;
        }
    };
    scoreCoarse(0);
    for (std::int64_t offset = s; offset <= radius_; offset += s) {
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
        const float* candidate = signal_ + (v - origin_);
        const float cross = dot(candidate, ref, f);
        const float energy = dot(candidate, candidate, f);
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

    if (d < frame + radius) {
        Planes result;
        result.reserve(planes.size());
        for (const auto& plane : planes) result.push_back(resampleLinear(plane, outLen));
        return result;
    }

    // Reads past the end of a plane see silence: each plane is read in place but for its last
    // frame's worth, which is copied with silence behind it.
    const std::int64_t padded = d + frame + radius + hopOut + hopIn + 8;
    struct Source {
        const float* head;
        std::int64_t headLength;
        std::int64_t tailStart;
        std::vector<float> tail;
        const float* at(std::int64_t p, std::int64_t n) const {
            return p + n <= headLength ? head + p : tail.data() + (p - tailStart);
        }
        float sample(std::int64_t i) const { return i < headLength ? head[i] : tail[std::size_t(i - tailStart)]; }
    };
    std::vector<Source> sources;
    sources.reserve(planes.size());
    for (const auto& plane : planes) {
        const auto headLength = std::min(static_cast<std::int64_t>(plane.size()), d);
        const std::int64_t tailStart = std::max<std::int64_t>(headLength - frame, 0);
        std::vector<float> tail(static_cast<std::size_t>(padded - tailStart), 0.0f);
        std::copy(plane.begin() + tailStart, plane.begin() + headLength, tail.begin());
        sources.push_back({plane.data(), headLength, tailStart, std::move(tail)});
    }
    // The guide the search follows is the channels' mean, made for the stretch each search reads.
    const float share = 1.0f / static_cast<float>(planes.size());
    std::vector<float> guide;
    guide.reserve(static_cast<std::size_t>(2 * (frame + 2 * radius + hopIn + hopOut)));
    const auto fillGuide = [&](std::int64_t from, std::int64_t to) {
        guide.assign(static_cast<std::size_t>(to - from), 0.0f);
        if (sources.size() == 1) {
            for (std::int64_t i = from; i < to; ++i) guide[std::size_t(i - from)] = sources[0].sample(i);
            return;
        }
        for (const Source& source : sources)
            for (std::int64_t i = from; i < to; ++i) guide[std::size_t(i - from)] += share * source.sample(i);
    };

    std::vector<float> window(static_cast<std::size_t>(frame));
    for (std::int64_t k = 0; k < frame; ++k)
        window[static_cast<std::size_t>(k)] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(frame)));

    // Accumulated straight into the output: what the last frame lays past its end is never read.
    Planes out(planes.size());
    for (auto& y : out) y.assign(static_cast<std::size_t>(outLen), 0.0f);
    FrameSearch search(nullptr, hopOut, radius, 4);
    std::int64_t previous = 0;
    for (std::int64_t m = 0;; ++m) {
        const std::int64_t nominal = m * hopIn;
        std::int64_t p = 0;
        if (m > 0) {
            const std::int64_t refStart = previous + hopOut;
            const std::int64_t from = std::min(std::max<std::int64_t>(nominal - radius, 0), refStart);
            const std::int64_t to = std::max(nominal + radius + frame, refStart + hopOut);
            fillGuide(from, to);
            search.setSignal(guide.data(), from);
            p = nominal + search.bestDelta(nominal, refStart);
        }
        const std::int64_t at = m * hopOut;
        const auto span = static_cast<std::size_t>(std::min(frame, outLen - at));
        for (std::size_t c = 0; c < planes.size(); ++c)
            overlapAdd(out[c].data() + at, window.data(), sources[c].at(p, frame), span);
        previous = p;
        if ((m + 1) * hopOut >= outLen) break;
    }

    // The summed window weight: the first half window alone, then two halves everywhere (hop L/2),
    // added in the order the frames lay them.
    std::vector<float> overlapped(static_cast<std::size_t>(hopOut));
    for (std::size_t r = 0; r < overlapped.size(); ++r) overlapped[r] = window[r + overlapped.size()] + window[r];
    for (auto& y : out) {
        for (std::int64_t i = 0; i < outLen; ++i) {
            const float weight = i < hopOut ? window[std::size_t(i)] : overlapped[std::size_t(i % hopOut)];
            y[std::size_t(i)] = weight > 0.0001f ? y[std::size_t(i)] / weight : 0.0f;
        }
    }
    return out;
}

}  // namespace qarn::TimeStretcher
