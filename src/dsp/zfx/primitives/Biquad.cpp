#include "dsp/zfx/primitives/Biquad.h"

#include <algorithm>
#include <cmath>

namespace qarn::zfx::dsp {
namespace {

// Left in lane 0, right in lane 1; the other lanes carry zeros.
typedef float ZfxBiquadLanes __attribute__((vector_size(16)));

struct ZfxBiquadStage {
    ZfxBiquadLanes b0, b1, b2, a1, a2, s1, s2;
};

// N stages with their states held in registers across the block.
template <int N>
void zfxRunBiquadStages(ZfxBiquadStage* stages, float* left, float* right, int count) {
    ZfxBiquadLanes s1[N], s2[N];
    for (int k = 0; k < N; ++k) {
        s1[k] = stages[k].s1;
        s2[k] = stages[k].s2;
    }
    for (int i = 0; i < count; ++i) {
        ZfxBiquadLanes x = {left[i], right[i], 0.0f, 0.0f};
        for (int k = 0; k < N; ++k) {
            const ZfxBiquadStage& c = stages[k];
            const ZfxBiquadLanes y = c.b0 * x + s1[k];
            s1[k] = s2[k] + c.b1 * x - c.a1 * y;
            s2[k] = c.b2 * x - c.a2 * y;
            x = y;
        }
        left[i] = x[0];
        right[i] = x[1];
    }
    for (int k = 0; k < N; ++k) {
        stages[k].s1 = s1[k];
        stages[k].s2 = s2[k];
    }
}

}  // namespace

BiquadCoefficients designBiquad(BiquadType type, float freq, float gainDb, float q, float sampleRate) {
    if (!(freq > 0.0f) || !(freq < sampleRate / 2.0f)) return {};
    const float A = std::pow(10.0f, gainDb * 0.025f);
    const float w0 = 6.2831855f * freq / sampleRate;
    const float cs = std::cos(w0);
    const float sn = std::sin(w0);
    const float alpha = q > 0.0f ? sn / (2.0f * q) : sn * 0.5f;
    const float rootA2Alpha = 2.0f * std::sqrt(A) * alpha;

    float b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (type) {
        case BiquadType::Peak:
            b0 = 1 + alpha * A;
            b1 = -2 * cs;
            b2 = 1 - alpha * A;
            a0 = 1 + alpha / A;
            a1 = -2 * cs;
            a2 = 1 - alpha / A;
            break;
        case BiquadType::LowShelf:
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
            b0 = 1 - alpha;
            b1 = -2 * cs;
            b2 = 1 + alpha;
            a0 = 1 + alpha;
            a1 = -2 * cs;
            a2 = 1 - alpha;
            break;
        default: return {};
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

void Biquad::setTargets(const BiquadCoefficients& targets) {
    target_ = targets;
    gliding_ = true;
}

void Biquad::snapToTargets() {
    current_ = target_;
    gliding_ = false;
}

void Biquad::glide() {
    const BiquadCoefficients before = current_;
    if (smooth_) {
        current_.b0 += 0.005f * (target_.b0 - current_.b0);
        current_.b1 += 0.005f * (target_.b1 - current_.b1);
        current_.b2 += 0.005f * (target_.b2 - current_.b2);
        current_.a1 += 0.005f * (target_.a1 - current_.a1);
        current_.a2 += 0.005f * (target_.a2 - current_.a2);
    } else {
        current_ = target_;
    }
    // A step too small to change any coefficient would leave them short of the targets for good,
    // a response error of up to half a decibel for low filters: land on the targets instead.
    if (current_ == before || current_ == target_) {
        current_ = target_;
        gliding_ = false;
    }
}

void Biquad::processBlock(float* samples, int count) {
    int i = 0;
    for (; i < count && gliding_; ++i) {
        glide();
        samples[i] = filter(samples[i]);
    }
    const float b0 = current_.b0, b1 = current_.b1, b2 = current_.b2, a1 = current_.a1, a2 = current_.a2;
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
    bool anyGliding = stages > kMaxCascade;
    for (int k = 0; k < stages && !anyGliding; ++k) anyGliding = lefts[k]->gliding_ || rights[k]->gliding_;
    if (anyGliding) {
        for (int k = 0; k < stages; ++k) processPair(*lefts[k], left, *rights[k], right, count);
        return;
    }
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
        switch (std::min(4, stages - k)) {
            case 1: zfxRunBiquadStages<1>(packed + k, left, right, count); break;
            case 2: zfxRunBiquadStages<2>(packed + k, left, right, count); break;
            case 3: zfxRunBiquadStages<3>(packed + k, left, right, count); break;
            default: zfxRunBiquadStages<4>(packed + k, left, right, count); break;
        }
    }
    for (int k = 0; k < stages; ++k) {
        lefts[k]->s1_ = packed[k].s1[0];
        lefts[k]->s2_ = packed[k].s2[0];
        rights[k]->s1_ = packed[k].s1[1];
        rights[k]->s2_ = packed[k].s2[1];
    }
}

}  // namespace qarn::zfx::dsp
