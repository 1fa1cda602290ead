// Integrated loudness and true peak of ten minutes of 48 kHz stereo, ours against libebur128 in
// the same run. The "realtime" counter is seconds of audio measured per second of wall time.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio/mix/LoudnessAnalyzer.h"

namespace {

constexpr double rate = 48000.0;
constexpr double seconds = 600.0;

// Chords of sines over noise, with a slow swell so the gates have work to do.
struct Material {
    // The same audio in both layouts, since our analyzer takes separate channels and libebur128
    // interleaved frames. At 28.8 million frames the three vectors hold about 460 MB.
    std::vector<float> left, right, interleaved;
    Material() {
        const auto frames = std::size_t(rate * seconds);
        left.resize(frames);
        right.resize(frames);
        std::mt19937 random(1);
        double phases[4] = {};
        const double steps[4] = {2 * M_PI * 220.0 / rate, 2 * M_PI * 277.2 / rate, 2 * M_PI * 329.6 / rate,
                                 2 * M_PI * 3520.0 / rate};
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = double(i) / rate;
            // The swell moves between 0.1 and 1.0 every 20 seconds, a 20 dB range. Its quiet
            // stretches therefore drop below the relative gate, which sits 10 LU under the ungated
            // loudness.
            const double swell = 0.55 + 0.45 * std::sin(2 * M_PI * t / 20.0);
            double tonal = 0.0;
            for (int k = 0; k < 4; ++k) {
                phases[k] += steps[k];
                tonal += std::sin(phases[k]) / (k + 1);
            }
            // One 32-bit draw scaled to the range -0.5 up to 0.5. It is added to the left and
            // subtracted from the right, so the channels differ by more than gain. The tones sum
            // to at most 2.09, so the left peaks below 0.55 and nothing clips.
            const double noise = double(random()) / 4294967296.0 - 0.5;
            left[i] = float(swell * (0.25 * tonal + 0.05 * noise));
            right[i] = float(swell * (0.22 * tonal - 0.05 * noise));
        }
        interleaved.resize(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            interleaved[2 * i] = left[i];
            interleaved[2 * i + 1] = right[i];
        }
    }
    int64_t frames() const { return int64_t(left.size()); }
};

const Material& material() {
    static const Material m;
    return m;
}

// A NaN peak means that none was measured, and the dBTP counter is then left out. The loudness is
// printed so that both implementations can be checked for agreement on the same material.
void report(benchmark::State& state, double lufs, double truePeakDb) {
    state.counters["realtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["LUFS"] = lufs;
    if (!std::isnan(truePeakDb)) state.counters["dBTP"] = truePeakDb;
}

void OursIntegrated(benchmark::State& state) {
    const Material& m = material();
    double lufs = 0.0;
    for (auto _ : state) {
        lufs = qarn::LoudnessAnalyzer::integratedLufs(m.left.data(), m.right.data(), m.frames(), rate);
        benchmark::DoNotOptimize(lufs);
    }
    report(state, lufs, NAN);
}

void OursIntegratedAndTruePeak(benchmark::State& state) {
    const Material& m = material();
    qarn::LoudnessAnalyzer::Result result;
    for (auto _ : state) {
        result = qarn::LoudnessAnalyzer::analyze(m.left.data(), m.right.data(), m.frames(), rate);
        benchmark::DoNotOptimize(result);
    }
    report(state, result.integratedLUFS, result.truePeakDb());
}

// The library accumulates frames in its state, so each iteration needs a new one; creating and
// destroying it is part of the time. The frames go in with a single call, as our analyzer also
// receives the whole take at once.
void measurePeer(benchmark::State& state, bool withTruePeak) {
    const int mode = withTruePeak ? EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK : EBUR128_MODE_I;
    const Material& m = material();
    double lufs = 0.0, peak = 0.0;
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(rate), mode);
        ebur128_add_frames_float(st, m.interleaved.data(), std::size_t(m.frames()));
        ebur128_loudness_global(st, &lufs);
        if (withTruePeak) {
            double l = 0.0, r = 0.0;
            ebur128_true_peak(st, 0, &l);
            ebur128_true_peak(st, 1, &r);
            // The library gives a linear peak per channel, and the louder one counts. It is
            // converted to decibels below: 0.5 becomes about -6.02. Zero, the value when no peak
            // was asked for, becomes NaN instead of reaching the logarithm.
            peak = std::max(l, r);
        }
        ebur128_destroy(&st);
        benchmark::DoNotOptimize(lufs);
    }
    report(state, lufs, peak > 0.0 ? 20.0 * std::log10(peak) : NAN);
}

void Ebur128Integrated(benchmark::State& state) { measurePeer(state, false); }
void Ebur128IntegratedAndTruePeak(benchmark::State& state) { measurePeer(state, true); }

// UseRealTime makes the rate counter divide by wall time instead of CPU time.
BENCHMARK(OursIntegrated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ebur128Integrated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OursIntegratedAndTruePeak)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ebur128IntegratedAndTruePeak)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
