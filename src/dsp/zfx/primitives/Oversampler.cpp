/*
 * Changes the sample rate by 2 or 4 with half-band filters, one stage each way at 2 and two in
 * series at 4; at factor 1 samples are copied through. Going up, zeros are put between samples and
 * the filter smooths them; going down, the filter runs over every sub-sample but only some of its
 * outputs are kept. Each stage has its own filter, whose history carries over from call to call.
 * prepare has to run before factor 2 or 4 is used, since it fills the coefficients.
 */
#include "dsp/zfx/primitives/Oversampler.h"

#include <algorithm>

namespace qarn::zfx::dsp {

void Oversampler::prepare(float sampleRate, Factor factor) {
    sampleRate_ = sampleRate;
    // A value outside the enumerators, such as 3 from a cast, falls back to x1, so the buffer
    // sizes callers derive from factorValue() stay true.
    factor_ = factor == Factor::x2 || factor == Factor::x4 ? factor : Factor::x1;
    HalfBandFilter* all[] = {&up2_, &down2_, &upAt2x_, &upAt4x_, &downAt4x_, &downAt2x_};
    for (HalfBandFilter* filter : all) filter->clear();
    HalfBandFilter* const used2[] = {&up2_, &down2_};
    HalfBandFilter* const used4[] = {&upAt2x_, &upAt4x_, &downAt4x_, &downAt2x_};
    if (factor_ == Factor::x2) {
        for (HalfBandFilter* filter : used2) {
            filter->setTapCount(11);
            // Must follow setTapCount, as the design reads the tap count to place the centre and
            // window.
            filter->designHalfBand();
        }
    } else if (factor_ == Factor::x4) {
        for (HalfBandFilter* filter : used4) {
            filter->setTapCount(11);
            filter->designHalfBand();
        }
    }
}

void Oversampler::upTwice(HalfBandFilter& filter, float x, float* out) {
    filter.push(x);
    // The inserted zeros halve the average level while the coefficients sum to 1, so doubling
    // restores unity gain.
    out[0] = 2.0f * filter.evaluate();
    filter.push(0.0f);
    out[1] = 2.0f * filter.evaluate();
}

void Oversampler::upTwiceBlock(HalfBandFilter& filter, const float* in, int32_t count, float* out) {
    if (count < 1) return;  // and GCC sees the filter read only what was written
    // Sized for the second 4x stage: it gets up to 2 × 64 = 128 samples and stuffs them to 256.
    float stuffed[4 * kRun];
    for (int32_t i = 0; i < count; ++i) {
        stuffed[2 * i] = in[i];
        stuffed[2 * i + 1] = 0.0f;
    }
    filter.pushBlock(stuffed, 2 * count, 1, 0, out);
    for (int32_t i = 0; i < 2 * count; ++i) out[i] = 2.0f * out[i];
}

void Oversampler::upSampleBlock(const float* in, int32_t count, float* out) {
    const int32_t factor = factorValue();
    for (int32_t done = 0; done < count; done += kRun) {
        const int32_t n = std::min(kRun, count - done);
        // Base sample 64 at factor 4 starts at out[256].
        float* runOut = out + done * factor;
        switch (factor_) {
            case Factor::x2: upTwiceBlock(up2_, in + done, n, runOut); break;
            case Factor::x4: {
                float halfway[2 * kRun];
                upTwiceBlock(upAt2x_, in + done, n, halfway);
                upTwiceBlock(upAt4x_, halfway, 2 * n, runOut);
                break;
            }
            default: std::copy_n(in + done, n, runOut); break;
        }
    }
}

void Oversampler::downSampleBlock(const float* in, int32_t count, float* out) {
    const int32_t factor = factorValue();
    for (int32_t done = 0; done < count; done += kRun) {
        const int32_t n = std::min(kRun, count - done);
        const float* runIn = in + done * factor;
        switch (factor_) {
            // The outputs after the even sub-samples, as downSample takes them.
            case Factor::x2: down2_.pushBlock(runIn, 2 * n, 2, 0, out + done); break;
            case Factor::x4: {
                float halfway[2 * kRun];
                downAt4x_.pushBlock(runIn, 4 * n, 2, 0, halfway);
                // Phase 1 keeps the output after the second sample of each pair, matching
                // downSample, which evaluates only once both halfway samples are pushed.
                downAt2x_.pushBlock(halfway, 2 * n, 2, 1, out + done);
                break;
            }
            default: std::copy_n(runIn, n, out + done); break;
        }
    }
}

void Oversampler::upSample(float x, float* out) {
    switch (factor_) {
        case Factor::x2: upTwice(up2_, x, out); return;
        case Factor::x4: {
            float halfway[2];
            upTwice(upAt2x_, x, halfway);
            upTwice(upAt4x_, halfway[0], out);
            upTwice(upAt4x_, halfway[1], out + 2);
            return;
        }
        default: out[0] = x; return;
    }
}

float Oversampler::downSample(const float* in) {
    switch (factor_) {
        // Taken at the even sub-sample, so the up and down delays (each odd at the 2x rate) add up
        // to a whole number of base samples.
        case Factor::x2: {
            down2_.push(in[0]);
            const float y = down2_.evaluate();
            // Pushed after the evaluation: it does not affect this output, but the next one needs
            // it in the history.
            down2_.push(in[1]);
            return y;
        }
        case Factor::x4: {
            downAt4x_.push(in[0]);
            const float e = downAt4x_.evaluate();
            downAt4x_.push(in[1]);
            downAt4x_.push(in[2]);
            const float d = downAt4x_.evaluate();
            downAt4x_.push(in[3]);
            // Both halfway samples enter before the one evaluation. Evaluating between them would
            // shift the output by one 2x sample, and the round trip would no longer be whole base
            // samples.
            downAt2x_.push(e);
            downAt2x_.push(d);
            return downAt2x_.evaluate();
        }
        default: return in[0];
    }
}

// The true group delay of the chain: each stage delays by half its length at its own rate, and
// the 4x chain's 2x down stage is taken one 2x sample after the 2x up stage's grid.
int32_t Oversampler::latencyInBaseSamples() const {
    const auto half = [](const HalfBandFilter& filter) { return (filter.tapCount() - 1) / 2; };
    switch (factor_) {
        case Factor::x2: return (half(up2_) + half(down2_)) / 2;
        // Counted in 4x samples, so the 2x stages weigh double: with 11 taps, 10 + 5 + 5 + 10 - 2
        // = 28, and 28 / 4 = 7.
        case Factor::x4: return (2 * half(upAt2x_) + half(upAt4x_) + half(downAt4x_) + 2 * half(downAt2x_) - 2) / 4;
        default: return 0;
    }
}

}  // namespace qarn::zfx::dsp
