#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/Lfo.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"

namespace qarn::zfx::dsp {

// "Tremolo": amplitude modulation by a sine, triangle or saw LFO, the right side a quarter cycle
// behind the left.
class TremoloModule final : public IEffectModule {
public:
    TremoloModule();
    ModuleType type() const override { return ModuleType::Tremolo; }
    const char* typeName() const override { return "Tremolo"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

private:
    std::atomic<float> rate_{5.0f}, depth_{0.5f}, waveform_{0.0f};
    Lfo left_, right_;
    OnePoleSmoother rateSmoother_, depthSmoother_;
    float appliedRate_ = -1.0f;
};

}  // namespace qarn::zfx::dsp
