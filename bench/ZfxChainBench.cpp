// The effect-chain engine at 48 kHz in 512-frame stereo blocks, against hand-written floors: a
// straightforward transposed-direct-form biquad per channel, and five of them in series per channel
// as a plain five-band equaliser. Counters: ns per stereo frame ("ns/frame", shown in seconds),
// and for the chains the real-time factor on one core ("rtf", seconds of audio per second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsp/zfx/ZfxChain.h"
#include "dsp/zfx/core/AudioThreadGuard.h"
#include "dsp/zfx/primitives/Biquad.h"
#include "dsp/zfx/primitives/HalfBandFilter.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

struct BenchSignal {
    std::vector<float> sourceLeft, sourceRight, left, right;
    BenchSignal() : sourceLeft(kBlock), sourceRight(kBlock), left(kBlock), right(kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            sourceLeft[static_cast<std::size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i)) +
                                                      0.1f * std::sin(1.3f * static_cast<float>(i));
            sourceRight[static_cast<std::size_t>(i)] = 0.3f * std::sin(0.07f * static_cast<float>(i)) -
                                                       0.1f * std::sin(0.9f * static_cast<float>(i));
        }
    }
    // Every variant starts each block from the same input, so levels stay bounded.
    void refill() {
        std::memcpy(left.data(), sourceLeft.data(), kBlock * sizeof(float));
        std::memcpy(right.data(), sourceRight.data(), kBlock * sizeof(float));
    }
};

void setFrameCounters(benchmark::State& state, bool realTimeFactor) {
    const double frames = static_cast<double>(state.iterations()) * kBlock;
    state.counters["ns/frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (realTimeFactor) state.counters["rtf"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
}

// The floor: y = b0·x + s1; s1 = s2 + b1·x − a1·y; s2 = b2·x − a2·y, one channel after the other.
struct PlainBiquad {
    qarn::zfx::dsp::BiquadCoefficients c;
    float s1 = 0, s2 = 0;
    void run(float* x, int n) {
        for (int i = 0; i < n; ++i) {
            const float y = c.b0 * x[i] + s1;
            s1 = s2 + c.b1 * x[i] - c.a1 * y;
            s2 = c.b2 * x[i] - c.a2 * y;
            x[i] = y;
        }
    }
};

struct BandSetting {
    int type;  // the equaliser's band type: 1 peak, 2 low shelf, 3 high shelf
    float freq, gain, q;
};
const BandSetting kFiveBands[] = {
    {2, 100, 3, 0.7f}, {1, 400, -4, 1.2f}, {1, 1500, 2, 0.9f}, {1, 4000, -3, 2}, {3, 9000, 4, 0.7f}};

qarn::zfx::dsp::BiquadType filterOf(int type) {
    return type == 2   ? qarn::zfx::dsp::BiquadType::LowShelf
           : type == 3 ? qarn::zfx::dsp::BiquadType::HighShelf
                       : qarn::zfx::dsp::BiquadType::Peak;
}

void BM_PlainBiquad(benchmark::State& state) {
    BenchSignal signal;
    PlainBiquad left, right;
    left.c = right.c = qarn::zfx::dsp::designBiquad(qarn::zfx::dsp::BiquadType::Peak, 1000, 6, 1,
                                                    static_cast<float>(kRate));
    for (auto _ : state) {
        signal.refill();
        left.run(signal.left.data(), kBlock);
        right.run(signal.right.data(), kBlock);
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_PlainBiquad);

void BM_PlainFiveBandEQ(benchmark::State& state) {
    BenchSignal signal;
    PlainBiquad left[5], right[5];
    for (int b = 0; b < 5; ++b) {
        const BandSetting& s = kFiveBands[b];
        left[b].c = right[b].c = qarn::zfx::dsp::designBiquad(filterOf(s.type), s.freq, s.gain, s.q,
                                                              static_cast<float>(kRate));
    }
    for (auto _ : state) {
        signal.refill();
        for (int b = 0; b < 5; ++b) left[b].run(signal.left.data(), kBlock);
        for (int b = 0; b < 5; ++b) right[b].run(signal.right.data(), kBlock);
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_PlainFiveBandEQ);

// A chain built on this thread before it processes; the benchmark thread is reused by every case,
// so each case first makes it an ordinary thread again.
struct BenchChain {
    zfx_chain* chain;
    BenchChain() : chain(zfx_chain_create(kRate, kBlock, 2)) { qarn::zfx::core::AudioThreadGuard::resetForTesting(); }
    ~BenchChain() { zfx_chain_destroy(chain); }
    int add(const char* type) { return zfx_chain_add_module(chain, type); }
    void set(int slot, const std::string& key, float value) { zfx_chain_push_param(chain, slot, key.c_str(), value); }
    void eqBands(int slot, int count) {
        for (int b = 0; b < count; ++b) {
            const BandSetting& s = kFiveBands[b % 5];
            const std::string band = "band" + std::to_string(b);
            set(slot, band + "_type", static_cast<float>(s.type));
            set(slot, band + "_freq", s.freq * (1.0f + 0.1f * static_cast<float>(b / 5)));
            set(slot, band + "_gain", s.gain * (b % 2 ? 0.5f : 1.0f));
            set(slot, band + "_q", s.q);
        }
    }
    void run(benchmark::State& state, bool realTimeFactor) {
        BenchSignal signal;
        // Let smoothers and coefficient glides settle before timing the steady state.
        for (int i = 0; i < 200; ++i) {
            signal.refill();
            zfx_chain_process(chain, signal.left.data(), signal.right.data(), kBlock);
        }
        for (auto _ : state) {
            signal.refill();
            zfx_chain_process(chain, signal.left.data(), signal.right.data(), kBlock);
            benchmark::DoNotOptimize(signal.left.data());
            benchmark::ClobberMemory();
        }
        setFrameCounters(state, realTimeFactor);
        qarn::zfx::core::AudioThreadGuard::resetForTesting();
    }
};

void BM_ChainEmpty(benchmark::State& state) {
    BenchChain chain;
    chain.run(state, true);
}
BENCHMARK(BM_ChainEmpty);

// The reference for the gain: one multiply per sample, both channels.
void BM_ReferenceGain(benchmark::State& state) {
    BenchSignal signal;
    const float gain = std::pow(10.0f, -3.0f / 20.0f);
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) signal.left[static_cast<std::size_t>(i)] *= gain;
        for (int i = 0; i < kBlock; ++i) signal.right[static_cast<std::size_t>(i)] *= gain;
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferenceGain);

void BM_ModuleGain(benchmark::State& state) {
    BenchChain chain;
    chain.add("Gain");
    chain.set(0, "gain_db", -3);
    chain.run(state, false);
}
BENCHMARK(BM_ModuleGain);

// The reference for the widener: mid and side, the side scaled, back to left and right.
void BM_ReferenceStereoWiden(benchmark::State& state) {
    BenchSignal signal;
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const float mid = (signal.left[at] + signal.right[at]) * 0.5f;
            const float side = (signal.left[at] - signal.right[at]) * 0.5f;
            signal.left[at] = mid + 1.4f * side;
            signal.right[at] = mid - 1.4f * side;
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferenceStereoWiden);

void BM_ModuleStereoWiden(benchmark::State& state) {
    BenchChain chain;
    chain.add("StereoWiden");
    chain.set(0, "width", 1.4f);
    chain.run(state, false);
}
BENCHMARK(BM_ModuleStereoWiden);

void BM_ModuleEQ(benchmark::State& state) {
    BenchChain chain;
    chain.add("EQ");
    chain.eqBands(0, static_cast<int>(state.range(0)));
    chain.run(state, false);
}
BENCHMARK(BM_ModuleEQ)->Arg(0)->Arg(1)->Arg(5)->Arg(16);

// Gain, five-band EQ and widener in series: a typical insert chain of the built modules.
void BM_FullChain(benchmark::State& state) {
    BenchChain chain;
    chain.add("Gain");
    chain.add("EQ");
    chain.add("StereoWiden");
    chain.set(0, "gain_db", -3);
    chain.eqBands(1, 5);
    chain.set(2, "width", 1.4f);
    chain.run(state, true);
}
BENCHMARK(BM_FullChain);

// The same with one slot bypassed, so its fade mixes the dry signal back each sample.
void BM_FullChainOneBypassed(benchmark::State& state) {
    BenchChain chain;
    chain.add("Gain");
    chain.add("EQ");
    chain.add("StereoWiden");
    chain.set(0, "gain_db", -3);
    chain.eqBands(1, 5);
    chain.set(2, "width", 1.4f);
    zfx_chain_set_bypass(chain.chain, 2, 1);
    chain.run(state, true);
}
BENCHMARK(BM_FullChainOneBypassed);

// A straightforward stereo-linked peak compressor at -20 dB and 4:1 with a hard knee, dB conversion
// both ways and attack/release ballistics per frame.
struct PlainCompressor {
    const float attack, release;
    float reduction = 0;
    explicit PlainCompressor(float rate)
        : attack(std::exp(-1.0f / (0.01f * rate))), release(std::exp(-1.0f / (0.1f * rate))) {}
    float gain(float left, float right) {
        const float peak = std::max(std::fabs(left), std::fabs(right));
        const float db = 20.0f * std::log10(peak + 1e-12f);
        const float target = db > -20.0f ? -(db + 20.0f) * 0.75f : 0.0f;
        const float coeff = target < reduction ? attack : release;
        reduction = target + coeff * (reduction - target);
        return std::pow(10.0f, reduction * 0.05f);
    }
};

// The floor for the compressor: the plain one, its gain applied to both sides.
void BM_PlainCompressor(benchmark::State& state) {
    BenchSignal signal;
    PlainCompressor compressor(static_cast<float>(kRate));
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const float gain = compressor.gain(signal.left[at], signal.right[at]);
            signal.left[at] *= gain;
            signal.right[at] *= gain;
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_PlainCompressor);

// Arg: oversample setting 0, 1, 2 (factor 1, 2, 4); BM_ReferenceCompressor is its peer at each.
void BM_ModuleCompressor(benchmark::State& state) {
    BenchChain chain;
    chain.add("Compressor");
    chain.set(0, "threshold", -20);
    chain.set(0, "oversample", static_cast<float>(state.range(0)));
    chain.run(state, false);
}
BENCHMARK(BM_ModuleCompressor)->Arg(0)->Arg(1)->Arg(2);

// The reference for the opto compressor: a linked peak envelope with a 10 ms attack and a release
// that speeds up with the reduction, a soft knee in dB, and the gain back from dB, per frame.
void BM_ReferenceOptoCompressor(benchmark::State& state) {
    BenchSignal signal;
    const auto rate = static_cast<float>(kRate);
    const float attack = 1.0f - std::exp(-1.0f / (rate * 0.01f));
    float envelope = 0, reduction = 0;
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const float peak = std::max(std::fabs(signal.left[at]), std::fabs(signal.right[at]));
            if (envelope < peak) {
                envelope += attack * (peak - envelope);
            } else {
                envelope *= std::exp(-1.0f / (rate * 0.5f / (1.0f + 0.08f * reduction)));
            }
            const float level = 6.0f + 20.0f * std::log10(envelope + 1e-12f) + 20.0f;
            const float u = (level + 3.0f) / 6.0f;
            reduction = level <= -3.0f ? 0.0f : level >= 3.0f ? level * 0.6666666f : u * u * 2.0f;
            const float gain = std::pow(10.0f, -reduction * 0.05f);
            signal.left[at] *= gain;
            signal.right[at] *= gain;
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferenceOptoCompressor);

void BM_ModuleOptoCompressor(benchmark::State& state) {
    BenchChain chain;
    chain.add("OptoCompressor");
    chain.set(0, "drive", 6);
    chain.run(state, false);
}
BENCHMARK(BM_ModuleOptoCompressor);

// The 11-tap half-band low-pass the oversampling modules use, as a plain FIR over a doubled
// history (each sample stored twice, so the taps read one contiguous run).
struct PlainHalfBand {
    static constexpr int kTaps = 11;
    float h[kTaps];
    float history[2 * kTaps] = {};
    int pos = 0;
    PlainHalfBand() {
        qarn::zfx::dsp::HalfBandFilter design;
        design.setTapCount(kTaps);
        design.designHalfBand();
        for (int k = 0; k < kTaps; ++k) h[k] = design.coefficient(k);
    }
    void push(float x) {
        history[pos] = history[pos + kTaps] = x;
        pos = pos + 1 == kTaps ? 0 : pos + 1;
    }
    float evaluate() const {
        float sum = 0;
        for (int k = 0; k < kTaps; ++k) sum += h[k] * history[pos + k];
        return sum;
    }
};

// Up and down by 1, 2 or 4 the way the modules do it: zero-stuffing through one half-band per
// doubling, and back through one per halving, decimating as it goes.
struct PlainOversampler {
    int factor;
    PlainHalfBand upFirst, upSecond, downFirst, downSecond;
    explicit PlainOversampler(int factor) : factor(factor) {}
    static void upTwice(PlainHalfBand& filter, float x, float* out) {
        filter.push(x);
        out[0] = 2.0f * filter.evaluate();
        filter.push(0.0f);
        out[1] = 2.0f * filter.evaluate();
    }
    void up(float x, float* out) {
        if (factor == 1) {
            out[0] = x;
        } else if (factor == 2) {
            upTwice(upFirst, x, out);
        } else {
            float halfway[2];
            upTwice(upFirst, x, halfway);
            upTwice(upSecond, halfway[0], out);
            upTwice(upSecond, halfway[1], out + 2);
        }
    }
    float down(const float* in) {
        if (factor == 1) return in[0];
        if (factor == 2) {
            downFirst.push(in[0]);
            const float y = downFirst.evaluate();
            downFirst.push(in[1]);
            return y;
        }
        downFirst.push(in[0]);
        const float even = downFirst.evaluate();
        downFirst.push(in[1]);
        downFirst.push(in[2]);
        const float odd = downFirst.evaluate();
        downFirst.push(in[3]);
        downSecond.push(even);
        downSecond.push(odd);
        return downSecond.evaluate();
    }
};

int factorOfSetting(int64_t setting) { return setting >= 2 ? 4 : setting == 1 ? 2 : 1; }

// The loop the oversampled references share: every sample of the block goes up on both sides,
// `frame(left, right, upLeft, upRight)` works on its oversampled frames, and both come back down.
template <class Frame> void runOversampledReference(benchmark::State& state, int factor, Frame&& frame) {
    BenchSignal signal;
    PlainOversampler overLeft(factor), overRight(factor);
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            float upLeft[4], upRight[4];
            overLeft.up(signal.left[at], upLeft);
            overRight.up(signal.right[at], upRight);
            frame(signal.left[at], signal.right[at], upLeft, upRight);
            signal.left[at] = overLeft.down(upLeft);
            signal.right[at] = overRight.down(upRight);
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}

// The reference for the compressor's oversampled modes (Arg: the module's setting): the plain
// compressor's gain per frame, both sides up, each sub-sample scaled by it, and down, a frame at a
// time.
void BM_ReferenceCompressor(benchmark::State& state) {
    const int factor = factorOfSetting(state.range(0));
    PlainCompressor compressor(static_cast<float>(kRate));
    runOversampledReference(state, factor, [&](float left, float right, float* upLeft, float* upRight) {
        const float gain = compressor.gain(left, right);
        for (int k = 0; k < factor; ++k) {
            upLeft[k] *= gain;
            upRight[k] *= gain;
        }
    });
}
BENCHMARK(BM_ReferenceCompressor)->Arg(0)->Arg(1)->Arg(2);

// The reference for the limiter at -6 dB with a 5 ms look-ahead and a 100 ms release, oversampled
// like the module (Arg: the same setting): per oversampled frame the gain the linked peak needs,
// the least of it over the look-ahead (a plain ascending queue of candidates), the release, and
// both sides read back through a whole-sample look-ahead ring.
void BM_ReferenceLimiter(benchmark::State& state) {
    const int factor = factorOfSetting(state.range(0));
    const float limit = std::pow(10.0f, -6.0f / 20.0f);
    const float release = std::exp(-1.0f / (static_cast<float>(kRate) * static_cast<float>(factor) * 0.1f));
    const auto lookahead = static_cast<std::size_t>(240 * factor);
    const std::size_t window = lookahead + 1;
    std::vector<float> ringLeft(1024), ringRight(1024), candidates(1024);
    std::vector<std::size_t> stamps(1024);
    std::size_t write = 0, head = 0, tail = 0, count = 0;
    float gain = 1;
    runOversampledReference(state, factor, [&](float, float, float* upLeft, float* upRight) {
        for (int k = 0; k < factor; ++k) {
            const float peak = std::max(std::fabs(upLeft[k]), std::fabs(upRight[k]));
            const float need = peak > limit ? limit / peak : 1.0f;
            ++count;
            while (tail != head && !(candidates[(tail - 1) & 1023] < need)) --tail;
            candidates[tail & 1023] = need;
            stamps[tail & 1023] = count;
            ++tail;
            while (count - stamps[head & 1023] >= window) ++head;
            const float held = candidates[head & 1023];
            gain = held < gain ? held : held + release * (gain - held);
            ringLeft[write] = upLeft[k];
            ringRight[write] = upRight[k];
            upLeft[k] = ringLeft[(write - lookahead) & 1023] * gain;
            upRight[k] = ringRight[(write - lookahead) & 1023] * gain;
            write = (write + 1) & 1023;
        }
    });
}
BENCHMARK(BM_ReferenceLimiter)->Arg(0)->Arg(1)->Arg(2);

// Arg: oversample setting; 2 (factor 4) is the default.
void BM_ModuleLimiter(benchmark::State& state) {
    BenchChain chain;
    chain.add("Limiter");
    chain.set(0, "threshold", -6);
    chain.set(0, "oversample", static_cast<float>(state.range(0)));
    chain.run(state, false);
}
BENCHMARK(BM_ModuleLimiter)->Arg(0)->Arg(1)->Arg(2);

// The floor for the delay: two plain integer-delay rings with feedback and a wet/dry blend.
void BM_PlainDelay(benchmark::State& state) {
    BenchSignal signal;
    std::vector<float> ringLeft(32768), ringRight(32768);
    std::size_t write = 0;
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const std::size_t read = (write - 14400) & 32767;
            const float l = signal.left[static_cast<std::size_t>(i)], r = signal.right[static_cast<std::size_t>(i)];
            const float dl = ringLeft[read], dr = ringRight[read];
            ringLeft[write] = l + 0.3f * dl;
            ringRight[write] = r + 0.3f * dr;
            signal.left[static_cast<std::size_t>(i)] = l + 0.3f * (dl - l);
            signal.right[static_cast<std::size_t>(i)] = r + 0.3f * (dr - r);
            write = (write + 1) & 32767;
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_PlainDelay);

// The reference that does the delay's work: a plain ring per channel at its own whole-sample time
// (300 and 450 ms), the tone low-pass as one biquad per channel in the feedback, and the blend.
void BM_ReferenceDelay(benchmark::State& state) {
    BenchSignal signal;
    std::vector<float> ringLeft(32768), ringRight(32768);
    PlainBiquad toneLeft, toneRight;
    toneLeft.c = toneRight.c = qarn::zfx::dsp::designBiquad(qarn::zfx::dsp::BiquadType::LowPass, 3000, 0, 0.7f,
                                                            static_cast<float>(kRate));
    std::size_t write = 0;
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const float l = signal.left[at], r = signal.right[at];
            const float dl = ringLeft[(write - 14400) & 32767], dr = ringRight[(write - 21600) & 32767];
            float fl = dl, fr = dr;
            toneLeft.run(&fl, 1);
            toneRight.run(&fr, 1);
            ringLeft[write] = l + 0.4f * fl;
            ringRight[write] = r + 0.4f * fr;
            signal.left[at] = l + 0.3f * (dl - l);
            signal.right[at] = r + 0.3f * (dr - r);
            write = (write + 1) & 32767;
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferenceDelay);

void BM_ModuleDelay(benchmark::State& state) {
    BenchChain chain;
    chain.add("Delay");
    chain.set(0, "time_r", 450);
    chain.set(0, "feedback", 0.4f);
    chain.run(state, false);
}
BENCHMARK(BM_ModuleDelay);

// The reference for the distortion at drive 0.7 and its defaults (hard character, no bias, tone
// 0.6, 0 dB, full mix), oversampled like the module (Arg: the same setting): per side a DC blocker
// in, the clipped tanh per oversampled sample, a DC blocker out and the one-pole tone, blended with
// the dry side delayed by the oversampler's latency.
void BM_ReferenceDistortion(benchmark::State& state) {
    BenchSignal signal;
    const int factor = factorOfSetting(state.range(0));
    const int latency = factor == 4 ? 7 : factor == 2 ? 5 : 0;
    PlainOversampler over[2] = {PlainOversampler(factor), PlainOversampler(factor)};
    const float drive = 0.7f, k = 1.0f + drive * 19.0f, makeUp = (1.0f + 1.12f * drive) / k;
    const float r = 1.0f - 125.66371f / static_cast<float>(kRate);
    const float dt = 1.0f / static_cast<float>(kRate), rc = 1.0f / (6.2831855f * 500.0f * std::pow(2.0f, 2.4f));
    const float toneCoeff = dt / (dt + rc);
    float blockIn[2][2] = {}, blockOut[2][2] = {}, tone[2] = {}, dry[2][16] = {};
    std::size_t write = 0;
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            float* const sides[2] = {&signal.left[at], &signal.right[at]};
            for (int side = 0; side < 2; ++side) {
                const float x = *sides[side];
                const float blocked = x - blockIn[side][0] + r * blockIn[side][1];
                blockIn[side][0] = x;
                blockIn[side][1] = blocked;
                float up[4];
                over[side].up(blocked, up);
                for (int j = 0; j < factor; ++j) up[j] = std::clamp(std::tanh(k * up[j]), -0.95f, 0.95f) * makeUp;
                const float y = over[side].down(up);
                const float wet = y - blockOut[side][0] + r * blockOut[side][1];
                blockOut[side][0] = y;
                blockOut[side][1] = wet;
                tone[side] += toneCoeff * (wet - tone[side]);
                dry[side][write] = x;
                const float late = dry[side][(write - static_cast<std::size_t>(latency)) & 15];
                *sides[side] = late + drive * (tone[side] - late);
            }
            write = (write + 1) & 15;
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferenceDistortion)->Arg(0)->Arg(1)->Arg(2);

// Arg: oversample setting; 1 (factor 2) is the default.
void BM_ModuleDistortion(benchmark::State& state) {
    BenchChain chain;
    chain.add("Distortion");
    chain.set(0, "drive", 0.7f);
    chain.set(0, "oversample", static_cast<float>(state.range(0)));
    chain.run(state, false);
}
BENCHMARK(BM_ModuleDistortion)->Arg(0)->Arg(1)->Arg(2);

// The reference for the tremolo: a sine per channel (the right a quarter turn ahead) sets each
// side's gain.
void BM_ReferenceTremolo(benchmark::State& state) {
    BenchSignal signal;
    const float increment = 5.0f / static_cast<float>(kRate);
    float phase = 0;
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const float right = phase + 0.25f >= 1.0f ? phase - 0.75f : phase + 0.25f;
            signal.left[at] *= 1.0f - 0.8f * (0.5f - 0.5f * std::sin(6.2831855f * phase));
            signal.right[at] *= 1.0f - 0.8f * (0.5f - 0.5f * std::sin(6.2831855f * right));
            phase += increment;
            if (phase >= 1.0f) phase -= 1.0f;
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferenceTremolo);

void BM_ModuleTremolo(benchmark::State& state) {
    BenchChain chain;
    chain.add("Tremolo");
    chain.set(0, "depth", 0.8f);
    chain.run(state, false);
}
BENCHMARK(BM_ModuleTremolo);

// A plain ring of 4096 samples with a linear read at a fractional delay, for the modulation
// references.
struct PlainModulatedLine {
    std::vector<float> ring = std::vector<float>(4096, 0.0f);
    std::size_t write = 0;
    float read(float delay) const {
        const float whole = std::floor(delay);
        const float fraction = delay - whole;
        const auto back = static_cast<std::size_t>(whole);
        const float x0 = ring[(write - back) & 4095], x1 = ring[(write - back - 1) & 4095];
        return x0 + fraction * (x1 - x0);
    }
    void push(float x) {
        ring[write] = x;
        write = (write + 1) & 4095;
    }
};

// The reference for the chorus: two voices per side, each a line read at 25 ms swung by a sine
// (7 ms at depth 0.4, 1.5 Hz, voices a quarter turn apart), averaged and blended half and half.
void BM_ReferenceChorus(benchmark::State& state) {
    BenchSignal signal;
    PlainModulatedLine lines[4];
    const auto ms = static_cast<float>(kRate) * 0.001f;
    const float increment = 1.5f / static_cast<float>(kRate);
    float phase = 0;
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const float input[2] = {signal.left[at], signal.right[at]};
            float wet[2] = {0, 0};
            for (int v = 0; v < 4; ++v) {
                const float e = std::sin(6.2831855f * (phase + 0.25f * static_cast<float>(v)));
                wet[v / 2] += lines[v].read(25 * ms + 7 * ms * 0.4f * e);
                lines[v].push(input[v / 2]);
            }
            signal.left[at] = input[0] + 0.5f * (wet[0] * 0.5f - input[0]);
            signal.right[at] = input[1] + 0.5f * (wet[1] * 0.5f - input[1]);
            phase += increment;
            if (phase >= 1.0f) phase -= 1.0f;
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferenceChorus);

void BM_ModuleChorus(benchmark::State& state) {
    BenchChain chain;
    chain.add("Chorus");
    chain.run(state, false);
}
BENCHMARK(BM_ModuleChorus);

// The reference for the flanger: a line per side read at 5 ms swung by a sine (4 ms at depth 0.6,
// 0.5 Hz, the sides half a turn apart), fed back through a DC blocker at 0.5, blended half and half.
void BM_ReferenceFlanger(benchmark::State& state) {
    BenchSignal signal;
    PlainModulatedLine lines[2];
    float blocked[2][2] = {}, feedback[2] = {};
    const auto ms = static_cast<float>(kRate) * 0.001f;
    const float increment = 0.5f / static_cast<float>(kRate);
    const float r = 1.0f - 125.66371f / static_cast<float>(kRate);
    float phase = 0;
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            float* const sides[2] = {&signal.left[at], &signal.right[at]};
            for (int side = 0; side < 2; ++side) {
                const float x = *sides[side];
                const float e = std::sin(6.2831855f * (phase + 0.5f * static_cast<float>(side)));
                const float delayed = lines[side].read(5 * ms + 4 * ms * 0.6f * e);
                lines[side].push(x + 0.5f * feedback[side]);
                feedback[side] = delayed - blocked[side][0] + r * blocked[side][1];
                blocked[side][0] = delayed;
                blocked[side][1] = feedback[side];
                *sides[side] = x + 0.5f * (delayed - x);
            }
            phase += increment;
            if (phase >= 1.0f) phase -= 1.0f;
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferenceFlanger);

void BM_ModuleFlanger(benchmark::State& state) {
    BenchChain chain;
    chain.add("Flanger");
    chain.run(state, false);
}
BENCHMARK(BM_ModuleFlanger);

// The reference for the phaser: per side, four state-variable all-pass stages sharing one tuning,
// retuned every 8 samples toward a sweep read once per block (200 Hz to 4 kHz, 0.5 Hz, depth 0.6),
// fed back at 0.4 through a DC blocker and blended half and half.
void BM_ReferencePhaser(benchmark::State& state) {
    BenchSignal signal;
    const auto rate = static_cast<float>(kRate);
    const float r = 1.0f - 125.66371f / rate;
    float phase = 0, logFreq[2] = {5.2983174f, 5.2983174f}, feedback[2] = {}, blocked[2][2] = {};
    float s1[2][4] = {}, s2[2][4] = {};
    for (auto _ : state) {
        signal.refill();
        float target[2];
        for (int side = 0; side < 2; ++side) {
            const float e = std::sin(6.2831855f * (phase + 0.5f * static_cast<float>(side)));
            target[side] = 5.2983174f + 2.9957318f * (0.5f + 0.5f * 0.6f * e);
        }
        phase += 0.5f * kBlock / rate;
        phase -= std::floor(phase);
        float g[2] = {}, k = 1.0f / 0.7f;
        for (int i = 0; i < kBlock; ++i) {
            const auto at = static_cast<std::size_t>(i);
            float* const sides[2] = {&signal.left[at], &signal.right[at]};
            for (int side = 0; side < 2; ++side) {
                if (i % 8 == 0) {
                    logFreq[side] += 0.05f * (target[side] - logFreq[side]);
                    g[side] = std::tan(3.1415927f * std::exp(logFreq[side]) / rate);
                }
                const float a1 = 1.0f / (1.0f + g[side] * (g[side] + k)), a2 = g[side] * a1, a3 = g[side] * a2;
                const float dry = *sides[side];
                float x = dry + 0.4f * feedback[side];
                for (int stage = 0; stage < 4; ++stage) {
                    const float diff = x - s2[side][stage];
                    const float band = a1 * s1[side][stage] + a2 * diff;
                    const float low = s2[side][stage] + a2 * s1[side][stage] + a3 * diff;
                    s1[side][stage] = 2.0f * band - s1[side][stage];
                    s2[side][stage] = 2.0f * low - s2[side][stage];
                    x -= 2.0f * k * band;
                }
                feedback[side] = x - blocked[side][0] + r * blocked[side][1];
                blocked[side][0] = x;
                blocked[side][1] = feedback[side];
                *sides[side] = dry + 0.5f * (x - dry);
            }
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferencePhaser);

void BM_ModulePhaser(benchmark::State& state) {
    BenchChain chain;
    chain.add("Phaser");
    chain.run(state, false);
}
BENCHMARK(BM_ModulePhaser);

// The floor for the reverb: a straightforward eight-line feedback delay network on the mono sum,
// integer reads, a one-pole damping filter per line and Householder mixing, with no pre-delay,
// diffusion, early reflections or modulation.
void BM_PlainFDNReverb(benchmark::State& state) {
    BenchSignal signal;
    constexpr int kLines = 8;
    const std::size_t lengths[kLines] = {1426, 1781, 1978, 2098, 2270, 2549, 2851, 2952};
    std::vector<float> rings[kLines];
    for (auto& ring : rings) ring.assign(4096, 0.0f);
    float gains[kLines], damped[kLines] = {};
    for (int k = 0; k < kLines; ++k)
        gains[k] = std::pow(10.0f, -3.0f * static_cast<float>(lengths[k]) / static_cast<float>(kRate) / 2.0f);
    std::size_t write = 0;
    for (auto _ : state) {
        signal.refill();
        for (int i = 0; i < kBlock; ++i) {
            const float x = 0.5f *
                            (signal.left[static_cast<std::size_t>(i)] + signal.right[static_cast<std::size_t>(i)]);
            float reads[kLines], total = 0;
            for (int k = 0; k < kLines; ++k) {
                reads[k] = rings[k][(write - lengths[k]) & 4095];
                damped[k] += 0.4f * (reads[k] - damped[k]);
                total += damped[k];
            }
            for (int k = 0; k < kLines; ++k) rings[k][write] = gains[k] * (damped[k] - 0.25f * total) + 0.125f * x;
            write = (write + 1) & 4095;
            const float a = 0.25f * (reads[0] + reads[1] + reads[2] + reads[3]);
            const float b = 0.25f * (reads[4] + reads[5] + reads[6] + reads[7]);
            signal.left[static_cast<std::size_t>(i)] += 0.35f * (a - signal.left[static_cast<std::size_t>(i)]);
            signal.right[static_cast<std::size_t>(i)] += 0.35f * (b - signal.right[static_cast<std::size_t>(i)]);
        }
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_PlainFDNReverb);

// The reference that does the reverb's work at its default settings, written plainly: a 20 ms
// pre-delay, four all-pass diffusers with linear reads, eight early taps read cubically with weights
// fixed once, and eight lines of a Householder network, each read cubically at a length a sine
// moves (a rotating phasor), through a low-pass and a 70 Hz high-pass biquad; a DC blocker per side.
struct ReferenceReverb {
    static constexpr int kLines = 8;
    struct Ring {
        std::vector<float> data = std::vector<float>(16384, 0.0f);
        std::size_t write = 0;
        void push(float x) {
            data[write] = x;
            write = (write + 1) & 16383;
        }
        float at(std::size_t back) const { return data[(write - back) & 16383]; }
    };
    struct Diffuser {
        Ring ring;
        std::size_t whole;
        float fraction;
    };
    Ring predelay, early, lines[kLines];
    Diffuser diffusers[4];
    std::size_t tapBack[8];
    float tapLeft[8][4], tapRight[8][4];
    float length[kLines], depth[kLines], gain[kLines], sine[kLines], cosine[kLines], stepSin[kLines], stepCos[kLines];
    PlainBiquad damping[kLines], highPass[kLines];
    float blockLeft[2] = {}, blockRight[2] = {};
    const float g = 0.55f + 0.175f * (0.7f / 1.2f);

    static void cubicWeights(float u, float* w) {
        w[0] = 0.5f * (-u * u * u + 2 * u * u - u);
        w[1] = 0.5f * (3 * u * u * u - 5 * u * u + 2);
        w[2] = 0.5f * (-3 * u * u * u + 4 * u * u + u);
        w[3] = 0.5f * (u * u * u - u * u);
    }
    ReferenceReverb() {
        const float ms = static_cast<float>(kRate) * 0.001f;
        const float diffuserMs[4] = {13.28f, 28.23f, 37.92f, 52.11f};
        for (int k = 0; k < 4; ++k) {
            const float d = diffuserMs[k] * ms;
            diffusers[k].whole = static_cast<std::size_t>(d);
            diffusers[k].fraction = d - std::floor(d);
        }
        const float tapMs[8] = {7.3f, 11.9f, 16.7f, 22.3f, 28.9f, 34.7f, 43.1f, 52.9f};
        const float tapGain[8] = {0.62f, 0.48f, 0.39f, 0.32f, 0.26f, 0.21f, 0.17f, 0.14f};
        const float panLeft[8] = {0.91f, 0.42f, 0.82f, 0.57f, 0.87f, 0.50f, 0.77f, 0.64f};
        for (int j = 0; j < 8; ++j) {
            const float d = tapMs[j] * ms;
            tapBack[j] = static_cast<std::size_t>(std::ceil(d));
            float w[4];
            cubicWeights(std::ceil(d) - d, w);
            for (int m = 0; m < 4; ++m) {
                tapLeft[j][m] = w[m] * tapGain[j] * panLeft[j];
                tapRight[j][m] = w[m] * tapGain[j] * panLeft[j ^ 1];
            }
        }
        const float lineMs[kLines] = {29.7f, 37.1f, 41.2f, 43.7f, 47.3f, 53.1f, 59.4f, 61.5f};
        const float lfoHz[kLines] = {0.13f, 0.21f, 0.34f, 0.47f, 0.59f, 0.71f, 0.83f, 0.91f};
        const float depthScale[kLines] = {0.0011f, 0.0008f, 0.0012f, 0.0009f, 0.0013f, 0.0008f, 0.0010f, 0.0012f};
        for (int k = 0; k < kLines; ++k) {
            length[k] = lineMs[k] * ms;
            depth[k] = depthScale[k] * length[k];
            gain[k] = std::pow(10.0f, -3.0f * lineMs[k] * 0.001f / 2.0f);
            sine[k] = 0;
            cosine[k] = 1;
            stepSin[k] = std::sin(6.2831855f * lfoHz[k] / static_cast<float>(kRate));
            stepCos[k] = std::cos(6.2831855f * lfoHz[k] / static_cast<float>(kRate));
            damping[k].c = qarn::zfx::dsp::designBiquad(qarn::zfx::dsp::BiquadType::LowPass, 5000, 0, 0.7f,
                                                        static_cast<float>(kRate));
            highPass[k].c = qarn::zfx::dsp::designBiquad(qarn::zfx::dsp::BiquadType::HighPass, 70, 0, 0.5f,
                                                         static_cast<float>(kRate));
        }
    }
    void run(float* left, float* right, int n) {
        const float r = 1.0f - 125.66371f / static_cast<float>(kRate);
        for (int i = 0; i < n; ++i) {
            predelay.push(0.5f * (left[i] + right[i]));
            float p = predelay.at(960);
            early.push(p);
            for (Diffuser& d : diffusers) {
                const float x0 = d.ring.at(d.whole), x1 = d.ring.at(d.whole + 1);
                const float v = x0 + d.fraction * (x1 - x0);
                d.ring.push(p + g * v);
                p = v - g * p;
            }
            float earlyLeft = 0, earlyRight = 0;
            for (int j = 0; j < 8; ++j) {
                for (int m = 0; m < 4; ++m) {
                    const float x = early.at(tapBack[j] + 1 - static_cast<std::size_t>(m));
                    earlyLeft += tapLeft[j][m] * x;
                    earlyRight += tapRight[j][m] * x;
                }
            }
            float reads[kLines], filtered[kLines], total = 0;
            for (int k = 0; k < kLines; ++k) {
                const float s = sine[k] * stepCos[k] + cosine[k] * stepSin[k];
                cosine[k] = cosine[k] * stepCos[k] - sine[k] * stepSin[k];
                sine[k] = s;
                const float distance = length[k] + depth[k] * s;
                const float whole = std::floor(distance);
                const auto back = static_cast<std::size_t>(whole);
                float w[4];
                cubicWeights(distance - whole, w);
                reads[k] = w[0] * lines[k].at(back - 1) + w[1] * lines[k].at(back) + w[2] * lines[k].at(back + 1) +
                           w[3] * lines[k].at(back + 2);
                filtered[k] = reads[k];
                damping[k].run(&filtered[k], 1);
                highPass[k].run(&filtered[k], 1);
                total += filtered[k];
            }
            for (int k = 0; k < kLines; ++k) lines[k].push(gain[k] * (filtered[k] - 0.25f * total) + 0.125f * p);
            const float a = 0.25f * (reads[0] + reads[1] + reads[2] + reads[3]);
            const float b = 0.25f * (reads[4] + reads[5] + reads[6] + reads[7]);
            const float wetLeft = a + 0.6f * earlyLeft, wetRight = b + 0.6f * earlyRight;
            const float outLeft = wetLeft - blockLeft[0] + r * blockLeft[1];
            const float outRight = wetRight - blockRight[0] + r * blockRight[1];
            blockLeft[0] = wetLeft;
            blockLeft[1] = outLeft;
            blockRight[0] = wetRight;
            blockRight[1] = outRight;
            left[i] = 0.65f * left[i] + 0.35f * outLeft;
            right[i] = 0.65f * right[i] + 0.35f * outRight;
        }
    }
};

void BM_ReferenceReverb(benchmark::State& state) {
    BenchSignal signal;
    auto reverb = std::make_unique<ReferenceReverb>();
    for (auto _ : state) {
        signal.refill();
        reverb->run(signal.left.data(), signal.right.data(), kBlock);
        benchmark::DoNotOptimize(signal.left.data());
        benchmark::DoNotOptimize(signal.right.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, false);
}
BENCHMARK(BM_ReferenceReverb);

void BM_ModuleReverb(benchmark::State& state) {
    BenchChain chain;
    chain.add("Reverb");
    chain.run(state, false);
}
BENCHMARK(BM_ModuleReverb);

}  // namespace
