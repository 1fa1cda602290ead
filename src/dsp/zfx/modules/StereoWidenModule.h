#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"

namespace qarn::zfx::dsp {

// "StereoWiden": scales the side signal of the first two channels by a width of 0 (mono) ... 2
// (id 1 "width"), smoothed over 20 ms.
class StereoWidenModule final : public IEffectModule {
public:
    ModuleType type() const override { return ModuleType::StereoWiden; }
    const char* typeName() const override { return "StereoWiden"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void sampleRateChanged(double sampleRate) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

private:
    OnePoleSmoother width_{44100.0f, 0.0f, 1.0f, 1.0f};
    std::atomic<float> storedWidth_{1.0f};
};

}  // namespace qarn::zfx::dsp
