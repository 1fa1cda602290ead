#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/DelayLine.h"
#include "dsp/zfx/primitives/Oversampler.h"
#include "dsp/zfx/primitives/SlidingMinimum.h"

namespace qarn::zfx::dsp {

// "Limiter": a stereo-linked peak limiter with a look-ahead delay, by default 4× oversampled so
// inter-sample peaks are caught. The least gain any sample in the look-ahead needs holds until that
// sample has been played, then recovers at the release rate. Fully wet; reports its look-ahead and
// oversampler delay.
class LimiterModule final : public IEffectModule {
public:
    LimiterModule();
    ModuleType type() const override { return ModuleType::Limiter; }
    const char* typeName() const override { return "Limiter"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void sampleRateChanged(double sampleRate) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    int32_t outputLatencySamples() const override { return latency_.load(std::memory_order_relaxed); }
    // 20 ms of look-ahead and the 4× oversampler.
    int32_t maxOutputLatencySamples() const override;
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

    // Keeps every read on the lines' general interpolating path, for comparing the two.
    void disableFixedReadsForTesting() { fixedReads_ = false; }

private:
    enum Id : unsigned { kThreshold = 1, kCeiling, kRelease, kLookahead, kOversample };
    void recompute();
    void applyDelays();
    void prepareOversamplers();
    float limitSample(float l, float r, float& outRight, bool stereo);
    template <typename Limit> void oversampled(const float* inLeft, const float* inRight, float* outLeft,
                                               float* outRight, int32_t count, bool stereo, const Limit& limit);
    template <bool Stereo>
    void processFixed(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int32_t count);

    std::atomic<float> values_[kOversample + 1];
    std::atomic<int32_t> latency_{0};
    int32_t factor_ = 4;
    DelayLine lineLeft_, lineRight_;
    Oversampler overLeft_, overRight_;
    SlidingMinimum neededGain_;  // over the samples in the look-ahead line
    float gain_ = 1, limit_ = 1, releaseCoeff_ = 0;
    bool fixedReads_ = true;
};

}  // namespace qarn::zfx::dsp
