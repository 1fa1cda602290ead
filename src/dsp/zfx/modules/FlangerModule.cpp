/*
 * Blends each side's input with a copy read from a delay line whose length an LFO sweeps, and
 * returns part of that copy to the line through a DC blocker. setParameter stores a value for
 * getParameter and prepare to read and gives the smoother its new target, which process approaches
 * sample by sample. prepare sets lines, LFOs and smoothers from the sample rate, so it has to run
 * again when the rate changes.
 */
#include "dsp/zfx/modules/FlangerModule.h"

#include <algorithm>
#include <cmath>

#include "dsp/zfx/primitives/Finite.h"

namespace qarn::zfx::dsp {

FlangerModule::FlangerModule() {
    // The base starts at a mix of 1; this matches the default of parameter 4.
    IEffectModule::setMix(0.5f);
    prepare(context());
}

const std::vector<ParamDescriptor>& FlangerModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "rate_hz", "Rate", "Hz", 0.05f, 5, 0.5f, {}, {}},
        {2, "depth", "Depth", "", 0, 1, 0.6f, {}, {}},
        {3, "feedback", "Feedback", "", 0, 0.9f, 0.5f, {}, {}},
        {4, "mix", "Mix", "", 0, 1, 0.5f, {}, {}},
    };
    return descriptors;
}

void FlangerModule::prepare(const ProcessContext& context) {
    storeContext(context);
    const auto rate = static_cast<float>(context.sampleRate);
    const float lfoRate = rate_.load(std::memory_order_relaxed);
    for (int side = 0; side < 2; ++side) {
        // Room for 13 ms against a sweep that reaches 9 ms: at 48 kHz, 624 samples for a delay
        // between 48 and 432.
        lines_[side].prepare(rate, 0.013f * rate);
        lines_[side].jumpToDelay(0.005f * rate);
        lfos_[side].sampleRate = rate;
        lfos_[side].setRate(lfoRate);
        lfos_[side].phase = 0.0f;
        lfos_[side].phaseOffset = side == 0 ? 0.0f : 0.5f;
        lfos_[side].waveform = Lfo::Sine;
        blockers_[side].prepare(rate);
        feedbackState_[side] = 0.0f;
    }
    // The LFOs already have this rate, so process leaves them alone until the smoothed rate moves.
    appliedRate_ = lfoRate;
    rateSmoother_.setup(rate, 0.05f);
    rateSmoother_.reset(lfoRate);
    depthSmoother_.setup(rate, 0.05f);
    depthSmoother_.reset(depth_.load(std::memory_order_relaxed));
    feedbackSmoother_.setup(rate, 0.03f);
    feedbackSmoother_.reset(feedback_.load(std::memory_order_relaxed));
}

void FlangerModule::setParameter(unsigned int id, float value) {
    // std::clamp hands a NaN back unchanged, so it has to be stopped here.
    if (!std::isfinite(value)) return;
    switch (id) {
        case 1:
            rate_.store(std::clamp(value, 0.05f, 5.0f), std::memory_order_relaxed);
            rateSmoother_.target = rate_.load(std::memory_order_relaxed);
            break;
        case 2:
            depth_.store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed);
            depthSmoother_.target = depth_.load(std::memory_order_relaxed);
            break;
        // Deliberately a little above the descriptor's 0.9.
        case 3:
            feedback_.store(std::clamp(value, 0.0f, 0.95f), std::memory_order_relaxed);
            feedbackSmoother_.target = feedback_.load(std::memory_order_relaxed);
            break;
        case 4: setMix(std::clamp(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

float FlangerModule::getParameter(unsigned int id) const {
    switch (id) {
        case 1: return rate_.load(std::memory_order_relaxed);
        case 2: return depth_.load(std::memory_order_relaxed);
        case 3: return feedback_.load(std::memory_order_relaxed);
        case 4: return getMix();
        default: return 0.0f;
    }
}

void FlangerModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (in.numChannels < 1 || out.numChannels < 1 || count < 1) return;
    const bool mono = in.numChannels < 2 || out.numChannels < 2;
    // setMix in the base stores its value unclamped.
    const float mix = std::clamp(getMix(), 0.0f, 1.0f);
    const float fs = static_cast<float>(context().sampleRate);
    const float centre = 0.005f * fs;
    const float swing = 0.004f * fs;
    for (int32_t i = 0; i < count; ++i) {
        const float rate = rateSmoother_.step();
        const float depth = depthSmoother_.step();
        const float fb = feedbackSmoother_.step();
        if (rate != appliedRate_) {
            appliedRate_ = rate;
            for (Lfo& lfo : lfos_) lfo.setRate(rate);
        }
        // Both inputs are copied before any output is written, since in and out may be the same
        // block.
        const float input[2] = {in.channels[0][i], mono ? in.channels[0][i] : in.channels[1][i]};
        float outputs[2] = {0.0f, 0.0f};
        for (int side = 0; side < 2; ++side) {
            const float e = lfos_[side].value();
            // Advancing before the mono exit keeps the LFOs half a cycle apart for a later stereo
            // block.
            lfos_[side].advance();
            if (side == 1 && mono) break;  // the right LFO still advances
            lines_[side].jumpToDelay(centre + swing * e * depth);
            // Read before this sample is written, so the delay counts back from the present sample
            // with no extra one.
            const float delayed = lines_[side].readLinear();
            // The feedback is the previous step's delayed sample; a non-finite sum must not enter
            // the line, where it would circulate.
            lines_[side].write(finiteOrZero(input[side] + feedbackState_[side] * fb));
            feedbackState_[side] = blockers_[side].process(delayed);
            // Mix 0 gives the input, 1 the delayed sample alone: input 0.8, delayed 0.2 and mix
            // 0.5 give 0.5.
            outputs[side] = input[side] + mix * (delayed - input[side]);
        }
        out.channels[0][i] = outputs[0];
        if (mono) {
            for (int32_t c = 1; c < out.numChannels; ++c) out.channels[c][i] = outputs[0];
        } else {
            out.channels[1][i] = outputs[1];
        }
    }
}

}  // namespace qarn::zfx::dsp
