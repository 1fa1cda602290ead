/*
 * Mixes the input with a copy sent through a chain of all-pass stages whose tuning keeps moving,
 * which carves moving notches into the sum. At the start of a block process reads each side's LFO
 * and sets a target frequency as a logarithm; inside the block the current value creeps towards it
 * and tuneStages passes it to the filters. The chain's output returns to its input one sample
 * later through a DC blocker. prepare must run again when the sample rate changes, since the
 * filters, LFOs, blockers and smoother each take it there.
 */
#include "dsp/zfx/modules/PhaserModule.h"

#include <algorithm>
#include <cmath>

namespace qarn::zfx::dsp {
namespace phaser_detail {

// Natural logarithms of 200 and 20: the sweep starts at 200 Hz and spans a factor of 20, up to
// 4000 Hz.
constexpr float kLog200 = 5.2983174f;
constexpr float kLog20 = 2.9957318f;
constexpr float kStageQ = 0.7f;

}  // namespace phaser_detail

PhaserModule::PhaserModule() {
    IEffectModule::setMix(0.5f);
    // Prepares with the default context, so the filters and LFOs are set up before a host calls
    // prepare itself.
    prepare(context());
}

const std::vector<ParamDescriptor>& PhaserModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "rate_hz", "Rate", "Hz", 0.05f, 8, 0.5f, {}, {}},
        {2, "depth", "Depth", "", 0, 1, 0.6f, {}, {}},
        {3, "feedback", "Feedback", "", 0, 0.9f, 0.4f, {}, {}},
        {4, "mix", "Mix", "", 0, 1, 0.5f, {}, {}},
    };
    return descriptors;
}

void PhaserModule::prepare(const ProcessContext& context) {
    storeContext(context);
    const auto rate = static_cast<float>(context.sampleRate);
    const float lfoRate = rate_.load(std::memory_order_relaxed);
    for (int side = 0; side < 2; ++side) {
        for (SvfFilter& stage : stages_[side]) {
            stage.sampleRate = rate;
            stage.clear();
            stage.setFreqAndQ(200.0f, phaser_detail::kStageQ);
        }
        currentLog_[side] = targetLog_[side] = phaser_detail::kLog200;
        lfos_[side].sampleRate = rate;
        lfos_[side].setRate(lfoRate);
        lfos_[side].phase = 0.0f;
        lfos_[side].phaseOffset = side == 0 ? 0.0f : 0.5f;
        lfos_[side].waveform = Lfo::Sine;
        blockers_[side].prepare(rate);
        feedbackState_[side] = 0.0f;
    }
    // The LFOs already run at this rate, so process leaves them alone until the parameter changes.
    appliedRate_ = lfoRate;
    feedbackSmoother_.setup(rate, 0.03f);
    feedbackSmoother_.reset(feedback_.load(std::memory_order_relaxed));
}

void PhaserModule::setParameter(unsigned int id, float value) {
    if (!std::isfinite(value)) return;
    switch (id) {
        case 1: rate_.store(std::clamp(value, 0.05f, 8.0f), std::memory_order_relaxed); break;
        case 2: depth_.store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed); break;
        case 3:
            feedback_.store(std::clamp(value, 0.0f, 0.9f), std::memory_order_relaxed);
            // Only the target moves here; process steps the smoother per sample, so the feedback
            // glides to its new value.
            feedbackSmoother_.target = feedback_.load(std::memory_order_relaxed);
            break;
        case 4: setMix(std::clamp(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

float PhaserModule::getParameter(unsigned int id) const {
    switch (id) {
        case 1: return rate_.load(std::memory_order_relaxed);
        case 2: return depth_.load(std::memory_order_relaxed);
        case 3: return feedback_.load(std::memory_order_relaxed);
        case 4: return getMix();
        default: return 0.0f;
    }
}

// The four stages of a side share one tuning: the tangent is taken once.
void PhaserModule::tuneStages(int side) {
    SvfFilter& first = stages_[side][0];
    first.setFreqAndQ(std::exp(currentLog_[side]), phaser_detail::kStageQ);
    for (int k = 1; k < kStages; ++k) stages_[side][k].setTuning(first.g, first.k);
}

void PhaserModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (in.numChannels < 1 || out.numChannels < 1 || count < 1) return;
    // One channel missing on either end is enough for mono: only side 0 runs, and its result goes
    // to every output channel.
    const bool mono = in.numChannels < 2 || out.numChannels < 2;
    const float mix = std::clamp(getMix(), 0.0f, 1.0f);

    // The sweep is read once per block and its phase moved on by the whole block, so its speed
    // does not depend on the block size.
    const float rate = rate_.load(std::memory_order_relaxed);
    if (rate != appliedRate_) {
        appliedRate_ = rate;
        for (Lfo& lfo : lfos_) lfo.setRate(rate);
    }
    const float depth = depth_.load(std::memory_order_relaxed);
    const int sides = mono ? 1 : 2;
    for (int side = 0; side < sides; ++side) {
        Lfo& lfo = lfos_[side];
        const float e = lfo.value();
        const float phase = lfo.phase + lfo.increment * static_cast<float>(count);
        lfo.phase = phase - std::floor(phase);
        // Depth narrows the sweep around its middle. At depth 0 the target rests at about 894 Hz;
        // at 0.6 the bracket runs from 0.2 to 0.8, so the sweep covers about 364 to 2197 Hz.
        targetLog_[side] = phaser_detail::kLog200 + phaser_detail::kLog20 * (0.5f + 0.5f * depth * e);
    }

    for (int32_t i = 0; i < count; ++i) {
        const float fb = feedbackSmoother_.step();
        // Retuning takes an exponential and a tangent, so it happens every eighth sample,
        // beginning with the first of each block. Each step covers 5% of the remaining way, a time
        // constant of about 156 samples, which hides the jump of the target between blocks.
        if (i % 8 == 0) {
            for (int side = 0; side < sides; ++side) {
                currentLog_[side] += 0.05f * (targetLog_[side] - currentLog_[side]);
                tuneStages(side);
            }
        }
        // Both sides are computed before either is written, so a block processed in place still
        // reads its own input.
        float outputs[2] = {0.0f, 0.0f};
        for (int side = 0; side < sides; ++side) {
            const float dry = in.channels[side][i];
            float x = dry + feedbackState_[side] * fb;
            for (SvfFilter& stage : stages_[side]) x = stage.processAllPass(x);
            // Taken after the whole chain and before the mix, so the mix setting does not alter
            // the feedback.
            feedbackState_[side] = blockers_[side].process(x);
            outputs[side] = dry + mix * (x - dry);
        }
        out.channels[0][i] = outputs[0];
        if (mono) {
            for (int32_t c = 1; c < out.numChannels; ++c) out.channels[c][i] = outputs[0];
        } else {
            out.channels[1][i] = outputs[1];
        }
    }
    // Once per block rather than in the feedback loop, where the check would slow every sample: a
    // side whose states took a NaN or an infinity starts over.
    for (int side = 0; side < sides; ++side) {
        // Each value that recirculates has to be tested, because a single bad one would spread to
        // the others again in the next block.
        bool finite = std::isfinite(feedbackState_[side]) && std::isfinite(blockers_[side].xPrev) &&
                      std::isfinite(blockers_[side].yPrev);
        for (const SvfFilter& stage : stages_[side])
            finite = finite && std::isfinite(stage.ic1eq) && std::isfinite(stage.ic2eq);
        if (finite) continue;
        for (SvfFilter& stage : stages_[side]) stage.clear();
        blockers_[side].xPrev = blockers_[side].yPrev = 0.0f;
        feedbackState_[side] = 0.0f;
    }
}

}  // namespace qarn::zfx::dsp
