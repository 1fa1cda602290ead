#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/DcBlocker.h"
#include "dsp/zfx/primitives/DelayLine.h"
#include "dsp/zfx/primitives/Lfo.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"

namespace qarn::zfx::dsp {

// "Flanger": a 5 ms delay swept ±4 ms by a sine LFO per side (the right half a cycle behind), with
// DC-blocked feedback.
class FlangerModule final : public IEffectModule {
public:
    FlangerModule();
    ModuleType type() const override { return ModuleType::Flanger; }
    const char* typeName() const override { return "Flanger"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

private:
    std::atomic<float> rate_{0.5f}, depth_{0.6f}, feedback_{0.5f};
    DelayLine lines_[2];
    Lfo lfos_[2];
    DcBlocker blockers_[2];
    float feedbackState_[2] = {0.0f, 0.0f};
    OnePoleSmoother rateSmoother_, depthSmoother_, feedbackSmoother_;
    float appliedRate_ = -1.0f;
};

}  // namespace qarn::zfx::dsp
