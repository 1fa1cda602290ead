/*
 * Multiplies each sample by a gain that a pair of LFOs moves between 1 and 1 minus the depth, then
 * blends the result with the input. setParameter clamps values into atomics, which getParameter
 * and prepare read, and sets smoother targets for rate and depth. process steps both smoothers
 * once per sample and hands the LFOs a new rate only when it has changed.
 */
#include "dsp/zfx/modules/TremoloModule.h"

#include <algorithm>
#include <cmath>

namespace qarn::zfx::dsp {

// Gives the LFOs and smoothers a valid state before any outside call to prepare.
TremoloModule::TremoloModule() { prepare(context()); }

const std::vector<ParamDescriptor>& TremoloModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "rate_hz", "Rate", "Hz", 0.1f, 20, 5, {}, {}},
        {2, "depth", "Depth", "", 0, 1, 0.5f, {}, {}},
        {3, "waveform", "Waveform", "", 0, 2, 0, {false, true, false}, {}},
        {4, "mix", "Mix", "", 0, 1, 1, {}, {}},
    };
    return descriptors;
}

void TremoloModule::prepare(const ProcessContext& context) {
    storeContext(context);
    const auto rate = static_cast<float>(context.sampleRate);
    // The settings are read back from the atomics, so they survive a new prepare; only the phases
    // and running glides start over.
    const auto waveform = static_cast<int32_t>(waveform_.load(std::memory_order_relaxed));
    const float lfoRate = rate_.load(std::memory_order_relaxed);
    float offset = 0.0f;
    for (Lfo* lfo : {&left_, &right_}) {
        lfo->sampleRate = rate;
        lfo->setRate(lfoRate);
        lfo->waveform = waveform;
        lfo->phase = 0.0f;
        lfo->phaseOffset = offset;
        // Set after the first pass, so the left LFO keeps offset 0 and the right one gets 0.25.
        offset = 0.25f;
    }
    // Matches the rate just given to both LFOs, so process has nothing to apply until the smoother
    // moves.
    appliedRate_ = lfoRate;
    rateSmoother_.setup(rate, 0.05f);
    rateSmoother_.reset(lfoRate);
    depthSmoother_.setup(rate, 0.05f);
    depthSmoother_.reset(depth_.load(std::memory_order_relaxed));
}

void TremoloModule::setParameter(unsigned int id, float value) {
    if (!std::isfinite(value)) return;
    switch (id) {
        case 1:
            rate_.store(std::clamp(value, 0.1f, 20.0f), std::memory_order_relaxed);
            rateSmoother_.target = rate_.load(std::memory_order_relaxed);
            break;
        case 2:
            depth_.store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed);
            depthSmoother_.target = depth_.load(std::memory_order_relaxed);
            break;
        case 3: {
            // Clamping before rounding keeps the index within 0 to 2; 1.4 selects 1 and 1.5
            // selects 2.
            const auto waveform = static_cast<int32_t>(std::lround(std::clamp(value, 0.0f, 2.0f)));
            waveform_.store(static_cast<float>(waveform), std::memory_order_relaxed);
            left_.waveform = right_.waveform = waveform;
            break;
        }
        case 4: setMix(std::clamp(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

float TremoloModule::getParameter(unsigned int id) const {
    switch (id) {
        case 1: return rate_.load(std::memory_order_relaxed);
        case 2: return depth_.load(std::memory_order_relaxed);
        case 3: return waveform_.load(std::memory_order_relaxed);
        case 4: return getMix();
        default: return 0.0f;
    }
}

void TremoloModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (in.numChannels < 1 || out.numChannels < 1 || count < 1) return;
    const bool mono = in.numChannels < 2 || out.numChannels < 2;
    const float mix = std::clamp(getMix(), 0.0f, 1.0f);
    for (int32_t i = 0; i < count; ++i) {
        const float rate = rateSmoother_.step();
        const float depth = depthSmoother_.step();
        if (rate != appliedRate_) {
            appliedRate_ = rate;
            left_.setRate(rate);
            right_.setRate(rate);
        }
        // The input is read before the output is written at the same index, so a channel may be
        // processed in place.
        const float h = in.channels[0][i];
        const float t = left_.value();
        left_.advance();
        // At depth 0.5 an LFO value of 1 gives gain 1, 0 gives 0.75 and -1 gives 0.5.
        const float gainLeft = 1.0f - depth * (1.0f - (0.5f * t + 0.5f));
        // Mix 0 returns the input exactly; mix 0.5 with gain 0.5 gives 0.75 of it.
        const float left = h + mix * (h * gainLeft - h);
        const float u = right_.value();
        // Advanced for mono too, so the right LFO stays in step with the left.
        right_.advance();
        out.channels[0][i] = left;
        if (mono) {
            for (int32_t c = 1; c < out.numChannels; ++c) out.channels[c][i] = left;
        } else {
            const float l = in.channels[1][i];
            const float gainRight = 1.0f - depth * (1.0f - (0.5f * u + 0.5f));
            out.channels[1][i] = l + mix * (l * gainRight - l);
        }
    }
}

}  // namespace qarn::zfx::dsp
