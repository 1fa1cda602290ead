// The built-in synthesiser rendering eight seconds (four bars at 120 BPM) at 44.1 kHz: a drum
// pattern, a three-note FM chord and a three-note sine chord. The "realtime" counter is seconds of
// audio per second of wall time. The floor of each is the same arithmetic written by hand in one
// loop (the sines, exponentials and noise every sample needs, summed and normalised in place),
// without the engine's per-note buffers and envelope function: what no implementation of these
// formulas could go below.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/sources/synth/SynthEngine.h"

namespace {

using qarn::SynthEngine;
using qarn::SynthSpec;

// The engine and floor cases share these values, so both sides produce 8 × 44,100 = 352,800
// samples.
constexpr double rate = 44100.0;
constexpr double seconds = 8.0;
constexpr double twoPi = 2 * std::numbers::pi;
// The equal-tempered pitches of C4, E4 and G4 with A4 at 440 Hz. They must stay in step with the
// note names in chord(), or the floors would compute another chord than the engine.
const double chordHz[] = {261.6256, 329.6276, 391.9954};

// A rate counter is divided by the measured time: 100 iterations in 2 seconds give 800 / 2 = 400
// times real time.
void realtime(benchmark::State& state) {
    state.counters["realtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

SynthSpec chord(qarn::SynthStyle style) {
    SynthSpec synth;
    synth.style = style;
    synth.notes = {"C4", "E4", "G4"};
    return synth;
}

void normalise(std::vector<float>& out) {
    float peak = 0;
    for (float s : out) peak = std::max(peak, std::abs(s));
    const float scale = 0.89f / peak;
    for (float& s : out) s *= scale;
}

void EngineDrums(benchmark::State& state) {
    SynthSpec synth;
    synth.style = qarn::SynthStyle::drums;
    synth.voices = {{qarn::DrumKind::kick, {0, 2}, 1.0f},
                    {qarn::DrumKind::snare, {1, 3}, 0.8f},
                    {qarn::DrumKind::hihat, {0, 1, 2, 3}, 0.6f}};
    // Made once outside the loop, so the noise differs between iterations while the amount of work
    // stays the same.
    qarn::SynthRandom random(1);
    for (auto _ : state) benchmark::DoNotOptimize(SynthEngine::renderSegment(synth, seconds, 4, 0.5, 4, rate, random));
    realtime(state);
}

// Each iteration computes the three hits once and then adds copies of them at the 16 beats, so the
// sines and exponentials are paid per hit sound and not per beat.
void FloorDrums(benchmark::State& state) {
    qarn::SynthRandom random(1);
    // Seconds to samples, rounded: 0.3 gives 13,230, 0.22 gives 9,702 and 0.09 gives 3,969.
    const auto hitLength = [](double s) { return static_cast<std::size_t>(std::round(s * rate)); };
    for (auto _ : state) {
        // Allocated inside the loop, so the allocation and zero fill count towards the time. The
        // zeros are needed because the hits are added on top.
        std::vector<float> out(static_cast<std::size_t>(seconds * rate));
        std::vector<float> kick(hitLength(0.3)), snare(hitLength(0.22)), hat(hitLength(0.09));
        for (std::size_t i = 0; i < kick.size(); ++i) {
            const double t = double(i) / rate;
            // The factor on t starts at 88 + 42 = 130 and falls towards 42, which gives the
            // dropping pitch. The noise is only a click at the start: after 10 ms its own factor
            // is exp(-7), about 0.001.
            kick[i] = float(std::exp(-9 * t) * (std::sin(twoPi * t * (88 * std::exp(-22 * t) + 42)) +
                                                random.noise() * std::exp(-700 * t) * 0.35));
        }
        for (std::size_t i = 0; i < snare.size(); ++i) {
            const double t = double(i) / rate;
            // The noise fades faster than the 190 Hz tone: after 0.1 s their factors are about
            // 0.04 and 0.27.
            snare[i] = float(
                0.85 * (std::sin(twoPi * 190 * t) * std::exp(-13 * t) * 0.7 + random.noise() * std::exp(-32 * t)));
        }
        float previous = 0;
        for (std::size_t i = 0; i < hat.size(); ++i) {
            const float noise = random.noise();
            // The difference of neighbouring noise samples weakens the low frequencies and leaves
            // the bright part. The first sample is taken against 0.
            hat[i] = float(0.7 * (noise - previous) * std::exp(-55 * double(i) / rate));
            previous = noise;
        }
        // 22,050 samples, so 16 beats fill the 352,800 samples of the buffer exactly.
        const std::size_t beat = static_cast<std::size_t>(0.5 * rate);
        for (std::size_t b = 0; b < 16; ++b) {
            const auto add = [&](const std::vector<float>& hit) {
                // The second condition cuts off a hit that would run past the end of the buffer.
                // With the present lengths none does, but a longer hit or another tempo could.
                for (std::size_t i = 0; i < hit.size() && b * beat + i < out.size(); ++i) out[b * beat + i] += hit[i];
            };
            // Even beats match the engine pattern's kick at 0 and 2 of each four, odd beats its
            // snare at 1 and 3.
            if (b % 2 == 0) add(kick);
            if (b % 2 == 1) add(snare);
            add(hat);
        }
        normalise(out);
        benchmark::DoNotOptimize(out);
    }
    realtime(state);
}

void EngineFM(benchmark::State& state) {
    const SynthSpec synth = chord(qarn::SynthStyle::fm);
    qarn::SynthRandom random(1);
    for (auto _ : state) benchmark::DoNotOptimize(SynthEngine::renderSegment(synth, seconds, 0, 0, 0, rate, random));
    realtime(state);
}

// The chord by hand: `partial(hz, t)` summed over the notes, then normalised.
template <class Partial> void floorChord(benchmark::State& state, Partial&& partial) {
    // The callable's type is a template parameter, so the compiler can inline the formula into the
    // sample loop and no indirect call is added to the floor.
    for (auto _ : state) {
        std::vector<float> out(static_cast<std::size_t>(seconds * rate));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = double(i) / rate;
            double sum = 0;
            for (double hz : chordHz) sum += partial(hz, t);
            // The constant 0.9 cancels out in normalise, apart from rounding.
            out[i] = float(0.9 * sum);
        }
        normalise(out);
        benchmark::DoNotOptimize(out);
    }
    realtime(state);
}

// Each note is a sine whose phase is swung by up to 3 radians by a second sine at twice its
// frequency. That makes two sines per note and sample, about 2.1 million per iteration.
void FloorFM(benchmark::State& state) {
    floorChord(state,
               [](double hz, double t) { return std::sin(twoPi * hz * t + 3.0 * std::sin(twoPi * hz * 2.0 * t)); });
}

void EngineSine(benchmark::State& state) {
    const SynthSpec synth = chord(qarn::SynthStyle::synth);
    qarn::SynthRandom random(1);
    for (auto _ : state) benchmark::DoNotOptimize(SynthEngine::renderSegment(synth, seconds, 0, 0, 0, rate, random));
    realtime(state);
}

// One sine per note and sample, half as many as the FM floor needs.
void FloorSine(benchmark::State& state) {
    floorChord(state, [](double hz, double t) { return std::sin(twoPi * hz * t); });
}

BENCHMARK(EngineDrums)->Unit(benchmark::kMillisecond);
BENCHMARK(FloorDrums)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineFM)->Unit(benchmark::kMillisecond);
BENCHMARK(FloorFM)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineSine)->Unit(benchmark::kMillisecond);
BENCHMARK(FloorSine)->Unit(benchmark::kMillisecond);

}  // namespace
