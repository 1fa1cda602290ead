#pragma once
#include <cmath>
#include <cstdint>

namespace qarn::zfx::dsp {

enum class BiquadType : int32_t { Peak = 0, LowShelf, HighShelf, HighPass, LowPass, Notch, AllPass };

// Normalised coefficients (a0 = 1).
struct BiquadCoefficients {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    bool operator==(const BiquadCoefficients&) const = default;
};

// The audio-equaliser cookbook forms. The identity for a frequency that is not a number, at or
// below 0 or at or above half the sample rate; q at or below 0 takes sin(w0)/2 as alpha.
BiquadCoefficients designBiquad(BiquadType type, float freq, float gainDb, float q, float sampleRate);

// Transposed direct form II. With `smooth` set, each sample moves the current coefficients 0.005 of
// the way to the targets, so new settings arrive without a click; the glide ends exactly on them.
class Biquad {
public:
    float sampleRate = 44100.0f;

    bool smooth() const { return smooth_; }
    void setSmooth(bool smooth) {
        smooth_ = smooth;
        gliding_ = true;
    }

    void setTargets(const BiquadCoefficients& targets);
    const BiquadCoefficients& targets() const { return target_; }
    const BiquadCoefficients& current() const { return current_; }
    // Current coefficients jump to the targets.
    void snapToTargets();
    void clearState() { s1_ = s2_ = 0.0f; }
    void clearStateIfNotFinite() {
        if (!std::isfinite(s1_) || !std::isfinite(s2_)) clearState();
    }

    float process(float x) {
        if (gliding_) glide();
        return filter(x);
    }
    // The glide process makes for one sample, returning the coefficients that sample is filtered
    // with: for filters whose states are kept elsewhere (several lanes sharing one glide).
    const BiquadCoefficients& advanceGlide() {
        if (gliding_) glide();
        return current_;
    }
    // Nothing for a count below 1.
    void processBlock(float* samples, int count);
    // Two independent filters over two buffers of the same length, interleaved so the two
    // recursions overlap in the processor; the same result as two processBlock calls.
    static void processPair(Biquad& first, float* firstSamples, Biquad& second, float* secondSamples, int count);
    // Filters in series over a stereo pair: left through lefts[0], lefts[1] ..., right through
    // rights[0] ... Up to kMaxCascade settled stages run sample by sample through every stage, left and
    // right side by side, so the stages' recursions overlap; the result is the same as running each stage
    // over the whole block in turn.
    static constexpr int kMaxCascade = 16;
    static void processCascade(Biquad* const* lefts, Biquad* const* rights, int stages, float* left, float* right,
                               int count);

    bool gliding() const { return gliding_; }

private:
    static void runSideBySide(Biquad* const* lefts, Biquad* const* rights, int stages, float* left, float* right,
                              int count);
    static void runFourSkewed(Biquad* const* lefts, Biquad* const* rights, float* left, float* right, int count);
    void glide();
    float filter(float x) {
        const float y = current_.b0 * x + s1_;
        s1_ = s2_ + current_.b1 * x - current_.a1 * y;
        s2_ = current_.b2 * x - current_.a2 * y;
        return y;
    }

    BiquadCoefficients current_;
    BiquadCoefficients target_;
    bool smooth_ = true;
    float s1_ = 0.0f;
    float s2_ = 0.0f;
    // False once the current coefficients are the targets, until the targets change.
    bool gliding_ = false;
};

}  // namespace qarn::zfx::dsp
