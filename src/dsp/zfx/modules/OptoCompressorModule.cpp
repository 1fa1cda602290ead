/*
 * Turns down loud passages with one peak envelope that both channels share, so the stereo balance
 * holds. prepare clears that envelope and sets its coefficients, setParameter only stores clamped
 * values, and process loads them once per block. Each sample then goes from envelope to level,
 * from level to reduction in dB, and from reduction to gain. The reduction is kept in
 * reductionDb_, where it sets how fast the next falling sample releases.
 */
#include "dsp/zfx/modules/OptoCompressorModule.h"

#include <algorithm>
#include <cmath>

#include "dsp/zfx/primitives/Decibels.h"
#include "dsp/zfx/primitives/Finite.h"

namespace qarn::zfx::dsp {

const std::vector<ParamDescriptor>& OptoCompressorModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "drive", "Drive", "dB", -6, 6, 0, {}, {}},
        {2, "release", "Release", "ms", 50, 2000, 500, {}, {}},
        {3, "makeup", "Makeup", "dB", 0, 24, 0, {}, {}},
    };
    return descriptors;
}

void OptoCompressorModule::prepare(const ProcessContext& context) {
    storeContext(context);
    envelope_ = 0;
    const auto rate = static_cast<float>(context.sampleRate);
    attackCoeff_ = 1.0f - std::exp(-1.0f / (rate * 0.01f));
    releaseCoeff_ = std::exp(-1.0f / (rate * std::max(release_.load(std::memory_order_relaxed) * 0.001f, 0.001f)));
}

void OptoCompressorModule::setParameter(unsigned int id, float value) {
    // std::clamp lets a NaN through, and a stored one would end up in the gain.
    if (!std::isfinite(value)) return;
    switch (id) {
        case 1: drive_.store(std::clamp(value, -6.0f, 6.0f), std::memory_order_relaxed); break;
        case 2: release_.store(std::clamp(value, 50.0f, 2000.0f), std::memory_order_relaxed); break;
        case 3: makeup_.store(std::clamp(value, 0.0f, 24.0f), std::memory_order_relaxed); break;
        default: break;
    }
}

float OptoCompressorModule::getParameter(unsigned int id) const {
    switch (id) {
        case 1: return drive_.load(std::memory_order_relaxed);
        case 2: return release_.load(std::memory_order_relaxed);
        case 3: return makeup_.load(std::memory_order_relaxed);
        default: return 0.0f;
    }
}

void OptoCompressorModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t channels = std::min(in.numChannels, out.numChannels);
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (channels < 1 || count < 1) return;
    const bool stereo = channels >= 2;
    const float* inLeft = in.channels[0];
    const float* inRight = stereo ? in.channels[1] : in.channels[0];
    const auto rate = static_cast<float>(context().sampleRate);
    const float drive = drive_.load(std::memory_order_relaxed);
    const float releaseSeconds = std::max(release_.load(std::memory_order_relaxed) * 0.001f, 0.001f);
    const float makeup = dbToGain(makeup_.load(std::memory_order_relaxed));
    const float mix = std::clamp(getMix(), 0.0f, 1.0f);
    attackCoeff_ = 1.0f - std::exp(-1.0f / (rate * 0.01f));
    // The release coefficient depends only on the reduction; it is recomputed only when that moves.
    float releaseFor = -1.0f;
    for (int32_t i = 0; i < count; ++i) {
        const float l = inLeft[i];
        const float r = inRight[i];
        const float peak = std::max(std::fabs(l), std::fabs(r));
        if (envelope_ < peak) {
            envelope_ += attackCoeff_ * (peak - envelope_);
        } else {
            // No reduction is negative, so the starting value of -1 forces a fresh coefficient at
            // the first falling sample of a block, which is how a changed release time takes
            // effect.
            if (reductionDb_ != releaseFor) {
                releaseFor = reductionDb_;
                // At 12.5 dB of reduction the divisor is 2, so a 500 ms release runs as 250 ms.
                releaseCoeff_ = std::exp(-1.0f / (rate * releaseSeconds / (1.0f + 0.08f * std::fabs(reductionDb_))));
            }
            envelope_ *= releaseCoeff_;
        }
        // The added 20 puts the threshold at -20 dB, and 1e-12 keeps the logarithm finite in
        // silence. An envelope of 1 without drive gives level 20, hence about 13.3 dB of
        // reduction.
        const float level = drive + 20.0f * std::log10(envelope_ + 1e-12f) + 20.0f;
        float reduction;
        if (level <= -3.0f) {
            reduction = 0.0f;
        } else if (level >= 3.0f) {
            reduction = level * 0.6666666f;
        } else {
            // The knee joins both neighbours without a step: level -3 gives 0 dB, level 0 gives
            // 0.5 dB and level 3 gives 2 dB, the same as the straight line.
            const float u = (level + 3.0f) / 6.0f;
            reduction = u * u * 1.9999999f;
        }
        reductionDb_ = reduction;
        const float gain = reduction >= 120.0f ? 0.0f : std::pow(10.0f, -reduction * 0.05f);
        // The wet signal is the same sample scaled, so dry and wet blend in one factor.
        const float k = (1.0f - mix) + mix * makeup * gain;
        out.channels[0][i] = l * k;
        if (stereo) out.channels[1][i] = r * k;
    }
    // Once per block rather than in the envelope's recursion, where the check would slow every sample.
    envelope_ = finiteOrZero(envelope_);
    reductionDb_ = finiteOrZero(reductionDb_);
}

}  // namespace qarn::zfx::dsp
