#pragma once
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/Biquad.h"
#include "dsp/zfx/primitives/DelayLine.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"

namespace qarn::zfx::dsp {

// "Delay": a stereo echo with separate times, optional tempo sync, feedback through a low-pass tone
// filter and ping-pong cross-feedback. Time changes glide; feedback and mix are smoothed.
class DelayModule final : public IEffectModule {
public:
    DelayModule();
    ModuleType type() const override { return ModuleType::Delay; }
    const char* typeName() const override { return "Delay"; }
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    int32_t outputLatencySamples() const override { return 0; }
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;
    void setMix(float mix) override;

    // Beats per echo of sync index 0 ... 7.
    static constexpr float kNoteValues[8] = {1.0f, 0.5f, 0.75f, 0.25f, 0.375f, 0.125f, 0.6667f, 0.3333f};
    // The echo times in ms that the current settings give, left and right.
    float timeMs(bool right) const;
    // Nothing glides: smoothers at rest, delays on their targets, tone filters on their coefficients.
    bool settled() const;
    // Every sample through the gliding path, as a reference for the settled one.
    void disableSettledPathForTesting() { settledPath_ = false; }

private:
    enum Id : unsigned {
        kTimeL = 1,
        kTimeR,
        kSyncL,
        kSyncR,
        kBpm,
        kSyncMode,
        kFeedback,
        kTone,
        kPingPong,
        kMix,
        kTimeMs
    };
    void updateDelays();
    void updateTone();
    // The settled path: constant gains and delays, each stage over a run of samples at a time.
    void processSettled(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int32_t count,
                        bool pingPong);
    static constexpr int32_t kRun = 256;

    std::atomic<float> values_[kTimeMs];  // ids 1 ... 10; "time_ms" writes and reads the times
    DelayLine lineLeft_, lineRight_;
    Biquad toneLeft_, toneRight_;
    OnePoleSmoother feedback_{44100.0f, 0.0f, 0.3f, 0.3f};
    OnePoleSmoother mix_{44100.0f, 0.0f, 0.3f, 0.3f};
    bool settledPath_ = true;
};

}  // namespace qarn::zfx::dsp
