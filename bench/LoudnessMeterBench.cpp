// The live loudness meter's render-thread feed of one 512-frame stereo block at 48 kHz, against the
// K-weighting of the same samples by the offline measurement's filter sections (the floor: the
// feed cannot do less than filter every sample). The "frame" counter is the time per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "StereoMaterial.h"
#include "audio/mix/KWeightBiquad.h"
#include "audio/mix/LoudnessAnalyzer.h"
#include "audio/mix/RealtimeLoudnessMeter.h"

namespace {

constexpr double rate = 48000.0;
constexpr std::int64_t blockFrames = 512;
constexpr std::int64_t blocks = 64;  // material for 64 distinct blocks, about 0.7 s

using Material = qarn::bench::StereoMaterial;

const Material& material() {
    static const Material m(std::size_t(blockFrames * blocks));
    return m;
}

void perFrame(benchmark::State& state) {
    state.counters["frame"] = benchmark::Counter(
        double(blockFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void KWeightingFloor(benchmark::State& state) {
    const Material& m = material();
    const auto weighting = qarn::LoudnessAnalyzer::kWeightCoefficients(rate);
    qarn::KWeightBiquad shelfL = qarn::LoudnessAnalyzer::biquad(weighting.shelf), shelfR = shelfL;
    qarn::KWeightBiquad hpL = qarn::LoudnessAnalyzer::biquad(weighting.highpass), hpR = hpL;
    std::int64_t block = 0;
    double energy = 0.0;
    for (auto _ : state) {
        const float* left = m.left.data() + block * blockFrames;
        const float* right = m.right.data() + block * blockFrames;
        for (std::int64_t i = 0; i < blockFrames; ++i) {
            const double yl = hpL.process(shelfL.process(left[i]));
            const double yr = hpR.process(shelfR.process(right[i]));
            energy += yl * yl + yr * yr;
        }
        benchmark::DoNotOptimize(energy);
        block = (block + 1) % blocks;
    }
    perFrame(state);
}

void MeterFeed(benchmark::State& state) {
    const Material& m = material();
    qarn::RealtimeLoudnessMeter meter;
    meter.beginSession(rate);
    qarn::FeedBox& box = *meter.box();
    std::vector<float> drainL(qarn::FeedBox::ringCapacity), drainR(qarn::FeedBox::ringCapacity);
    std::int64_t block = 0;
    for (auto _ : state) {
        box.feed(m.left.data() + block * blockFrames, m.right.data() + block * blockFrames, blockFrames);
        block = (block + 1) % blocks;
        if (block == 0) {
            // The main thread drains the ring about this often; that is its work, not the feed's.
            state.PauseTiming();
            box.drainRing(drainL.data(), drainR.data());
            state.ResumeTiming();
        }
    }
    perFrame(state);
}

}  // namespace

BENCHMARK(KWeightingFloor);
BENCHMARK(MeterFeed);
