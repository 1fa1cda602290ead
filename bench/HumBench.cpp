// Hummed-melody transcription of a 30-second take at 44.1 kHz (HummedVoice.h: harmonic tones with
// vibrato, breaths between the notes, a little noise) with the default configuration. The "realtime"
// counter is seconds of audio per second of wall time on one core. The floor in the same run is
// the pitch tracker alone, which the transcription runs first; scripts/bench-hum adds the numpy
// YIN peer on the same take and prints both as ratios.
//
// With QARN_BENCH_HUM_TAKE set, the take is also written there (raw little-endian float32) for
// the peer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "HummedVoice.h"
#include "theory/HumPitchTracker.h"
#include "theory/MelodyFront.h"

namespace {

constexpr double rate = 44100.0;
constexpr double seconds = 30.0;

const std::vector<float>& take() {
    static const std::vector<float> samples = [] {
        std::vector<float> out = hummedVoice(rate, seconds);
        if (const char* path = std::getenv("QARN_BENCH_HUM_TAKE")) {
            std::ofstream file(path, std::ios::binary);
            file.write(reinterpret_cast<const char*>(out.data()),
                       static_cast<std::streamsize>(out.size() * sizeof(float)));
        }
        return out;
    }();
    return samples;
}

void realtime(benchmark::State& state) {
    state.counters["realtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void Transcribe(benchmark::State& state) {
    const auto& x = take();
    const qarn::HumAnalysisConfig config;
    int64_t notes = 0;
    for (auto _ : state) {
        const auto result = qarn::MelodyFront::transcribe(x, rate, 120, 4, qarn::GridPolicy::natural, config);
        notes = result.noteCount();
        benchmark::DoNotOptimize(result);
    }
    realtime(state);
    state.counters["notes"] = double(notes);
}

void TrackerOnly(benchmark::State& state) {
    const auto& x = take();
    const qarn::HumAnalysisConfig config;
    for (auto _ : state) {
        const auto frames = qarn::HumPitchTracker::frames(x, rate, config);
        benchmark::DoNotOptimize(frames.data());
    }
    realtime(state);
}

}  // namespace

BENCHMARK(Transcribe)->Unit(benchmark::kMillisecond);
BENCHMARK(TrackerOnly)->Unit(benchmark::kMillisecond);
