#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/DcBlocker.h"
#include "dsp/zfx/primitives/Lfo.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"
#include "dsp/zfx/primitives/SvfFilter.h"

namespace qarn::zfx::dsp {

// "Phaser": four all-pass stages per side swept between 200 Hz and 4 kHz on a log scale by a sine
// LFO read once per block (the right half a cycle behind), with DC-blocked feedback.
class PhaserModule final : public IEffectModule {
public:
    static constexpr int kStages = 4;

    PhaserModule();
    ModuleType type() const override { return ModuleType::Phaser; }
    const char* typeName() const override { return "Phaser"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

    // Natural logarithms of the sweep frequency in Hz, per side.
    float currentLogFrequency(int side) const { return currentLog_[side]; }
    float targetLogFrequency(int side) const { return targetLog_[side]; }

private:
    void tuneStages(int side);

    std::atomic<float> rate_{0.5f}, depth_{0.6f}, feedback_{0.4f};
    SvfFilter stages_[2][kStages];
    float currentLog_[2] = {}, targetLog_[2] = {};
    Lfo lfos_[2];
    DcBlocker blockers_[2];
    float feedbackState_[2] = {0.0f, 0.0f};
    OnePoleSmoother feedbackSmoother_;
    float appliedRate_ = -1.0f;
};

}  // namespace qarn::zfx::dsp
