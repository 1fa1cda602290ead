/*
 * Runs stereo input through two delay lines, mixes the echoes with the dry signal and feeds a
 * low-passed, scaled copy of the echoes back into the lines. Parameter changes are clamped, stored
 * and turned at once into delay lengths, filter coefficients or smoother targets, so the audio
 * path only follows those. process works sample by sample while something glides, then hands the
 * rest of the block to processSettled, which does the same arithmetic in runs. Both use the same
 * lines, filters and smoothers, so a change to the signal path must be made in both. prepare must
 * come before process, since it sizes the lines.
 */
#include "dsp/zfx/modules/DelayModule.h"

#include <algorithm>
#include <cmath>

#include "dsp/zfx/primitives/Finite.h"
#include "dsp/zfx/primitives/FloatLanes.h"

namespace qarn::zfx::dsp {

// The value array has slots 0 to 10, so time_ms (id 11) has none and must be skipped; it stands
// for the two separate times. Mix is kept by the base class, so what slot 10 receives here is not
// read.
DelayModule::DelayModule() {
    for (const ParamDescriptor& p : params()) {
        if (p.id < kTimeMs) values_[p.id].store(p.defaultValue, std::memory_order_relaxed);
    }
    IEffectModule::setMix(0.3f);
}

// One table serves all instances, built on the first call. Its ids match the Id enum and its
// ranges are repeated as clamps in setParameter, so a new range has to go into both places.
const std::vector<ParamDescriptor>& DelayModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "time_l", "Time L", "ms", 1, 2000, 300, {}, {}},
        {2, "time_r", "Time R", "ms", 1, 2000, 300, {}, {}},
        {3, "sync_l", "Sync L", "", 0, 7, 1, {false, true, false}, {}},
        {4, "sync_r", "Sync R", "", 0, 7, 1, {false, true, false}, {}},
        {5, "bpm", "BPM", "", 40, 300, 120, {}, {}},
        {6, "sync_mode", "Sync Mode", "", 0, 1, 0, {false, true, false}, {}},
        {7, "feedback", "Feedback", "", 0, 0.99f, 0.3f, {}, {}},
        {8, "tone", "Tone", "Hz", 200, 12000, 3000, {false, true, false}, {}},
        {9, "pingpong", "Ping-Pong", "", 0, 1, 0, {false, true, false}, {}},
        {10, "mix", "Mix", "", 0, 1, 0.3f, {}, {}},
        {11, "time_ms", "Time", "ms", 1, 2000, 300, {}, {}},
    };
    return descriptors;
}

// With sync on, the time is the length of a beat times the note value: 120 BPM at index 1 gives 60
// / 120 * 0.5 * 1000 = 250 ms. The longest synced time, one beat at 40 BPM, is 1500 ms and so fits
// the two-second lines.
float DelayModule::timeMs(bool right) const {
    if (values_[kSyncMode].load(std::memory_order_relaxed) > 0.5f) {
        const auto index = static_cast<int>(values_[right ? kSyncR : kSyncL].load(std::memory_order_relaxed));
        return 60.0f / values_[kBpm].load(std::memory_order_relaxed) * kNoteValues[std::clamp(index, 0, 7)] * 1000.0f;
    }
    return values_[right ? kTimeR : kTimeL].load(std::memory_order_relaxed);
}

// Has to follow every change to a time, sync index, tempo or sync mode. At 48 kHz there are 48
// samples per ms, so 300 ms becomes a delay of 14400 samples.
void DelayModule::updateDelays() {
    // In double, so whole-sample times (300 ms at 48 kHz) land on whole samples.
    const double samplesPerMs = context().sampleRate * 0.001;
    lineLeft_.setDelay(static_cast<float>(timeMs(false) * samplesPerMs));
    lineRight_.setDelay(static_cast<float>(timeMs(true) * samplesPerMs));
}

// Designs a second-order low-pass with Q 0.7 (alpha is sin(w0) / 2Q). Its gain is 1 at DC and has
// no resonant peak, so with feedback held to 0.99 the loop gain stays below 1 and the echoes die
// away. A tone at or above half the sample rate, such as 12000 Hz at a rate of 22050, skips the
// design and leaves the default coefficients.
void DelayModule::updateTone() {
    const auto rate = static_cast<float>(context().sampleRate);
    const float tone = values_[kTone].load(std::memory_order_relaxed);
    BiquadCoefficients c;
    if (tone > 0.0f && tone < rate * 0.5f) {
        const float w0 = 6.2831855f * tone / rate;
        const float cs = std::cos(w0);
        const float alpha = std::sin(w0) / 1.4f;
        const float a0 = 1.0f + alpha;
        c.b0 = c.b2 = (1.0f - cs) / 2.0f / a0;
        c.b1 = (1.0f - cs) / a0;
        c.a1 = -2.0f * cs / a0;
        c.a2 = (1.0f - alpha) / a0;
    }
    toneLeft_.setTargets(c);
    toneRight_.setTargets(c);
}

// The context is stored first because updateTone and updateDelays take the sample rate from it.
// The smoothers are reset to the stored settings, so playback starts at the set feedback and mix
// instead of fading towards them.
void DelayModule::prepare(const ProcessContext& context) {
    storeContext(context);
    const auto rate = static_cast<float>(context.sampleRate);
    // Two seconds of samples, matching the 2000 ms upper limit of the time parameters; raising
    // that limit means enlarging this too.
    lineLeft_.prepare(rate, 2.0f * rate);
    lineRight_.prepare(rate, 2.0f * rate);
    for (Biquad* tone : {&toneLeft_, &toneRight_}) {
        tone->sampleRate = rate;
        tone->clearState();
        tone->snapToTargets();
    }
    feedback_.setup(rate, 0.01f);
    feedback_.reset(values_[kFeedback].load(std::memory_order_relaxed));
    mix_.setup(rate, 0.01f);
    mix_.reset(std::clamp(getMix(), 0.0f, 1.0f));
    updateTone();
    updateDelays();
    // The lines were just cleared: start at the set times rather than gliding down from 2 s.
    lineLeft_.jumpToDelay(lineLeft_.targetDelay());
    // Has to come after updateDelays, which sets the target read here.
    lineRight_.jumpToDelay(lineRight_.targetDelay());
}

// Writes the mix twice: the base class copy answers getMix and seeds the smoother in prepare,
// while the smoother's target is what process moves towards.
void DelayModule::setMix(float mix) {
    if (!std::isfinite(mix)) return;
    mix = std::clamp(mix, 0.0f, 1.0f);
    IEffectModule::setMix(mix);
    mix_.target = mix;
}

// The finite check comes first because std::clamp lets a NaN through, and a NaN time or feedback
// would then reach the lines.
void DelayModule::setParameter(unsigned int id, float value) {
    if (!std::isfinite(value)) return;
    switch (id) {
        case kTimeL:
        case kTimeR:
            values_[id].store(std::clamp(value, 1.0f, 2000.0f), std::memory_order_relaxed);
            updateDelays();
            break;
        case kSyncL:
        case kSyncR:
            // Truncated so the stored value is the index in use: 2.9 is kept and read back as 2,
            // note value 0.75.
            values_[id].store(std::trunc(std::clamp(value, 0.0f, 7.0f)), std::memory_order_relaxed);
            updateDelays();
            break;
        case kBpm:
            values_[id].store(std::clamp(value, 40.0f, 300.0f), std::memory_order_relaxed);
            updateDelays();
            break;
        case kSyncMode:
        case kPingPong:
            values_[id].store(value > 0.5f ? 1.0f : 0.0f, std::memory_order_relaxed);
            if (id == kSyncMode) updateDelays();
            break;
        case kFeedback:
            values_[id].store(std::clamp(value, 0.0f, 0.99f), std::memory_order_relaxed);
            feedback_.target = values_[id].load(std::memory_order_relaxed);
            break;
        case kTone:
            values_[id].store(std::clamp(value, 200.0f, 12000.0f), std::memory_order_relaxed);
            updateTone();
            break;
        case kMix: setMix(value); break;
        // Sets both sides at once and has no slot of its own; storing to values_[id] here would
        // write past the end of the array.
        case kTimeMs: {
            const float time = std::clamp(value, 1.0f, 2000.0f);
            values_[kTimeL].store(time, std::memory_order_relaxed);
            values_[kTimeR].store(time, std::memory_order_relaxed);
            updateDelays();
            break;
        }
        default: break;
    }
}

// time_ms reports the left time, so after a separate change to time_r it says nothing about the
// right side.
float DelayModule::getParameter(unsigned int id) const {
    if (id == kMix) return getMix();
    if (id == kTimeMs) return values_[kTimeL].load(std::memory_order_relaxed);
    return id >= kTimeL && id < kTimeMs ? values_[id].load(std::memory_order_relaxed) : 0.0f;
}

void DelayModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (in.numChannels < 1 || out.numChannels < 1 || count < 1) return;
    const float* inLeft = in.channels[0];
    const float* inRight = in.numChannels >= 2 ? in.channels[1] : in.channels[0];
    float* outLeft = out.channels[0];
    float* outRight = out.numChannels >= 2 ? out.channels[1] : nullptr;
    const bool pingPong = values_[kPingPong].load(std::memory_order_relaxed) > 0.5f;
    int32_t i = 0;
    // Sample by sample while anything glides; the settled rest of the block runs stage by stage.
    for (; i < count && !(settledPath_ && settled()); ++i) {
        const float fb = feedback_.step();
        const float m = mix_.step();
        const float l = inLeft[i];
        const float r = inRight[i];
        // Both echoes are read before either line is written, because with ping-pong each line's
        // new sample depends on the other's echo.
        const float echoLeft = lineLeft_.readLinear();
        const float echoRight = lineRight_.readLinear();
        const float toneLeft = toneLeft_.process(echoLeft);
        const float toneRight = toneRight_.process(echoRight);
        // The tone filter sits in the feedback path alone: the first echo is heard unfiltered, the
        // second has passed the filter once, and so on. A NaN or infinity is replaced by zero
        // here, as it would otherwise circulate through the feedback.
        lineLeft_.write(finiteOrZero(l + fb * (pingPong ? toneRight : toneLeft)));
        lineRight_.write(finiteOrZero(r + fb * (pingPong ? toneLeft : toneRight)));
        outLeft[i] = l + m * (echoLeft - l);
        if (outRight) outRight[i] = r + m * (echoRight - r);
    }
    // The pointers move on by the i samples already done; the lines and filters simply continue
    // from their present state.
    if (i < count)
        processSettled(inLeft + i, inRight + i, outLeft + i, outRight ? outRight + i : nullptr, count - i, pingPong);
}

// All of these must hold together, since processSettled treats the gains and delays as constants
// and does not step the smoothers.
bool DelayModule::settled() const {
    return feedback_.atRest() && mix_.atRest() && lineLeft_.settled() && lineRight_.settled() && !toneLeft_.gliding() &&
           !toneRight_.gliding();
}

void DelayModule::processSettled(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                 int32_t count, bool pingPong) {
    const FloatLanes fb = {feedback_.current, feedback_.current, feedback_.current, feedback_.current};
    const FloatLanes m = {mix_.current, mix_.current, mix_.current, mix_.current};
    // A run reads only echoes written before it, so each stage can take the whole run in turn.
    const int32_t reach = std::min({lineLeft_.blockReach(), lineRight_.blockReach(), kRun});
    alignas(16) float echoLeft[kRun], echoRight[kRun], toneLeft[kRun], toneRight[kRun];
    for (int32_t at = 0; at < count;) {
        const int32_t n = std::min(count - at, reach);
        lineLeft_.readLinearBlock(echoLeft, n);
        lineRight_.readLinearBlock(echoRight, n);
        // The filters overwrite their buffers, so they get copies: the output mix further down
        // needs the unfiltered echoes.
        std::copy_n(echoLeft, n, toneLeft);
        std::copy_n(echoRight, n, toneRight);
        Biquad::processPair(toneLeft_, toneLeft, toneRight_, toneRight, n);
        const float* backLeft = pingPong ? toneRight : toneLeft;
        const float* backRight = pingPong ? toneLeft : toneRight;
        const float* l = inLeft + at;
        const float* r = inRight + at;
        // The fed-back samples go to the tone buffers, which are read no more.
        float feedLeft[kRun], feedRight[kRun];
        // Each step reads both tone buffers, crosswise in ping-pong, so the sums go into separate
        // feed buffers. A run of 10 takes 8 samples in two groups of four and the last 2 in the
        // scalar loop, which carries on from the same k.
        int32_t k = 0;
        for (; k + 4 <= n; k += 4) {
            storeLanes(feedLeft + k, loadLanes(l + k) + fb * loadLanes(backLeft + k));
            storeLanes(feedRight + k, loadLanes(r + k) + fb * loadLanes(backRight + k));
        }
        for (; k < n; ++k) {
            feedLeft[k] = l[k] + fb[0] * backLeft[k];
            feedRight[k] = r[k] + fb[0] * backRight[k];
        }
        for (k = 0; k < n; ++k) {
            feedLeft[k] = finiteOrZero(feedLeft[k]);
            feedRight[k] = finiteOrZero(feedRight[k]);
        }
        lineLeft_.writeBlock(feedLeft, n);
        lineRight_.writeBlock(feedRight, n);
        float* oLeft = outLeft + at;
        float* oRight = outRight ? outRight + at : nullptr;
        for (k = 0; k + 4 <= n; k += 4) {
            // Both inputs are loaded before an output is stored. With mono input processed in
            // place, r points at the buffer that oLeft overwrites, and the right channel would
            // otherwise mix in finished left output.
            const FloatLanes x = loadLanes(l + k);
            const FloatLanes y = loadLanes(r + k);
            storeLanes(oLeft + k, x + m * (loadLanes(echoLeft + k) - x));
            if (oRight) storeLanes(oRight + k, y + m * (loadLanes(echoRight + k) - y));
        }
        for (; k < n; ++k) {
            const float x = l[k], y = r[k];
            oLeft[k] = x + m[0] * (echoLeft[k] - x);
            if (oRight) oRight[k] = y + m[0] * (echoRight[k] - y);
        }
        at += n;
    }
}

}  // namespace qarn::zfx::dsp
