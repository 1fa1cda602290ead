// Pitch analysis of three minutes of a sung voice at 48 kHz with the editor's configuration, and
// PSOLA rendering of every analysed note. The "realtime" counter is seconds of audio per second of
// wall time on one core. The peer of the analysis is the difference function's core done by FFT
// (two forward transforms and one inverse per frame, nothing else): the floor the FFT form of
// the tracker could not go below.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "HummedVoice.h"
#include "audio/sources/PitchAnalyzer.h"
#include "audio/sources/PitchPSOLA.h"
#include "platform/FFT.h"

namespace {

constexpr double rate = 48000.0;
constexpr double seconds = 180.0;

const std::vector<float>& voice() {
    static const std::vector<float> samples = hummedVoice(rate, seconds);
    return samples;
}

void realtime(benchmark::State& state) {
    state.counters["realtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void Analyze(benchmark::State& state) {
    const auto& x = voice();
    std::size_t notes = 0;
    for (auto _ : state) {
        const auto result = qarn::PitchAnalyzer::analyze(x, rate, qarn::PitchAnalyzer::editorConfig);
        notes = result.notes.size();
        benchmark::DoNotOptimize(result);
    }
    realtime(state);
    state.counters["notes"] = double(notes);
}

// Per frame: the window and the frame (zero padded to 4096) forward, the product, one inverse.
void DifferenceCoreByFFT(benchmark::State& state) {
    const auto& x = voice();
    const auto& config = qarn::PitchAnalyzer::editorConfig;
    const std::size_t n = 4096;
    const auto window = static_cast<std::size_t>(config.frameSize / 2);
    auto fft = qarn::FFT::make(n);
    qarn::FFTFloats a(n), b(n), ar(n / 2), ai(n / 2), br(n / 2), bi(n / 2), pr(n / 2), pi(n / 2), out(n);
    for (auto _ : state) {
        for (std::size_t s = 0; s + std::size_t(config.frameSize) <= x.size(); s += std::size_t(config.hopSize)) {
            std::fill(a.begin(), a.end(), 0.0f);
            std::fill(b.begin(), b.end(), 0.0f);
            std::copy_n(x.begin() + std::ptrdiff_t(s), window, a.begin());
            std::copy_n(x.begin() + std::ptrdiff_t(s), std::size_t(config.frameSize), b.begin());
            fft->forward(a.data(), ar.data(), ai.data());
            fft->forward(b.data(), br.data(), bi.data());
            for (std::size_t k = 0; k < n / 2; ++k) {
                pr[k] = ar[k] * br[k] + ai[k] * bi[k];
                pi[k] = ar[k] * bi[k] - ai[k] * br[k];
            }
            pr[0] = ar[0] * br[0];
            pi[0] = ai[0] * bi[0];
            fft->inverse(pr.data(), pi.data(), out.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    realtime(state);
}

// Every analysed note re-pitched by two semitones, half straightened, with a small bend.
void RenderNotes(benchmark::State& state) {
    const auto& x = voice();
    static const auto analysis = qarn::PitchAnalyzer::analyze(x, rate, qarn::PitchAnalyzer::editorConfig);
    std::vector<qarn::PitchPSOLA::Plan> plans;
    for (const auto& note : analysis.notes) {
        const auto lower = static_cast<int64_t>(note.startSec * rate);
        const auto upper = std::min(static_cast<int64_t>(note.endSec * rate), static_cast<int64_t>(x.size()));
        plans.push_back(qarn::PitchPSOLA::plan({lower, upper}, analysis.frames, rate, note.centerMidi));
    }
    const qarn::PitchPSOLA::Overlay overlay(2, 0.5f, {{0.5, 0.3}});
    for (auto _ : state) {
        for (const auto& plan : plans) {
            auto out = qarn::PitchPSOLA::render(plan, x, overlay);
            benchmark::DoNotOptimize(out.data());
        }
    }
    realtime(state);
    state.counters["notes"] = double(plans.size());
}

}  // namespace

BENCHMARK(Analyze)->Unit(benchmark::kMillisecond);
BENCHMARK(DifferenceCoreByFFT)->Unit(benchmark::kMillisecond);
BENCHMARK(RenderNotes)->Unit(benchmark::kMillisecond);
