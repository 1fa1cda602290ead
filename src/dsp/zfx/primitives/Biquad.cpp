/*
 * Designs second-order filter coefficients and runs filters over single buffers, pairs of buffers
 * and stereo cascades. New targets start a glide that moves the coefficients sample by sample;
 * once it has ended, the block routines copy coefficients and states into locals and write the
 * states back afterwards. processCascade chooses the route: gliding stages go one after another
 * through processPair, settled ones in groups of four through runFourSkewed, and the remainder
 * through runSideBySide. The filter states live in the Biquad objects between calls, so every
 * route has to leave them there.
 */
#include "dsp/zfx/primitives/Biquad.h"

#include <algorithm>
#include <cmath>

#include "dsp/zfx/primitives/FloatLanes.h"

namespace qarn::zfx::dsp {
namespace {

// Left in lane 0, right in lane 1; the other lanes carry zeros.
using ZfxBiquadLanes = FloatLanes;

// Coefficients and states of one stage for both channels, gathered from two separate Biquad
// objects so that one vector operation serves left and right.
struct ZfxBiquadStage {
    ZfxBiquadLanes b0, b1, b2, a1, a2, s1, s2;
};

// N stages with their states held in registers across the block.
template <int N> void zfxRunBiquadStages(ZfxBiquadStage* stages, float* left, float* right, int count) {
    ZfxBiquadLanes s1[N], s2[N];
    for (int k = 0; k < N; ++k) {
        s1[k] = stages[k].s1;
        s2[k] = stages[k].s2;
    }
    for (int i = 0; i < count; ++i) {
        ZfxBiquadLanes x = {left[i], right[i], 0.0f, 0.0f};
        for (int k = 0; k < N; ++k) {
            const ZfxBiquadStage& c = stages[k];
            // The order of these updates matters: s1 needs the old s2, so s2 is replaced last. The
            // output then becomes the next stage's input for the same sample.
            const ZfxBiquadLanes y = c.b0 * x + s1[k];
            s1[k] = s2[k] + c.b1 * x - c.a1 * y;
            s2[k] = c.b2 * x - c.a2 * y;
            x = y;
        }
        left[i] = x[0];
        right[i] = x[1];
    }
    // Only the packed copy is updated here; runSideBySide carries the states on to the Biquad
    // objects.
    for (int k = 0; k < N; ++k) {
        stages[k].s1 = s1[k];
        stages[k].s2 = s2[k];
    }
}

}  // namespace

BiquadCoefficients designBiquad(BiquadType type, float freq, float gainDb, float q, float sampleRate) {
    // Written as negated comparisons so that a NaN also ends here. At 44100 Hz, a frequency of
    // 22050 already yields the identity.
    if (!(freq > 0.0f) || !(freq < sampleRate / 2.0f)) return {};
    // This is the square root of the linear gain: 12 dB gives about 1.995, and the peak and shelf
    // forms reach its square, about 3.98.
    const float A = std::pow(10.0f, gainDb * 0.025f);
    const float w0 = 6.2831855f * freq / sampleRate;
    const float cs = std::cos(w0);
    const float sn = std::sin(w0);
    const float alpha = q > 0.0f ? sn / (2.0f * q) : sn * 0.5f;
    const float rootA2Alpha = 2.0f * std::sqrt(A) * alpha;

    float b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (type) {
        case BiquadType::Peak:
            // At 0 dB A is 1, so numerator and denominator agree and the filter passes the signal
            // unchanged.
            b0 = 1 + alpha * A;
            b1 = -2 * cs;
            b2 = 1 - alpha * A;
            a0 = 1 + alpha / A;
            a1 = -2 * cs;
            a2 = 1 - alpha / A;
            break;
        case BiquadType::LowShelf:
            // At zero frequency the coefficient sums give a gain of A squared, and at half the
            // sample rate a gain of 1. The high shelf swaps those two ends.
            b0 = A * ((A + 1) - (A - 1) * cs + rootA2Alpha);
            b1 = 2 * A * ((A - 1) - (A + 1) * cs);
            b2 = A * ((A + 1) - (A - 1) * cs - rootA2Alpha);
            a0 = (A + 1) + (A - 1) * cs + rootA2Alpha;
            a1 = -2 * ((A - 1) + (A + 1) * cs);
            a2 = (A + 1) + (A - 1) * cs - rootA2Alpha;
            break;
        case BiquadType::HighShelf:
            b0 = A * ((A + 1) + (A - 1) * cs + rootA2Alpha);
            b1 = -2 * A * ((A - 1) + (A + 1) * cs);
            b2 = A * ((A + 1) + (A - 1) * cs - rootA2Alpha);
            a0 = (A + 1) - (A - 1) * cs + rootA2Alpha;
            a1 = 2 * ((A - 1) - (A + 1) * cs);
            a2 = (A + 1) - (A - 1) * cs - rootA2Alpha;
            break;
        case BiquadType::HighPass:
            // b0 + b1 + b2 is zero, so a constant input is removed, while the gain at half the
            // sample rate is 1. From this case on gainDb has no effect.
            b0 = (1 + cs) / 2;
            b1 = -(1 + cs);
            b2 = (1 + cs) / 2;
            a0 = 1 + alpha;
            a1 = -2 * cs;
            a2 = 1 - alpha;
            break;
        case BiquadType::LowPass:
            b0 = (1 - cs) / 2;
            b1 = 1 - cs;
            b2 = (1 - cs) / 2;
            a0 = 1 + alpha;
            a1 = -2 * cs;
            a2 = 1 - alpha;
            break;
        case BiquadType::Notch:
            b0 = 1;
            b1 = -2 * cs;
            b2 = 1;
            a0 = 1 + alpha;
            a1 = -2 * cs;
            a2 = 1 - alpha;
            break;
        case BiquadType::AllPass:
            // The numerator is the denominator in reverse order, so every frequency keeps its
            // level and only the phase changes.
            b0 = 1 - alpha;
            b1 = -2 * cs;
            b2 = 1 + alpha;
            a0 = 1 + alpha;
            a1 = -2 * cs;
            a2 = 1 - alpha;
            break;
        default: return {};
    }
    // The filter loops have no a0 term, so it is divided out of the other five here.
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

void Biquad::setTargets(const BiquadCoefficients& targets) {
    target_ = targets;
    // Set even when the targets equal the current values; the next glide step then finds them
    // equal and clears it. The filter states stay as they are.
    gliding_ = true;
}

void Biquad::snapToTargets() {
    // Only the coefficients jump. The states keep the signal's history, so clearing them is a
    // separate call.
    current_ = target_;
    gliding_ = false;
}

void Biquad::glide() {
    // Kept to detect a step that float rounding has swallowed.
    const BiquadCoefficients before = current_;
    if (smooth_) {
        // The distance shrinks to 0.995 of itself per sample, so about half of it is left after
        // 138 samples.
        current_.b0 += 0.005f * (target_.b0 - current_.b0);
        current_.b1 += 0.005f * (target_.b1 - current_.b1);
        current_.b2 += 0.005f * (target_.b2 - current_.b2);
        current_.a1 += 0.005f * (target_.a1 - current_.a1);
        current_.a2 += 0.005f * (target_.a2 - current_.a2);
    } else {
        // Without smoothing the targets apply at once, and the test below ends the glide on the
        // same sample.
        current_ = target_;
    }
    // A step too small to change any coefficient would leave them short of the targets for good,
    // a response error of up to half a decibel for low filters: land on the targets instead.
    if (current_ == before || current_ == target_) {
        // Near 1 a step below roughly 6e-8 is lost to rounding, which would strand a coefficient
        // up to about 1.2e-5 away from its target.
        current_ = target_;
        gliding_ = false;
    }
}

void Biquad::processBlock(float* samples, int count) {
    int i = 0;
    // Glides sample by sample and leaves i at the first settled sample. If the glide outlasts the
    // block, the second loop does nothing.
    for (; i < count && gliding_; ++i) {
        glide();
        samples[i] = filter(samples[i]);
    }
    const float b0 = current_.b0, b1 = current_.b1, b2 = current_.b2, a1 = current_.a1, a2 = current_.a2;
    // Read only after the gliding loop, because filter updates the members.
    float s1 = s1_, s2 = s2_;
    for (; i < count; ++i) {
        const float x = samples[i];
        const float y = b0 * x + s1;
        s1 = s2 + b1 * x - a1 * y;
        s2 = b2 * x - a2 * y;
        samples[i] = y;
    }
    s1_ = s1;
    s2_ = s2;
}

void Biquad::processPair(Biquad& first, float* firstSamples, Biquad& second, float* secondSamples, int count) {
    // The interleaved loop uses fixed coefficients, so one gliding filter sends both through
    // processBlock. The two filters must be different objects, since each one's states are held in
    // locals and stored at the end.
    if (first.gliding_ || second.gliding_ || count < 1) {
        first.processBlock(firstSamples, count);
        second.processBlock(secondSamples, count);
        return;
    }
    const BiquadCoefficients p = first.current_, q = second.current_;
    float p1 = first.s1_, p2 = first.s2_, q1 = second.s1_, q2 = second.s2_;
    for (int i = 0; i < count; ++i) {
        const float x = firstSamples[i];
        const float u = secondSamples[i];
        const float y = p.b0 * x + p1;
        const float v = q.b0 * u + q1;
        p1 = p2 + p.b1 * x - p.a1 * y;
        q1 = q2 + q.b1 * u - q.a1 * v;
        p2 = p.b2 * x - p.a2 * y;
        q2 = q.b2 * u - q.a2 * v;
        firstSamples[i] = y;
        secondSamples[i] = v;
    }
    first.s1_ = p1;
    first.s2_ = p2;
    second.s1_ = q1;
    second.s2_ = q2;
}

void Biquad::processCascade(Biquad* const* lefts, Biquad* const* rights, int stages, float* left, float* right,
                            int count) {
    if (count < 1 || stages < 1) return;
    // A cascade longer than kMaxCascade is treated like a gliding one, because the packed array
    // has no room for it and the stage-by-stage route takes any number.
    bool anyGliding = stages > kMaxCascade;
    for (int k = 0; k < stages && !anyGliding; ++k) anyGliding = lefts[k]->gliding_ || rights[k]->gliding_;
    if (anyGliding) {
        for (int k = 0; k < stages; ++k) processPair(*lefts[k], left, *rights[k], right, count);
        return;
    }
    int k = 0;
    // The skewed route starts with samples 0 to 2 and needs a fourth for its first vector step.
    // Ten stages make two skewed groups and leave two for runSideBySide.
    if (count >= 4) {
        for (; k + 4 <= stages; k += 4) runFourSkewed(lefts + k, rights + k, left, right, count);
    }
    if (k < stages) runSideBySide(lefts + k, rights + k, stages - k, left, right, count);
}

void Biquad::runSideBySide(Biquad* const* lefts, Biquad* const* rights, int stages, float* left, float* right,
                           int count) {
    ZfxBiquadStage packed[kMaxCascade];
    for (int k = 0; k < stages; ++k) {
        const BiquadCoefficients& l = lefts[k]->current_;
        const BiquadCoefficients& r = rights[k]->current_;
        ZfxBiquadStage& stage = packed[k];
        stage.b0 = ZfxBiquadLanes{l.b0, r.b0, 0, 0};
        stage.b1 = ZfxBiquadLanes{l.b1, r.b1, 0, 0};
        stage.b2 = ZfxBiquadLanes{l.b2, r.b2, 0, 0};
        stage.a1 = ZfxBiquadLanes{l.a1, r.a1, 0, 0};
        stage.a2 = ZfxBiquadLanes{l.a2, r.a2, 0, 0};
        stage.s1 = ZfxBiquadLanes{lefts[k]->s1_, rights[k]->s1_, 0, 0};
        stage.s2 = ZfxBiquadLanes{lefts[k]->s2_, rights[k]->s2_, 0, 0};
    }
    // Groups of up to four stages keep their states in registers.
    for (int k = 0; k < stages; k += 4) {
        // The stage count is a template argument, hence the switch. Six stages run as a group of
        // four and then one of two, the second reading what the first wrote. More than three
        // stages arrive here only for blocks under four samples.
        switch (std::min(4, stages - k)) {
            case 1: zfxRunBiquadStages<1>(packed + k, left, right, count); break;
            case 2: zfxRunBiquadStages<2>(packed + k, left, right, count); break;
            case 3: zfxRunBiquadStages<3>(packed + k, left, right, count); break;
            default: zfxRunBiquadStages<4>(packed + k, left, right, count); break;
        }
    }
    // Only states go back: the stages are settled, so their coefficients have not changed.
    for (int k = 0; k < stages; ++k) {
        lefts[k]->s1_ = packed[k].s1[0];
        lefts[k]->s2_ = packed[k].s2[0];
        rights[k]->s1_ = packed[k].s1[1];
        rights[k]->s2_ = packed[k].s2[1];
    }
}

// Requires settled filters, eight distinct objects and at least four samples.
void Biquad::runFourSkewed(Biquad* const* lefts, Biquad* const* rights, float* left, float* right, int count) {
    // Stage k runs k samples behind stage 0: vector a holds stages 0 and 1 (left, right, left,
    // right), vector b stages 2 and 3, and each step feeds every stage the previous step's output of
    // the stage before it. Both vectors' recursions are independent within a step, so they overlap.
    // The first and last three samples of the staircase run stage by stage.
    const auto stage = [&](int k, int from, int n) {
        processPair(*lefts[k], left + from, *rights[k], right + from, n);
    };
    // Afterwards sample 0 has passed stages 0 to 2, sample 1 stages 0 and 1, and sample 2 stage 0
    // alone. Each call reads what the one before it wrote, so the order is fixed.
    stage(0, 0, 3);
    stage(1, 0, 2);
    stage(2, 0, 1);

    // Builds one vector in the order left k, right k, left m, right m.
    const auto lanes = [&](int k, int m, float (*field)(const Biquad&)) {
        return ZfxBiquadLanes{field(*lefts[k]), field(*rights[k]), field(*lefts[m]), field(*rights[m])};
    };
    const ZfxBiquadLanes b0a = lanes(0, 1, [](const Biquad& f) { return f.current_.b0; });
    const ZfxBiquadLanes b1a = lanes(0, 1, [](const Biquad& f) { return f.current_.b1; });
    const ZfxBiquadLanes b2a = lanes(0, 1, [](const Biquad& f) { return f.current_.b2; });
    const ZfxBiquadLanes a1a = lanes(0, 1, [](const Biquad& f) { return f.current_.a1; });
    const ZfxBiquadLanes a2a = lanes(0, 1, [](const Biquad& f) { return f.current_.a2; });
    const ZfxBiquadLanes b0b = lanes(2, 3, [](const Biquad& f) { return f.current_.b0; });
    const ZfxBiquadLanes b1b = lanes(2, 3, [](const Biquad& f) { return f.current_.b1; });
    const ZfxBiquadLanes b2b = lanes(2, 3, [](const Biquad& f) { return f.current_.b2; });
    const ZfxBiquadLanes a1b = lanes(2, 3, [](const Biquad& f) { return f.current_.a1; });
    const ZfxBiquadLanes a2b = lanes(2, 3, [](const Biquad& f) { return f.current_.a2; });
    // The states must be loaded after the opening staircase, which has already advanced stages 0
    // to 2.
    ZfxBiquadLanes s1a = lanes(0, 1, [](const Biquad& f) { return f.s1_; });
    ZfxBiquadLanes s2a = lanes(0, 1, [](const Biquad& f) { return f.s2_; });
    ZfxBiquadLanes s1b = lanes(2, 3, [](const Biquad& f) { return f.s1_; });
    ZfxBiquadLanes s2b = lanes(2, 3, [](const Biquad& f) { return f.s2_; });

    // Outputs of the step before sample 3: stage 0 at 2, stage 1 at 1, stage 2 at 0.
    ZfxBiquadLanes ya = {left[2], right[2], left[1], right[1]};
    // Stage 3 has no output yet. Its two zeros are never read, because the first step replaces yb
    // after using only lanes 0 and 1.
    ZfxBiquadLanes yb = {left[0], right[0], 0.0f, 0.0f};
    for (int n = 3; n < count; ++n) {
        const ZfxBiquadLanes xa = {left[n], right[n], ya[0], ya[1]};
        // Must be built before ya is overwritten. At n = 3, stage 0 takes sample 3, stage 1 sample
        // 2, stage 2 sample 1 and stage 3 sample 0.
        const ZfxBiquadLanes xb = {ya[2], ya[3], yb[0], yb[1]};
        ya = b0a * xa + s1a;
        yb = b0b * xb + s1b;
        s1a = s2a + b1a * xa - a1a * ya;
        s1b = s2b + b1b * xb - a1b * yb;
        s2a = b2a * xa - a2a * ya;
        s2b = b2b * xb - a2b * yb;
        // Stage 3's output is the finished sample, three places behind the one read, so the write
        // never overtakes unread input.
        left[n - 3] = yb[2];
        right[n - 3] = yb[3];
    }
    // The staircase's open end: stage 0 at count-1, stage 1 at count-2, stage 2 at count-3.
    left[count - 1] = ya[0];
    right[count - 1] = ya[1];
    left[count - 2] = ya[2];
    right[count - 2] = ya[3];
    left[count - 3] = yb[0];
    right[count - 3] = yb[1];
    const auto storeStates = [&](int k, int m, const ZfxBiquadLanes& s1, const ZfxBiquadLanes& s2) {
        lefts[k]->s1_ = s1[0];
        rights[k]->s1_ = s1[1];
        lefts[m]->s1_ = s1[2];
        rights[m]->s1_ = s1[3];
        lefts[k]->s2_ = s2[0];
        rights[k]->s2_ = s2[1];
        lefts[m]->s2_ = s2[2];
        rights[m]->s2_ = s2[3];
    };
    // The states have to be back in the objects before the closing calls, which work on the
    // members through processPair.
    storeStates(0, 1, s1a, s2a);
    storeStates(2, 3, s1b, s2b);

    // Finishes the last three samples in ascending stage order. With four samples, stage 1 takes
    // sample 3, stage 2 samples 2 and 3, and stage 3 samples 1 to 3.
    stage(1, count - 1, 1);
    stage(2, count - 2, 2);
    stage(3, count - 3, 3);
}

}  // namespace qarn::zfx::dsp
