/*
 * Compresses the input with one gain shared by both channels, taken from the input or from a
 * sidechain key. gainFor turns each base sample into a smoothed gain; process applies it to the
 * signal, through the oversamplers when the factor is above 1, and blends the result with a dry
 * branch delayed by their latency. Parameters sit in an atomic table indexed by id, except the
 * mix, which the base class holds. Coefficients, oversamplers and dry delays derive from the
 * context and the parameters, so prepare stores the context first.
 */
#include "dsp/zfx/modules/CompressorModule.h"

#include <algorithm>
#include <cmath>

#include "dsp/zfx/primitives/Decibels.h"
#include "dsp/zfx/primitives/Finite.h"

namespace qarn::zfx::dsp {
namespace {

// One-pole coefficient for a time in milliseconds: 10 ms at a rate of 48000 is exp(-1 / 480),
// about 0.9979. A time of 0 gives 0, which follows the input at once. The cap keeps the
// coefficient clearly below 1, so the state goes on moving; 1000 ms at a rate of 192000 would be
// about 0.999995 and is cut to 0.99999.
float compressorTimeCoeff(float ms, float rate) {
    if (ms <= 0.0f) return 0.0f;
    return std::min(std::exp(-1.0f / (ms * 0.001f * rate)), 0.99999f);
}

struct CompressorRange {
    float min, max;
};
// Indexed directly by parameter id. Ids start at 1, so entry 0 is a filler, and the limits must
// stay in step with those in params().
constexpr CompressorRange kCompressorRanges[] = {{0, 0}, {-60, 0}, {1, 20}, {0.1f, 200}, {10, 1000}, {0, 12},
                                                 {0, 1}, {0, 2},   {0, 24}, {0, 1},      {0, 1}};

}  // namespace

CompressorModule::CompressorModule() {
    // The descriptors are the only source of the defaults, and values_ must have room for the
    // highest id in them.
    for (const ParamDescriptor& p : params()) values_[p.id].store(p.defaultValue, std::memory_order_relaxed);
}

const std::vector<ParamDescriptor>& CompressorModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "threshold", "Threshold", "dB", -60, 0, -20, {}, {}},
        {2, "ratio", "Ratio", ":1", 1, 20, 4, {}, {}},
        {3, "attack", "Attack", "ms", 0.1f, 200, 10, {}, {}},
        {4, "release", "Release", "ms", 10, 1000, 100, {}, {}},
        {5, "knee", "Knee", "dB", 0, 12, 6, {}, {}},
        {6, "detection", "Detection", "", 0, 1, 0, {false, true, false}, {}},
        {7, "oversample", "Oversample", "", 0, 2, 0, {false, true, false}, {}},
        {8, "makeup", "Makeup", "dB", 0, 24, 0, {}, {}},
        {9, "sidechain", "Sidechain", "", 0, 1, 0, {false, true, false}, {}},
        {10, "mix", "Mix", "", 0, 1, 1, {}, {}},
    };
    return descriptors;
}

void CompressorModule::computeTimes() {
    const float rate = static_cast<float>(context().sampleRate) * static_cast<float>(factor_);
    attackCoeff_ = compressorTimeCoeff(values_[kAttack].load(std::memory_order_relaxed), rate);
    releaseCoeff_ = compressorTimeCoeff(values_[kRelease].load(std::memory_order_relaxed), rate);
    meanSquareCoeff_ = compressorTimeCoeff(10.0f, rate);
    holdLength_ = static_cast<int32_t>(rate * 0.02f);
}

void CompressorModule::prepareOversamplers() {
    const auto factor = static_cast<Oversampler::Factor>(factor_);
    const auto rate = static_cast<float>(context().sampleRate);
    overLeft_.prepare(rate, factor);
    overRight_.prepare(rate, factor);
    // Both oversamplers get the same rate and factor, so the left one's latency holds for both
    // sides. Both dry delays and the published latency_ must change together with it, or the blend
    // in process would comb-filter.
    const int32_t latency = overLeft_.latencyInBaseSamples();
    dryLeft_.clear();
    dryRight_.clear();
    dryLeft_.setDelay(latency);
    dryRight_.setDelay(latency);
    latency_.store(latency, std::memory_order_relaxed);
}

void CompressorModule::prepare(const ProcessContext& context) {
    storeContext(context);
    prepareOversamplers();
    computeTimes();
    meanSquare_ = 0;
    held_ = 0;
    holdCounter_ = 0;
}

void CompressorModule::setParameter(unsigned int id, float value) {
    // The id test guards the table lookup below. NaN has to be stopped before clamp, which would
    // let it through.
    if (id < kThreshold || id > kMix || !std::isfinite(value)) return;
    value = std::clamp(value, kCompressorRanges[id].min, kCompressorRanges[id].max);
    switch (id) {
        case kDetection:
        case kSidechain: value = value > 0.5f ? 1.0f : 0.0f; break;
        case kOversample: {
            // The value is cut to a whole step and mapped to a factor: 0 gives 1, 1.7 becomes 1
            // and gives 2, and 2 gives 4.
            value = std::trunc(value);
            const int32_t factor = value >= 2.0f ? 4 : value >= 1.0f ? 2 : 1;
            values_[id].store(value, std::memory_order_relaxed);
            // Rebuilding clears the dry delays and so interrupts the sound, so setting the same
            // factor again leaves them alone.
            if (factor != factor_) {
                factor_ = factor;
                prepareOversamplers();
                computeTimes();
            }
            return;
        }
        case kMix: setMix(value); return;
        default: break;
    }
    // The store comes first because computeTimes reads attack and release back from values_.
    values_[id].store(value, std::memory_order_relaxed);
    if (id == kAttack || id == kRelease) computeTimes();
}

float CompressorModule::getParameter(unsigned int id) const {
    if (id < kThreshold || id > kMix) return 0.0f;
    if (id == kMix) return getMix();
    return values_[id].load(std::memory_order_relaxed);
}

// Takes one sample pair through level, decibels, target reduction and smoothing to a linear gain.
// It advances the detector's state, so it must be called exactly once per base sample, in order.
float CompressorModule::gainFor(float l, float r) {
    float level;
    if (values_[kDetection].load(std::memory_order_relaxed) > 0.5f) {
        // Mean power of the two channels. For mono, where l equals r, this is just l * l.
        const float ms = (l * l + r * r) * 0.5f;
        meanSquare_ = ms + meanSquareCoeff_ * (meanSquare_ - ms);
        level = std::sqrt(std::max(meanSquare_, 0.0f));
    } else {
        // The louder channel sets the gain for both, which keeps the stereo image from shifting.
        const float x = std::max(std::fabs(l), std::fabs(r));
        // A level at or above the held one is taken at once and restarts the hold. A lower one is
        // ignored until the counter runs out, and then the level drops straight to the present
        // sample; the release smoothing below softens that drop.
        if (x >= held_) {
            held_ = x;
            holdCounter_ = holdLength_;
        } else if (holdCounter_ < 1) {
            held_ = x;
        } else {
            --holdCounter_;
        }
        level = held_;
    }
    const float db = gainToDb(level);
    const float threshold = values_[kThreshold].load(std::memory_order_relaxed);
    const float knee = values_[kKnee].load(std::memory_order_relaxed);
    // The share of the excess that is removed. Ratio 4 gives 0.75, so 12 dB over the threshold is
    // reduced by 9 dB and comes out 3 dB over. The ratio's range starts at 1, so the slope cannot
    // be negative.
    const float slope = 1.0f - 1.0f / values_[kRatio].load(std::memory_order_relaxed);
    float target = 0.0f;
    if (knee > 0.0f) {
        if (db >= threshold + knee * 0.5f) {
            target = -(db - threshold) * slope;
        } else if (db > threshold - knee * 0.5f) {
            // Quadratic bend across the knee, which meets both straight parts. With threshold -20,
            // knee 6 and ratio 4 it spans -23 to -17 dB: at -20 over is 3 and the target is -9 *
            // 0.75 / 12 = -0.5625 dB, and at -17 it reaches -2.25 dB, the same as the line above
            // the knee.
            const float over = db - (threshold - knee * 0.5f);
            target = -over * over * slope / (2.0f * knee);
        }
    } else if (db > threshold) {
        target = -(db - threshold) * slope;
    }
    // Reduction is negative, so a lower target means more compression and uses the attack time;
    // otherwise the gain recovers with the release time.
    const float coeff = target < reductionDb_ ? attackCoeff_ : releaseCoeff_;
    reductionDb_ = target + coeff * (reductionDb_ - target);
    return dbToGain(reductionDb_);
}

void CompressorModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) {
    const int32_t channels = std::min(in.numChannels, out.numChannels);
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (channels < 1 || count < 1) return;
    const bool stereo = channels >= 2 && in.numChannels >= 2;
    const float* inLeft = in.channels[0];
    const float* inRight = stereo ? in.channels[1] : in.channels[0];
    float* outLeft = out.channels[0];
    float* outRight = stereo ? out.channels[1] : nullptr;

    const float* keyLeft = nullptr;
    const float* keyRight = nullptr;
    // The key counts only if it covers the whole block; otherwise the detector listens to the
    // input. A mono key serves as both channels.
    if (values_[kSidechain].load(std::memory_order_relaxed) > 0.5f && sidechain && sidechain->numChannels >= 1 &&
        sidechain->numSamples >= count) {
        keyLeft = sidechain->channels[0];
        keyRight = sidechain->numChannels >= 2 ? sidechain->channels[1] : keyLeft;
    }
    const float makeup = dbToGain(values_[kMakeup].load(std::memory_order_relaxed));
    const float mix = std::clamp(getMix(), 0.0f, 1.0f);
    // A run at a time: the detector's gains first, then each channel up, scaled by its base sample's
    // gain, and down. Each stage keeps its own state, so this equals taking one sample through all
    // of them at a time.
    constexpr int32_t kRun = 64;
    const int32_t factor = factor_;
    // up holds a full run at the largest factor, 4 * 64 = 256 samples. A higher factor would need
    // it enlarged.
    float gains[kRun], wetLeft[kRun], wetRight[kRun], up[4 * kRun];
    const auto wet = [&](Oversampler& over, const float* dry, int32_t n, float* to) {
        // Without oversampling the gain applies directly and the oversampler is not touched.
        if (factor == 1) {
            for (int32_t i = 0; i < n; ++i) to[i] = dry[i] * gains[i];
            return;
        }
        over.upSampleBlock(dry, n, up);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t k = 0; k < factor; ++k) up[i * factor + k] *= gains[i];
        over.downSampleBlock(up, n, to);
    };
    for (int32_t done = 0; done < count; done += kRun) {
        // A block of 150 samples is taken as runs of 64, 64 and 22.
        const int32_t n = std::min(kRun, count - done);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t at = done + i;
            gains[i] = keyLeft ? gainFor(keyLeft[at], keyRight[at]) : gainFor(inLeft[at], inRight[at]);
        }
        // The wet signal goes to scratch arrays because in and out may share memory and the dry
        // delays below still need the untouched input.
        wet(overLeft_, inLeft + done, n, wetLeft);
        if (outRight) wet(overRight_, inRight + done, n, wetRight);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t at = done + i;
            // The dry branch waits for the oversampler so both branches stay in time.
            const float dryLeft = dryLeft_.process(inLeft[at]);
            // Read before outLeft is written: for mono inRight is the left input, which an
            // in-place call is about to overwrite.
            const float dryRight = dryRight_.process(inRight[at]);
            // Makeup gain raises only the compressed branch, so a mix of 0 gives the delayed input
            // at its own level.
            outLeft[at] = dryLeft + mix * (wetLeft[i] * makeup - dryLeft);
            if (outRight) outRight[at] = dryRight + mix * (wetRight[i] * makeup - dryRight);
        }
    }
    // Once per block rather than in the detector's recursion, where the check would slow every sample.
    meanSquare_ = finiteOrZero(meanSquare_);
    held_ = finiteOrZero(held_);
    // The smoothing recursion would carry a NaN forward indefinitely; zero means no reduction,
    // from which the next block starts afresh.
    reductionDb_ = finiteOrZero(reductionDb_);
}

}  // namespace qarn::zfx::dsp
