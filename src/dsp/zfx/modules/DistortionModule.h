#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/DcBlocker.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"
#include "dsp/zfx/primitives/Oversampler.h"
#include "dsp/zfx/primitives/ShortDelay.h"

namespace qarn::zfx::dsp {

// "Distortion": a tanh waveshaper of three characters with a bias for even harmonics, a one-pole
// tone filter, an output level and optional 2× or 4× oversampling. Character changes crossfade.
// The dry branch is delayed by the oversampler's latency so a partial mix does not comb-filter.
class DistortionModule final : public IEffectModule {
public:
    DistortionModule();
    ModuleType type() const override { return ModuleType::Distortion; }
    const char* typeName() const override { return "Distortion"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    int32_t outputLatencySamples() const override { return latency_.load(std::memory_order_relaxed); }
    int32_t maxOutputLatencySamples() const override { return Oversampler::kMaxLatency; }
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

    float crossfadePosition() const { return crossfade_; }

private:
    enum Id : unsigned { kDrive = 1, kBias, kTone, kLevel, kCharacter, kOversample, kMix };
    void computeTone();
    void prepareOversamplers();
    float shape(float x, float drive);
    static float shapeWith(int32_t character, float x, float drive);

    std::atomic<float> values_[kMix];  // ids 1 ... 6
    std::atomic<int32_t> latency_{0};
    int32_t factor_ = 2;
    Oversampler overLeft_, overRight_;
    ShortDelay dryLeft_, dryRight_;
    DcBlocker inLeft_, inRight_, outLeft_, outRight_;
    float toneCoeff_ = 1, toneLeft_ = 0, toneRight_ = 0;
    OnePoleSmoother drive_, level_, bias_;
    int32_t character_ = 1, targetCharacter_ = 1;
    float crossfade_ = 1;
};

}  // namespace qarn::zfx::dsp
