#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/Biquad.h"
#include "dsp/zfx/primitives/DcBlocker.h"
#include "dsp/zfx/primitives/DelayLine.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"

namespace qarn::zfx::dsp {

// "Reverb": the mono sum passes a pre-delay, eight panned early reflections and four all-pass
// diffusers into an eight-line feedback delay network (Householder mixing, slowly modulated line
// lengths, damping and a 70 Hz high-pass in the loop). Wet and dry are separate, smoothed levels.
class ReverbFDNModule final : public IEffectModule {
public:
    static constexpr int kLines = 8;
    static constexpr int kDiffusers = 4;

    ReverbFDNModule();
    ModuleType type() const override { return ModuleType::Reverb; }
    const char* typeName() const override { return "Reverb"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;
    // The mix is the wet level; the dry level becomes its complement.
    void setMix(float mix) override;
    float getMix() const override;

    float diffusionGain() const { return diffusion_; }
    float feedbackGain(int line) const { return feedbackGain_[line]; }
    float lfoPhase(int line) const { return lfoPhase_[line]; }
    float tankLength(int line) const { return currentLength_[line]; }
    // Wet and dry levels at rest and the pre-delay on its target: the input side runs in runs.
    bool settled() const;
    // Every sample through the per-sample path, as a reference for the settled one.
    void disableSettledPathForTesting() { settledPath_ = false; }
    std::size_t tankLineSize() const { return std::size_t(tankMask_) + 1; }

private:
    enum Id : unsigned { kRoomSize = 1, kDecay, kPredelay, kDampHigh, kWidth, kWet, kDry, kMix };
    void updateDelays();
    void updateFeedbackGains();
    void updateDamping();
    float predelaySamples() const;
    static constexpr int32_t kRun = 256;
    // The most samples the settled input side can take in one run.
    int32_t runReach() const;
    // The early reflections left and right for the early line's write position `writeIndex`.
    void readEarly(uint32_t writeIndex, float& left, float& right) const;
    // One sample of the tank fed `p`, and the output sides with the early reflections.
    void tankStep(float p, float earlyLeft, float earlyRight, float width, float& left, float& right);

    std::atomic<float> values_[kDry + 1];  // ids 1 ... 7; the mix reads as the wet level

    DelayLine predelay_, early_;
    DelayLine diffusers_[kDiffusers];
    // The eight tank lines side by side, sample j of line k at j × kLines + k, so that the lines'
    // arithmetic runs as lanes and one sample of all eight is written at once.
    std::vector<float> tank_;
    uint32_t tankMask_ = 0;
    uint32_t tankWrite_ = 0;
    float currentLength_[kLines] = {}, targetLength_[kLines] = {};
    float lfoPhase_[kLines] = {}, lfoIncrement_[kLines] = {}, depth_[kLines] = {};
    float feedbackGain_[kLines] = {};
    float lastRead_[kLines] = {};
    // One glide for all lines' damping and one for their high-pass; the filter states per line.
    Biquad damping_, highPass_;
    float dampS1_[kLines] = {}, dampS2_[kLines] = {}, highS1_[kLines] = {}, highS2_[kLines] = {};
    // Each early tap's read, fixed between room changes: the whole samples back from the write
    // position to the interpolation's second point, and the weights of its four points (with the
    // tap's gain and pan) left and right.
    uint32_t earlyBack_[kLines] = {};
    float earlyWeightLeft_[kLines][4] = {}, earlyWeightRight_[kLines][4] = {};
    float diffusion_ = 0.55f;
    DcBlocker blockLeft_, blockRight_;
    OnePoleSmoother wet_, dry_, decay_;
    float currentDecay_ = 2.0f;
    bool settledPath_ = true;
};

}  // namespace qarn::zfx::dsp
