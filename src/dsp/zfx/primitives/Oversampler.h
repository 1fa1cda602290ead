#pragma once
#include <cstdint>

#include "dsp/zfx/primitives/HalfBandFilter.h"

namespace qarn::zfx::dsp {

// 2× and 4× up- and down-sampling through cascaded 11-tap half-band filters; the round trip delays
// by a whole number of base samples (5 at 2×, 7 at 4×), the reported latency.
class Oversampler {
public:
    enum class Factor : int32_t { x1 = 1, x2 = 2, x4 = 4 };

    // Designs the filters of the factor and clears every history.
    void prepare(float sampleRate, Factor factor);
    Factor factor() const { return factor_; }
    int32_t factorValue() const { return static_cast<int32_t>(factor_); }
    float sampleRate() const { return sampleRate_; }

    // One sample in, factor samples out.
    void upSample(float x, float* out);
    // Factor samples in, one sample out.
    float downSample(const float* in);
    // The same, bit for bit, for `count` samples at once: upSampleBlock writes count × factor
    // samples, downSampleBlock reads them.
    void upSampleBlock(const float* in, int32_t count, float* out);
    void downSampleBlock(const float* in, int32_t count, float* out);
    int32_t latencyInBaseSamples() const;
    // The latency at factor 4, the largest any factor has.
    static constexpr int32_t kMaxLatency = 7;

private:
    static void upTwice(HalfBandFilter& filter, float x, float* out);
    // upTwice over a run: out holds 2 × count samples.
    static void upTwiceBlock(HalfBandFilter& filter, const float* in, int32_t count, float* out);
    // At most this many base samples per run of the block forms.
    static constexpr int32_t kRun = 64;

    Factor factor_ = Factor::x1;
    float sampleRate_ = 44100.0f;
    HalfBandFilter up2_, down2_;  // factor 2
    // Factor 4: up at 2× then at 4×; down at 4× then at 2×.
    HalfBandFilter upAt2x_, upAt4x_, downAt4x_, downAt2x_;
};

}  // namespace qarn::zfx::dsp
