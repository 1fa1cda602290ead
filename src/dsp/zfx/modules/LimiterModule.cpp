#include "dsp/zfx/modules/LimiterModule.h"

#include <algorithm>
#include <cmath>

#include "dsp/zfx/primitives/Decibels.h"

namespace qarn::zfx::dsp {

LimiterModule::LimiterModule() {
    for (const ParamDescriptor& p : params()) values_[p.id].store(p.defaultValue, std::memory_order_relaxed);
    // Prepared for the default context, so the latency is known before the chain prepares it.
    prepare(context());
}

const std::vector<ParamDescriptor>& LimiterModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "threshold", "Threshold", "dB", -24, 0, -1, {}, {}},
        {2, "ceiling", "Ceiling", "dB", -12, 0, -1, {}, {}},
        {3, "release", "Release", "ms", 10, 1000, 100, {}, {}},
        {4, "lookahead", "Lookahead", "ms", 0, 20, 5, {}, {}},
        {5, "oversample", "Oversample", "", 0, 2, 2, {false, true, false}, {}},
    };
    return descriptors;
}

void LimiterModule::recompute() {
    limit_ = std::min(dbToGain(values_[kCeiling].load(std::memory_order_relaxed)),
                      dbToGain(values_[kThreshold].load(std::memory_order_relaxed)));
    const float rate = static_cast<float>(context().sampleRate) * static_cast<float>(factor_);
    releaseCoeff_ = std::exp(-1.0f /
                             (rate * std::max(values_[kRelease].load(std::memory_order_relaxed) * 0.001f, 0.001f)));
}

// The look-ahead is a whole number of base-rate samples, so the delay the lines make is exactly
// the latency reported. Reads measure from the slot after the newest sample, hence the extra one.
void LimiterModule::applyDelays() {
    const double lookaheadSamples = std::round(
        static_cast<double>(values_[kLookahead].load(std::memory_order_relaxed)) * 0.001 * context().sampleRate);
    const double lineSamples = lookaheadSamples * factor_;
    lineLeft_.jumpToDelay(static_cast<float>(lineSamples) + 1.0f);
    lineRight_.jumpToDelay(static_cast<float>(lineSamples) + 1.0f);
    // The samples in the line and the one arriving.
    neededGain_.setWindow(static_cast<uint32_t>(lineSamples) + 1u);
    latency_.store(static_cast<int32_t>(lookaheadSamples) + overLeft_.latencyInBaseSamples(),
                   std::memory_order_relaxed);
}

int32_t LimiterModule::maxOutputLatencySamples() const {
    return static_cast<int32_t>(std::round(0.02 * context().sampleRate)) + Oversampler::kMaxLatency;
}

void LimiterModule::prepareOversamplers() {
    const auto rate = static_cast<float>(context().sampleRate);
    overLeft_.prepare(rate, static_cast<Oversampler::Factor>(factor_));
    overRight_.prepare(rate, static_cast<Oversampler::Factor>(factor_));
}

void LimiterModule::prepare(const ProcessContext& context) {
    storeContext(context);
    const auto rate = static_cast<float>(context.sampleRate);
    // 20 ms at 4×, and room for the one sample the read position adds.
    lineLeft_.prepare(rate, rate * 0.02f * 4.0f + 1.0f);
    lineRight_.prepare(rate, rate * 0.02f * 4.0f + 1.0f);
    neededGain_.prepare(static_cast<uint32_t>(std::round(0.02 * context.sampleRate)) * 4u + 1u);
    gain_ = 1.0f;
    prepareOversamplers();
    applyDelays();
    recompute();
}

void LimiterModule::sampleRateChanged(double sampleRate) {
    ProcessContext next = context();
    next.sampleRate = sampleRate;
    prepare(next);
}

void LimiterModule::setParameter(unsigned int id, float value) {
    if (!std::isfinite(value)) return;
    switch (id) {
        case kThreshold:
            values_[id].store(std::clamp(value, -24.0f, 0.0f), std::memory_order_relaxed);
            recompute();
            break;
        case kCeiling:
            values_[id].store(std::clamp(value, -12.0f, 0.0f), std::memory_order_relaxed);
            recompute();
            break;
        case kRelease:
            values_[id].store(std::clamp(value, 10.0f, 1000.0f), std::memory_order_relaxed);
            recompute();
            break;
        case kLookahead:
            values_[id].store(std::clamp(value, 0.0f, 20.0f), std::memory_order_relaxed);
            applyDelays();
            break;
        case kOversample: {
            value = std::trunc(std::clamp(value, 0.0f, 2.0f));
            values_[id].store(value, std::memory_order_relaxed);
            const int32_t factor = value >= 2.0f ? 4 : value >= 1.0f ? 2 : 1;
            if (factor == factor_) break;
            factor_ = factor;
            prepareOversamplers();
            applyDelays();
            recompute();
            break;
        }
        default: break;
    }
}

float LimiterModule::getParameter(unsigned int id) const {
    return id >= kThreshold && id <= kOversample ? values_[id].load(std::memory_order_relaxed) : 0.0f;
}

float LimiterModule::limitSample(float l, float r, float& outRight, bool stereo) {
    const float peak = std::max(std::fabs(l), std::fabs(r));
    // The gain this sample needs (a NaN none, an infinity all of it). The sample played now is the
    // oldest of the window, so the least need over the window covers it; above that least need
    // the gain only recovers at the release rate.
    const float held = neededGain_.push(peak > limit_ ? limit_ / peak : 1.0f);
    gain_ = held < gain_ ? held : held + releaseCoeff_ * (gain_ - held);
    lineLeft_.write(l);
    const float left = lineLeft_.readLinear() * gain_;
    if (stereo) {
        lineRight_.write(r);
        outRight = lineRight_.readLinear() * gain_;
    }
    return left;
}

namespace {

// The look-ahead lines only ever jump to whole-sample delays, so their reads sit a fixed distance
// behind the write. The linear form stays, with its fraction of zero, so a non-finite neighbour
// spreads exactly as through DelayLine::readLinear.
float readFixed(const DelayLine& line, uint32_t back) {
    const uint32_t i0 = (line.writeIndex() - back) & line.mask();
    const float x0 = line.data()[i0];
    const float x1 = line.data()[(i0 + 1) & line.mask()];
    return x0 + 0.0f * (x1 - x0);
}

bool readsFixed(const DelayLine& line) {
    const float delay = line.currentDelay();
    // Below 2^24 every position and the delay are exact in single precision.
    return line.settled() && delay == std::floor(delay) && line.size() <= (std::size_t{1} << 24);
}

}  // namespace

// The oversampled path a run of samples at a time: both channels up, `limit` over the sub-samples in
// order (a mono input's copy standing in for the right channel), both down. Each stage keeps its
// own state, so this equals taking one sample through all of them at a time.
template <typename Limit> void LimiterModule::oversampled(const float* inLeft, const float* inRight, float* outLeft,
                                                          float* outRight, int32_t count, bool stereo,
                                                          const Limit& limit) {
    constexpr int32_t kRun = 64;
    float upLeft[4 * kRun], upRight[4 * kRun];
    const int32_t factor = factor_;
    for (int32_t done = 0; done < count; done += kRun) {
        const int32_t n = std::min(kRun, count - done);
        overLeft_.upSampleBlock(inLeft + done, n, upLeft);
        if (stereo) overRight_.upSampleBlock(inRight + done, n, upRight);
        else std::copy_n(upLeft, n * factor, upRight);
        limit(upLeft, upRight, n * factor);
        overLeft_.downSampleBlock(upLeft, n, outLeft + done);
        if (stereo) overRight_.downSampleBlock(upRight, n, outRight + done);
    }
}

// limitSample over a block with the reads at their fixed distance and the state held in locals.
template <bool Stereo> void LimiterModule::processFixed(const float* inLeft, const float* inRight, float* outLeft,
                                                        float* outRight, int32_t count) {
    const auto back = static_cast<uint32_t>(std::max(lineLeft_.currentDelay(), 1.0f));
    const float limit = limit_, release = releaseCoeff_;
    float gain = gain_;
    const auto limitOne = [&](float l, float r, float& right) {
        const float peak = std::max(std::fabs(l), std::fabs(r));
        const float held = neededGain_.push(peak > limit ? limit / peak : 1.0f);
        gain = held < gain ? held : held + release * (gain - held);
        lineLeft_.write(l);
        if constexpr (Stereo) {
            lineRight_.write(r);
            right = readFixed(lineRight_, back) * gain;
        }
        return readFixed(lineLeft_, back) * gain;
    };
    const int32_t factor = factor_;
    if (factor == 1) {
        for (int32_t i = 0; i < count; ++i) {
            float right = 0.0f;
            outLeft[i] = limitOne(inLeft[i], inRight[i], right);
            if constexpr (Stereo) outRight[i] = right;
        }
    } else {
        oversampled(inLeft, inRight, outLeft, outRight, count, Stereo, [&](float* upLeft, float* upRight, int32_t n) {
            for (int32_t k = 0; k < n; ++k) upLeft[k] = limitOne(upLeft[k], upRight[k], upRight[k]);
        });
    }
    gain_ = gain;
}

void LimiterModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t channels = std::min(in.numChannels, out.numChannels);
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (channels < 1 || count < 1) return;
    const bool stereo = in.numChannels >= 2 && out.numChannels >= 2;
    const float* inLeft = in.channels[0];
    const float* inRight = stereo ? in.channels[1] : in.channels[0];
    float* outLeft = out.channels[0];
    float* outRight = stereo ? out.channels[1] : nullptr;
    if (fixedReads_ && readsFixed(lineLeft_) && readsFixed(lineRight_) &&
        lineLeft_.currentDelay() == lineRight_.currentDelay()) {
        if (stereo) {
            processFixed<true>(inLeft, inRight, outLeft, outRight, count);
        } else {
            processFixed<false>(inLeft, inRight, outLeft, outRight, count);
        }
        return;
    }
    const int32_t factor = factor_;
    if (factor == 1) {
        for (int32_t i = 0; i < count; ++i) {
            float right = 0.0f;
            outLeft[i] = limitSample(inLeft[i], inRight[i], right, stereo);
            if (stereo) outRight[i] = right;
        }
        return;
    }
    oversampled(inLeft, inRight, outLeft, outRight, count, stereo, [&](float* upLeft, float* upRight, int32_t n) {
        for (int32_t k = 0; k < n; ++k) upLeft[k] = limitSample(upLeft[k], upRight[k], upRight[k], stereo);
    });
}

}  // namespace qarn::zfx::dsp
