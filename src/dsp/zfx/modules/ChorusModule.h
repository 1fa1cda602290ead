#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/DelayLine.h"
#include "dsp/zfx/primitives/Lfo.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"

namespace qarn::zfx::dsp {

// "Chorus": two voices per side, each a 25 ms delay swept ±7 ms by its own sine LFO, the four LFOs
// a quarter cycle apart.
class ChorusModule final : public IEffectModule {
public:
    ChorusModule();
    ModuleType type() const override { return ModuleType::Chorus; }
    const char* typeName() const override { return "Chorus"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

private:
    std::atomic<float> rate_{1.5f}, depth_{0.4f};
    DelayLine lines_[4];  // left voice 0, left voice 1, right voice 0, right voice 1
    Lfo lfos_[4];
    OnePoleSmoother rateSmoother_, depthSmoother_;
    float appliedRate_ = -1.0f;
};

}  // namespace qarn::zfx::dsp
