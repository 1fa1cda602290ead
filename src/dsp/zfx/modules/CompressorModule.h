#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/Oversampler.h"
#include "dsp/zfx/primitives/ShortDelay.h"

namespace qarn::zfx::dsp {

// "Compressor": feed-forward, stereo-linked, soft knee, peak-hold or mean-square detection, an
// optional side-chain and an optional 2× or 4× oversampled gain stage. The dry branch of the mix is
// delayed by the oversampler's latency so a partial mix does not comb-filter.
class CompressorModule final : public IEffectModule {
public:
    CompressorModule();
    ModuleType type() const override { return ModuleType::Compressor; }
    const char* typeName() const override { return "Compressor"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    int32_t outputLatencySamples() const override { return latency_.load(std::memory_order_relaxed); }
    // The 4× oversampler's.
    int32_t maxOutputLatencySamples() const override { return Oversampler::kMaxLatency; }
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

    // The gain reduction of the last sample, in dB (0 or below).
    float lastReductionDb() const { return reductionDb_; }

private:
    enum Id : unsigned {
        kThreshold = 1,
        kRatio,
        kAttack,
        kRelease,
        kKnee,
        kDetection,
        kOversample,
        kMakeup,
        kSidechain,
        kMix
    };
    void computeTimes();
    void prepareOversamplers();
    float gainFor(float l, float r);

    std::atomic<float> values_[kMix + 1];
    std::atomic<int32_t> latency_{0};
    int32_t factor_ = 1;
    Oversampler overLeft_, overRight_;
    ShortDelay dryLeft_, dryRight_;
    float attackCoeff_ = 0, releaseCoeff_ = 0, meanSquareCoeff_ = 0;
    float reductionDb_ = 0, meanSquare_ = 0, held_ = 0;
    int32_t holdCounter_ = 0, holdLength_ = 0;
};

}  // namespace qarn::zfx::dsp
