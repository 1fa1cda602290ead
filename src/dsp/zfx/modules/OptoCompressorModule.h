#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"

namespace qarn::zfx::dsp {

// "OptoCompressor": a fixed 3:1 soft-knee curve with a fixed fast attack and a release that speeds
// up with the reduction; drive moves the signal against the fixed threshold.
class OptoCompressorModule final : public IEffectModule {
public:
    ModuleType type() const override { return ModuleType::OptoCompressor; }
    const char* typeName() const override { return "OptoCompressor"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

    float lastReductionDb() const { return reductionDb_; }

private:
    std::atomic<float> drive_{0.0f}, release_{500.0f}, makeup_{0.0f};
    float envelope_ = 0, reductionDb_ = 0, attackCoeff_ = 0, releaseCoeff_ = 0;
};

}  // namespace qarn::zfx::dsp
