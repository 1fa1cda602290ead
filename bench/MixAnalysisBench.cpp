// Time-frequency matrix and the whole mix report of three minutes of 48 kHz stereo, against a floor
// of the bare transforms over the same windows (two per column, no window, no band sums) and
// against the matrix alone. The masking search runs over matrices made beforehand: the left
// channel as the target under the right channel and the whole mix, which cover it almost
// everywhere (the densest case), and under the same two 12 dB quieter, which cover nothing (the
// scan alone); both against the matrix alone. The "realtime" counter is
// seconds of audio analysed per second of wall time.
//
// The analysis engine over the 64-track bench project (MixBenchProject.h): the render alone, the
// matrix alone over the rendered mix, the engine's measurement of that render (the matrix computed
// afresh with every domain; with the render's true peak taken, and walked again) beside the same
// figures from the domain operations one by one, a whole fresh analysis (render and measurement,
// through the main loop), and the same analysis answered from the report cache.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MixBenchProject.h"
#include "StereoMaterial.h"
#include "analysis/MaskingAnalyzer.h"
#include "analysis/MixAnalysisEngine.h"
#include "analysis/MixAnalyzer.h"
#include "analysis/SpectrogramFingerprint.h"
#include "analysis/TimeFrequencyMatrix.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "audio/mix/LoudnessAnalyzer.h"
#include "audio/mix/MixdownRenderer.h"
#include "platform/FFT.h"
#include "platform/MainLoop.h"

namespace {

constexpr double rate = 48000.0;
constexpr double seconds = 180.0;

using Material = qarn::bench::StereoMaterial;

const Material& material() {
    static const Material m(std::size_t(rate * seconds));
    return m;
}

void realtime(benchmark::State& state) {
    state.counters["realtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void FloorBareFFT(benchmark::State& state) {
    const Material& m = material();
    auto fft = qarn::FFT::make(2048);
    qarn::FFTFloats re(1024), im(1024);
    const int64_t columns = qarn::TimeFrequencyMatrixAnalyzer::frameCount(int64_t(m.left.size()));
    for (auto _ : state) {
        for (int64_t i = 0; i < columns; ++i) {
            fft->forward(m.left.data() + i * 1024, re.data(), im.data());
            fft->forward(m.right.data() + i * 1024, re.data(), im.data());
            benchmark::DoNotOptimize(re.data());
        }
        benchmark::ClobberMemory();
    }
    realtime(state);
}

void Matrix(benchmark::State& state) {
    const Material& m = material();
    for (auto _ : state) {
        auto matrix = qarn::TimeFrequencyMatrixAnalyzer::analyze(m.left, &m.right, rate);
        benchmark::DoNotOptimize(matrix);
    }
    realtime(state);
}

void MatrixStreamed4096(benchmark::State& state) {
    const Material& m = material();
    const int64_t n = int64_t(m.left.size());
    for (auto _ : state) {
        qarn::StreamingMatrixAccumulator acc(rate);
        for (int64_t at = 0; at < n; at += 4096)
            acc.append(m.left.data() + at, m.right.data() + at, std::min<int64_t>(4096, n - at));
        auto matrix = acc.finish(rate);
        benchmark::DoNotOptimize(matrix);
    }
    realtime(state);
}

void WholeReport(benchmark::State& state) {
    const Material& m = material();
    for (auto _ : state) {
        auto report = qarn::MixAnalyzer::analyze(m.left, &m.right, rate);
        benchmark::DoNotOptimize(report);
    }
    realtime(state);
}

// The same report from the domain operations one after another on the calling thread (the matrix,
// the short-term series, then each domain, whose loudness filters the buffer again): how the whole
// report was measured before it ran its parts at once, and the figures it must equal.
qarn::MixAnalysisReport domainByDomain(const float* left, const float* right, int64_t n, double sampleRate) {
    namespace mix = qarn::MixAnalyzer;
    const auto matrix = qarn::TimeFrequencyMatrixAnalyzer::analyze(left, right, n, sampleRate);
    const auto shortTerm = qarn::LoudnessAnalyzer::shortTermSeries(left, right, n, sampleRate);
    qarn::MixAnalysisReport report;
    report.loudness = mix::loudnessDomain(left, right, n, sampleRate, shortTerm);
    report.spectrum = mix::spectrumDomain(matrix);
    report.dynamics = mix::dynamicsDomain(left, right, n, matrix);
    report.stereo = mix::stereoDomain(left, right, n);
    report.time = mix::timeDomain(matrix);
    report.sampleRate = sampleRate;
    report.durationSec = double(n) / sampleRate;
    return report;
}

void WholeReportDomainByDomain(benchmark::State& state) {
    const Material& m = material();
    if (domainByDomain(m.left.data(), m.right.data(), int64_t(m.left.size()), rate) !=
        qarn::MixAnalyzer::analyze(m.left, &m.right, rate))
        state.SkipWithError("the whole report differs from the domains one by one");
    for (auto _ : state) {
        auto report = domainByDomain(m.left.data(), m.right.data(), int64_t(m.left.size()), rate);
        benchmark::DoNotOptimize(report);
    }
    realtime(state);
}

struct MaskingTracks {
    qarn::TimeFrequencyMatrix target;
    std::vector<qarn::MaskingCompetitor> competitors;
    MaskingTracks() {
        const Material& m = material();
        target = qarn::TimeFrequencyMatrixAnalyzer::analyze(m.left, nullptr, rate);
        competitors.push_back({"right", qarn::TimeFrequencyMatrixAnalyzer::analyze(m.right, nullptr, rate)});
        competitors.push_back({"mix", qarn::TimeFrequencyMatrixAnalyzer::analyze(m.left, &m.right, rate)});
        quiet = competitors;
        for (auto& c : quiet) {
            for (auto& row : c.matrix.frames) {
                for (float& level : row) level -= 12.0f;
            }
        }
    }
    std::vector<qarn::MaskingCompetitor> quiet;
};

const MaskingTracks& maskingTracks() {
    static const MaskingTracks tracks;
    return tracks;
}

// Arg 0: the densest case; 1: nothing masked.
void Masking(benchmark::State& state) {
    const MaskingTracks& tracks = maskingTracks();
    const auto& competitors = state.range(0) == 0 ? tracks.competitors : tracks.quiet;
    const std::vector<qarn::TempoSlot> tempo{qarn::TempoSlot(0, 120)};
    std::size_t regions = 0;
    for (auto _ : state) {
        auto report = qarn::MaskingAnalyzer::analyze("left", tracks.target, competitors, tempo);
        regions = report.regions.size();
        benchmark::DoNotOptimize(report);
    }
    state.counters["regions"] = double(regions);
    realtime(state);
}

struct EngineProject {
    qarn::bench::MixBenchProject project;
    std::string fingerprint = qarn::SpectrogramFingerprint::audioFingerprint(project.request);
    qarn::MixdownResult rendered = qarn::MixdownRenderer::render(project.request);
};

EngineProject& engineProject() {
    static EngineProject p;
    return p;
}

void songRealtime(benchmark::State& state) {
    const double song = engineProject().rendered.durationSec;
    state.counters["realtime"] = benchmark::Counter(song * double(state.iterations()), benchmark::Counter::kIsRate);
}

void EngineRenderAlone(benchmark::State& state) {
    EngineProject& p = engineProject();
    for (auto _ : state) {
        auto result = qarn::MixdownRenderer::render(p.project.request);
        benchmark::DoNotOptimize(result.peak);
    }
    songRealtime(state);
}

void EngineMatrixAlone(benchmark::State& state) {
    const auto& channels = engineProject().rendered.buffer.channels;
    for (auto _ : state) {
        auto matrix = qarn::TimeFrequencyMatrixAnalyzer::analyze(channels[0], &channels[1], 48000);
        benchmark::DoNotOptimize(matrix);
    }
    songRealtime(state);
}

// Arg 0: the render as delivered (its true peak taken when the ceiling left the samples as
// walked); 1: the same samples with the true peak walked again.
void EngineMeasurement(benchmark::State& state) {
    EngineProject& p = engineProject();
    qarn::MixdownResult walked = p.rendered;
    walked.finalTruePeak.reset();
    const qarn::MixdownResult& measured = state.range(0) == 0 ? p.rendered : walked;
    for (auto _ : state) {
        qarn::TimeFrequencyMatrixCache::shared().clearMemory();
        auto report = qarn::MixAnalysisEngine::measure(measured, 48000, p.fingerprint, "mix", std::nullopt,
                                                       std::nullopt);
        benchmark::DoNotOptimize(report);
    }
    state.counters["ceiling_gain"] = p.rendered.ceilingGain;
    state.counters["peak_taken"] = measured.finalTruePeak ? 1 : 0;
    songRealtime(state);
}

// The engine's measurement with the domain operations one by one on one thread, as it ran before.
void EngineMeasurementDomainByDomain(benchmark::State& state) {
    EngineProject& p = engineProject();
    const auto& channels = p.rendered.buffer.channels;
    const int64_t n = int64_t(channels[0].size());
    qarn::TimeFrequencyMatrixCache::shared().clearMemory();
    if (domainByDomain(channels[0].data(), channels[1].data(), n, 48000) !=
        qarn::MixAnalysisEngine::measure(p.rendered, 48000, p.fingerprint, "mix", std::nullopt, std::nullopt))
        state.SkipWithError("the engine's measurement differs from the domains one by one");
    for (auto _ : state) {
        auto report = domainByDomain(channels[0].data(), channels[1].data(), n, 48000);
        benchmark::DoNotOptimize(report);
    }
    songRealtime(state);
}

// One analysis through the engine, as the tool runs it, waiting on the main loop.
void analyzeOnce(const EngineProject& p) {
    bool done = false;
    qarn::MixAnalysisEngine::analyze(p.project.request, p.fingerprint, "mix", std::nullopt, std::nullopt,
                                     [&](qarn::MixAnalysisEngine::Outcome outcome) {
                                         if (!std::holds_alternative<qarn::MixAnalysisReport>(outcome)) std::abort();
                                         done = true;
                                     });
    qarn::MainLoop::shared().runUntil([&] { return done; }, 600);
}

// Arg 0: fresh (both caches emptied first); 1: answered from the report cache.
void EngineAnalysis(benchmark::State& state) {
    EngineProject& p = engineProject();
    const bool cached = state.range(0) == 1;
    if (cached) analyzeOnce(p);
    for (auto _ : state) {
        if (!cached) {
            qarn::MixAnalysisEngine::resetReportCache();
            qarn::TimeFrequencyMatrixCache::shared().clearMemory();
        }
        analyzeOnce(p);
    }
    songRealtime(state);
}

}  // namespace

// Wall time, and the CPU time of every thread of the process: the measurement runs its parts on
// the worker pool.
BENCHMARK(EngineRenderAlone)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineMatrixAlone)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EngineMeasurement)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EngineMeasurementDomainByDomain)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EngineAnalysis)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineAnalysis)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorBareFFT)->Unit(benchmark::kMillisecond);
BENCHMARK(Matrix)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MatrixStreamed4096)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeReport)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WholeReportDomainByDomain)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Masking)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
