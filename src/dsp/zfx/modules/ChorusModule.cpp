/*
 * Runs a four-voice chorus in which each side sums two modulated delay taps of its own input.
 * Parameter changes land in atomics and in the smoothers' targets, and process steps the smoothers
 * once per sample, so rate and depth glide. Each voice takes its LFO value, moves its tap, reads
 * the line and then writes the new sample. prepare sizes the lines for the sample rate and
 * restarts the LFOs, and the constructor calls it once so that the module starts out prepared.
 */
#include "dsp/zfx/modules/ChorusModule.h"

#include <algorithm>
#include <cmath>

namespace qarn::zfx::dsp {

ChorusModule::ChorusModule() {
    // Matches the 0.5 default that params() gives for the mix.
    IEffectModule::setMix(0.5f);
    prepare(context());
}

const std::vector<ParamDescriptor>& ChorusModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "rate_hz", "Rate", "Hz", 0.1f, 10, 1.5f, {}, {}},
        {2, "depth", "Depth", "", 0, 1, 0.4f, {}, {}},
        {3, "mix", "Mix", "", 0, 1, 0.5f, {}, {}},
    };
    return descriptors;
}

void ChorusModule::prepare(const ProcessContext& context) {
    storeContext(context);
    const auto rate = static_cast<float>(context.sampleRate);
    const float lfoRate = rate_.load(std::memory_order_relaxed);
    constexpr float kOffsets[4] = {0.0f, 0.25f, 0.5f, 0.75f};
    for (int v = 0; v < 4; ++v) {
        // The longest delay process asks for is 25 + 7 = 32 ms, so 36 ms leaves room to spare.
        // Widening the sweep or moving its centre means raising this too.
        lines_[v].prepare(rate, 0.036f * rate);
        lines_[v].jumpToDelay(0.025f * rate);
        lfos_[v].sampleRate = rate;
        lfos_[v].setRate(lfoRate);
        lfos_[v].phase = 0.0f;
        lfos_[v].phaseOffset = kOffsets[v];
        lfos_[v].waveform = Lfo::Sine;
    }
    // Records the rate the LFOs already have, so process calls setRate only once the smoothed rate
    // departs from it.
    appliedRate_ = lfoRate;
    rateSmoother_.setup(rate, 0.05f);
    rateSmoother_.reset(lfoRate);
    depthSmoother_.setup(rate, 0.05f);
    depthSmoother_.reset(depth_.load(std::memory_order_relaxed));
}

void ChorusModule::setParameter(unsigned int id, float value) {
    // A NaN would pass through clamp and then stay in the smoother's recursion, so it is dropped
    // here.
    if (!std::isfinite(value)) return;
    switch (id) {
        case 1:
            rate_.store(std::clamp(value, 0.1f, 10.0f), std::memory_order_relaxed);
            rateSmoother_.target = rate_.load(std::memory_order_relaxed);
            break;
        case 2:
            depth_.store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed);
            depthSmoother_.target = depth_.load(std::memory_order_relaxed);
            break;
        case 3: setMix(std::clamp(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

float ChorusModule::getParameter(unsigned int id) const {
    switch (id) {
        case 1: return rate_.load(std::memory_order_relaxed);
        case 2: return depth_.load(std::memory_order_relaxed);
        case 3: return getMix();
        default: return 0.0f;
    }
}

void ChorusModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (in.numChannels < 1 || out.numChannels < 1 || count < 1) return;
    const bool mono = in.numChannels < 2 || out.numChannels < 2;
    const float mix = std::clamp(getMix(), 0.0f, 1.0f);
    const float fs = static_cast<float>(context().sampleRate);
    const float centre = 0.025f * fs;
    const float swing = 0.007f * fs;
    for (int32_t i = 0; i < count; ++i) {
        const float rate = rateSmoother_.step();
        const float depth = depthSmoother_.step();
        // setRate runs only while the rate is gliding; at a settled rate this comparison is the
        // whole cost.
        if (rate != appliedRate_) {
            appliedRate_ = rate;
            for (Lfo& lfo : lfos_) lfo.setRate(rate);
        }
        // Both inputs are read before an output is written, since in and out may be the same
        // buffers. For mono the right lines are fed the left input too.
        const float l = in.channels[0][i];
        const float r = mono ? l : in.channels[1][i];
        float wet[2] = {0.0f, 0.0f};
        for (int voice = 0; voice < 2; ++voice) {
            for (int side = 0; side < 2; ++side) {
                // Right voice 1 is 1 * 2 + 1 = 3, which starts at three quarters of a cycle. Left
                // takes offsets 0 and 0.25, right 0.5 and 0.75, so the two sides sweep
                // differently.
                const int v = side * 2 + voice;
                const float e = lfos_[v].value();
                lfos_[v].advance();
                // At 48 kHz the centre is 1200 samples and the swing 336, so an LFO value of 1 at
                // depth 0.4 sets 1200 + 134.4 = 1334.4 samples.
                lines_[v].jumpToDelay(centre + swing * e * depth);
                // jumpToDelay leaves nothing to glide, so the read lands on the set delay.
                wet[side] += lines_[v].readLinear();
                lines_[v].write(side == 0 ? l : r);
            }
        }
        // Halving averages the two voices, so the wet signal keeps about the input's level. A mix
        // of 0 yields the input exactly.
        const float left = l + mix * (wet[0] * 0.5f - l);
        out.channels[0][i] = left;
        if (mono) {
            for (int32_t c = 1; c < out.numChannels; ++c) out.channels[c][i] = left;
        } else {
            out.channels[1][i] = r + mix * (wet[1] * 0.5f - r);
        }
    }
}

}  // namespace qarn::zfx::dsp
