/*
 * Shapes the signal with a tanh curve and blends the result with a delayed dry copy. In process a
 * sample passes a DC blocker, gets the bias offset, is shaped (between up- and downsampling if the
 * factor is above 1), then passes a second DC blocker, the tone low-pass and the level gain.
 * setParameter moves smoother targets for drive, bias and level, while tone and oversampling take
 * effect at once. The left and right channels share one character crossfade, and the oversampling
 * factor ties together the oversamplers, the dry delays and the reported latency.
 */
#include "dsp/zfx/modules/DistortionModule.h"

#include <algorithm>
#include <cmath>

#include "dsp/zfx/primitives/Decibels.h"
#include "dsp/zfx/primitives/Finite.h"

namespace qarn::zfx::dsp {

// The defaults must be stored before prepare, which reads them to set the smoothers, the tone
// coefficient and the latency. This gives the module a usable state before a host supplies its own
// context.
DistortionModule::DistortionModule() {
    for (const ParamDescriptor& p : params()) {
        if (p.id < kMix) values_[p.id].store(p.defaultValue, std::memory_order_relaxed);
    }
    prepare(context());
}

const std::vector<ParamDescriptor>& DistortionModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "drive", "Drive", "", 0, 1, 0.5f, {}, {}},
        {2, "bias", "Bias", "", 0, 1, 0.5f, {}, {}},
        {3, "tone", "Tone", "", 0, 1, 0.6f, {}, {}},
        {4, "level", "Level", "dB", -24, 12, 0, {}, {}},
        {5, "character", "Character", "", 0, 2, 1, {false, true, false}, {}},
        {6, "oversample", "Oversample", "", 0, 2, 1, {false, true, false}, {}},
        {7, "mix", "Mix", "", 0, 1, 1, {}, {}},
    };
    return descriptors;
}

// The cutoff rises by four octaves over the tone range: 0 gives 500 Hz, the default 0.6 about 2640
// Hz and 1 gives 8000 Hz. The coefficient stays between 0 and 1, so the one-pole filter in process
// cannot overshoot; at 48 kHz, 8000 Hz gives about 0.51.
void DistortionModule::computeTone() {
    const float fc = 500.0f * std::pow(2.0f, 4.0f * values_[kTone].load(std::memory_order_relaxed));
    const float dt = 1.0f / static_cast<float>(context().sampleRate);
    const float rc = 1.0f / (6.2831855f * fc);
    toneCoeff_ = dt / (dt + rc);
}

// Call this whenever factor_ or the sample rate changes. The oversamplers go first because the
// latency is asked of them; the dry delays and the reported latency must then get that same
// number, or the two branches of the mix drift apart. One side's latency serves for both as they
// share a factor.
void DistortionModule::prepareOversamplers() {
    const auto rate = static_cast<float>(context().sampleRate);
    overLeft_.prepare(rate, static_cast<Oversampler::Factor>(factor_));
    overRight_.prepare(rate, static_cast<Oversampler::Factor>(factor_));
    const int32_t latency = overLeft_.latencyInBaseSamples();
    dryLeft_.clear();
    dryRight_.clear();
    dryLeft_.setDelay(latency);
    dryRight_.setDelay(latency);
    latency_.store(latency, std::memory_order_relaxed);
}

void DistortionModule::prepare(const ProcessContext& context) {
    storeContext(context);
    const auto rate = static_cast<float>(context.sampleRate);
    prepareOversamplers();
    for (DcBlocker* blocker : {&inLeft_, &inRight_, &outLeft_, &outRight_}) blocker->prepare(rate);
    computeTone();
    drive_.setup(rate, 0.01f);
    drive_.reset(values_[kDrive].load(std::memory_order_relaxed));
    level_.setup(rate, 0.01f);
    level_.reset(dbToGain(values_[kLevel].load(std::memory_order_relaxed)));
    bias_.setup(rate, 0.01f);
    bias_.reset(values_[kBias].load(std::memory_order_relaxed));
    // A character change still under way begins its fade again from the old character.
    crossfade_ = character_ == targetCharacter_ ? 1.0f : 0.0f;
}

void DistortionModule::setParameter(unsigned int id, float value) {
    if (!std::isfinite(value)) return;
    switch (id) {
        case kDrive:
            drive_.target = std::clamp(value, 0.0f, 1.0f);
            values_[id].store(drive_.target, std::memory_order_relaxed);
            break;
        case kBias:
            bias_.target = std::clamp(value, 0.0f, 1.0f);
            values_[id].store(bias_.target, std::memory_order_relaxed);
            break;
        case kTone:
            values_[id].store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed);
            computeTone();
            break;
        case kLevel: {
            const float level = std::clamp(value, -24.0f, 12.0f);
            values_[id].store(level, std::memory_order_relaxed);
            level_.target = dbToGain(level);
            break;
        }
        case kCharacter: {
            const auto character = static_cast<int32_t>(std::lround(std::clamp(value, 0.0f, 2.0f)));
            if (character != character_) {
                targetCharacter_ = character;
                crossfade_ = 0.0f;
            }
            values_[id].store(static_cast<float>(targetCharacter_), std::memory_order_relaxed);
            break;
        }
        // Settings 0, 1 and 2 mean factors 1, 2 and 4. The oversamplers are prepared again only
        // when the factor differs, since that clears the dry delays and would break the sound on a
        // repeated setting.
        case kOversample: {
            const auto setting = static_cast<int32_t>(std::lround(std::clamp(value, 0.0f, 2.0f)));
            values_[id].store(static_cast<float>(setting), std::memory_order_relaxed);
            const int32_t factor = setting == 2 ? 4 : setting == 1 ? 2 : 1;
            if (factor != factor_) {
                factor_ = factor;
                prepareOversamplers();
            }
            break;
        }
        case kMix: setMix(std::clamp(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

// The array ends at slot 6, so mix (id 7) is answered from the base class before the range test.
float DistortionModule::getParameter(unsigned int id) const {
    if (id == kMix) return getMix();
    return id >= kDrive && id < kMix ? values_[id].load(std::memory_order_relaxed) : 0.0f;
}

// Dividing by k, or by 3k for the last curve, keeps the slope at zero input at 1 for every
// character, so quiet signals keep their level across a change of character or drive. What differs
// is the ceiling: at drive 0.5, k is 6.5, 10.5 or 4.5 for characters 0, 1 and 2, and the output
// stops near 0.154, 0.090 and 0.074.
float DistortionModule::shapeWith(int32_t character, float x, float drive) {
    const float k = 1.0f + drive * (character == 1 ? 19.0f : character == 2 ? 7.0f : 11.0f);
    const float t = std::tanh(k * x);
    if (character == 0) return t / k;
    if (character == 1) return std::clamp(t, -0.95f, 0.95f) / k;
    return std::tanh(3.0f * t) / (3.0f * k);
}

// The fade advances per call, not per sample, and takes about 1000 calls. process calls this for
// two channels and for each oversampled value, so a fade lasts about 500 samples at factor 1, 250
// at 2 and 125 at 4.
float DistortionModule::shape(float x, float drive) {
    float s;
    if (character_ != targetCharacter_) {
        crossfade_ += 0.001f;
        if (crossfade_ >= 1.0f) {
            crossfade_ = 1.0f;
            character_ = targetCharacter_;
            s = shapeWith(character_, x, drive);
        } else {
            const float from = shapeWith(character_, x, drive);
            s = from + crossfade_ * (shapeWith(targetCharacter_, x, drive) - from);
        }
    } else {
        s = shapeWith(character_, x, drive);
    }
    // Wins back some of the level lost to the division by k: a factor of 1.56 at drive 0.5 and
    // 2.12 at drive 1.
    return s * (1.0f + 1.12f * drive);
}

void DistortionModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (in.numChannels < 1 || out.numChannels < 1 || count < 1) return;
    // One channel on either side is enough for mono. The right chain then still runs, on the left
    // input, but its result is dropped and the left output is copied to all output channels.
    const bool mono = in.numChannels < 2 || out.numChannels < 2;
    const float* inLeft = in.channels[0];
    const float* inRight = mono ? in.channels[0] : in.channels[1];
    const float mix = std::clamp(getMix(), 0.0f, 1.0f);
    const int32_t factor = factor_;
    // Sized for the largest factor, 4; at factor 2 the first two entries are used.
    float upLeft[4], upRight[4];
    for (int32_t i = 0; i < count; ++i) {
        const float d = drive_.step();
        const float g = level_.step();
        const float b = bias_.step();
        const float l = inLeft[i];
        const float r = inRight[i];
        // Bias 0.5 gives no offset, 0 gives -0.3 and 1 gives +0.3. The offset makes the symmetric
        // curve treat the two halves of the wave differently.
        const float offset = (b - 0.5f) * 2.0f * 0.3f;
        // The offset is added after the input DC blocker, which would otherwise remove it. Bad
        // samples become zero beforehand because the blocker, the oversampler and the tone filter
        // keep past values.
        const float xl = inLeft_.process(finiteOrZero(l)) + offset;
        const float xr = inRight_.process(finiteOrZero(r)) + offset;
        float yl, yr;
        if (factor == 1) {
            yl = shape(xl, d);
            yr = shape(xr, d);
        } else {
            overLeft_.upSample(xl, upLeft);
            overRight_.upSample(xr, upRight);
            for (int32_t k = 0; k < factor; ++k) {
                upLeft[k] = shape(upLeft[k], d);
                upRight[k] = shape(upRight[k], d);
            }
            yl = overLeft_.downSample(upLeft);
            yr = overRight_.downSample(upRight);
        }
        // The output DC blocker takes out the constant part that the bias leaves after shaping,
        // before it can reach the tone filter.
        toneLeft_ += toneCoeff_ * (outLeft_.process(yl) - toneLeft_);
        toneRight_ += toneCoeff_ * (outRight_.process(yr) - toneRight_);
        // The dry branch waits for the oversampler so both branches stay in time.
        const float dryLeft = dryLeft_.process(l);
        const float dryRight = dryRight_.process(r);
        // The wet share is mix times drive: with mix 1 and drive 0.5 half of the output is still
        // dry, and at drive 0 it is all dry. The level gain applies to the wet part alone.
        const float left = dryLeft + mix * d * (g * toneLeft_ - dryLeft);
        out.channels[0][i] = left;
        if (mono) {
            for (int32_t c = 1; c < out.numChannels; ++c) out.channels[c][i] = left;
        } else {
            out.channels[1][i] = dryRight + mix * d * (g * toneRight_ - dryRight);
        }
    }
}

}  // namespace qarn::zfx::dsp
