#pragma once
#include <array>
#include <atomic>

#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/Biquad.h"

namespace qarn::zfx::dsp {

// "EQ": sixteen parametric bands run in band order over the first two channels, each a biquad per
// channel with coefficient glide. Band n has the parameters 5n+1 ... 5n+5: "band{n}_freq",
// "band{n}_gain", "band{n}_q", "band{n}_type" (0 off, 1 peak, 2 low shelf, 3 high shelf, 4 high
// pass, 5 low pass, 6 notch) and "band{n}_enabled".
class EQModule final : public IEffectModule {
public:
    static constexpr int kBandCount = 16;
    static constexpr std::array<float, kBandCount> kDefaultFrequencies{31,  47,   71,   108,  164,  249,  377,   572,
                                                                       867, 1315, 1995, 3025, 4587, 6957, 10550, 16000};

    EQModule();

    ModuleType type() const override { return ModuleType::EQ; }
    const char* typeName() const override { return "EQ"; }
    // Built on the first call and kept by the module.
    const std::vector<ParamDescriptor>& params() const override;
    void prepare(const ProcessContext& context) override;
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) override;
    int32_t outputLatencySamples() const override { return 0; }
    void setParameter(unsigned int id, float value) override;
    float getParameter(unsigned int id) const override;

private:
    struct Band {
        std::atomic<float> freq{0.0f};
        std::atomic<float> gain{0.0f};
        std::atomic<float> q{0.7f};
        std::atomic<int32_t> type{0};
        std::atomic<bool> enabled{true};
        Biquad left;
        Biquad right;
    };

    void updateCoefficients(Band& band);

    std::array<Band, kBandCount> bands_;
    mutable std::vector<ParamDescriptor> params_;
    mutable bool paramsBuilt_ = false;
};

}  // namespace qarn::zfx::dsp
