#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"

namespace qarn::zfx::dsp {

// "Gain": a gain in dB (-60 ... 24, id 1 "gain_db"), smoothed as a linear factor over 20 ms and
// applied to every channel.
class GainModule final : public IEffectModule {
public:
    ModuleType type() const override { return ModuleType::Gain; }
    const char* typeName() const override { return "Gain"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

private:
    OnePoleSmoother gain_{44100.0f, 0.0f, 1.0f, 1.0f};
    std::atomic<float> targetGain_{1.0f};  // the smoother's target, as the control side reads it
};

}  // namespace qarn::zfx::dsp
