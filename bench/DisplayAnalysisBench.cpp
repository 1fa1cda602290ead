// Display analysis over a 3-minute, 16-track project at 48 kHz (the first 16 MIDI tracks of the
// offline render bench project, MixBenchProject.h, on its instruments):
//
//   BareRender   the render with no sink at all: the floor.
//   FullPath     DisplayAnalysisCoordinator::renderFull with a progress callback: the same render
//                with the mix streamed into its matrix and every track analysed from its blocks,
//                the matrices stored in the memory cache. Counter "to_bare": its time over the
//                floor's of this run (run BareRender first, the default order). Goal: at most 1.15.
//   WindowRows10 SpanMath::windowRows of 10 columns in the middle of the rendered mix, against
//   WholeMatrix  the whole-buffer analysis of the same mix. Counter "per_column_to_whole": the cost
//                of one column of windowRows over one column of the whole analysis.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "MixBenchProject.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "analysis/display/SpanMath.h"
#include "audio/mix/PlaybackTimelineBuilder.h"

namespace {

using namespace qarn;
using Coordinator = DisplayAnalysisCoordinator;

constexpr int kTracks = 16;

struct Project {
    std::filesystem::path home;
    MixdownRequest request;
    std::unique_ptr<MixdownResult> rendered;
    double bareSeconds = 0;
    double wholeSecondsPerColumn = 0;

    Project() {
        using namespace bench::mix_project_detail;
        char pattern[] = "/tmp/q-displaybench-XXXXXX";
        home = mkdtemp(pattern);
        setenv("QARN_APP_SUPPORT_HOME", home.c_str(), 1);
        installSounds();
        Arrangement song("display bench");
        std::vector<Track> tracks = midiTracks();
        tracks.resize(kTracks);
        song.tracks = tracks;
        request.timeline = PlaybackTimelineBuilder::build(song, {}, true);
        request.sampleRate = kRate;
        request.tailSec = 0;
        for (std::size_t t = 0; t < song.tracks.size(); ++t) {
            const std::string id = song.tracks[t].id.string();
            // A key in the MIDI map gives the track its fingerprint; the timeline plays it.
            request.midiData[id] = {std::uint8_t(t)};
            request.trackSoundIDs[id] = song.tracks[t].soundID;
            request.trackVolumes[id] = -10;
            request.trackPans[id] = float((t % 9) * 20) - 80;
            if (t % 2 == 0) request.trackEffects[id] = {EffectSlot(EffectType::eq, {}, 1.0f)};
        }
        request.masterEffects = {EffectSlot(EffectType::eq, {}, 1.0f), EffectSlot(EffectType::limiter, {}, 1.0f)};
    }
    ~Project() {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
};

Project& project() {
    static Project p;
    return p;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BareRender(benchmark::State& state) {
    Project& p = project();
    const Coordinator::RenderFunction render = Coordinator::offlineRenderer();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        MixdownResult result = render(Coordinator::RenderJob{p.request, std::nullopt, std::nullopt, {}}, {}, {});
        p.bareSeconds = seconds(start);
        state.SetIterationTime(p.bareSeconds);
        p.rendered = std::make_unique<MixdownResult>(std::move(result));
    }
    state.counters["x_realtime"] = bench::mix_project_detail::kSongSeconds / p.bareSeconds;
}

void FullPath(benchmark::State& state) {
    Project& p = project();
    int progressCalls = 0;
    double elapsed = 0;
    for (auto _ : state) {
        TimeFrequencyMatrixCache::shared().clearMemory();
        const auto start = std::chrono::steady_clock::now();
        auto result = Coordinator::renderFull(p.request, "bench", Coordinator::offlineRenderer(),
                                              [&](const TimeFrequencyMatrix&, IndexRange) { ++progressCalls; });
        elapsed = seconds(start);
        state.SetIterationTime(elapsed);
        benchmark::DoNotOptimize(result.first.mix);
    }
    state.counters["x_realtime"] = bench::mix_project_detail::kSongSeconds / elapsed;
    state.counters["progress_calls"] = progressCalls;
    if (p.bareSeconds > 0) state.counters["to_bare"] = elapsed / p.bareSeconds;
}

const PCMSampleBuffer& mix() {
    Project& p = project();
    if (!p.rendered)
        p.rendered = std::make_unique<MixdownResult>(
            Coordinator::offlineRenderer()(Coordinator::RenderJob{p.request, std::nullopt, std::nullopt, {}}, {}, {}));
    return p.rendered->buffer;
}

void WholeMatrix(benchmark::State& state) {
    const PCMSampleBuffer& buffer = mix();
    const auto& c = buffer.channels;
    std::int64_t columns = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        TimeFrequencyMatrix m = TimeFrequencyMatrixAnalyzer::analyze(c[0].data(), c[1].data(),
                                                                     std::int64_t(c[0].size()), buffer.sampleRate());
        const double elapsed = seconds(start);
        state.SetIterationTime(elapsed);
        columns = m.frameCount();
        project().wholeSecondsPerColumn = elapsed / double(std::max<std::int64_t>(columns, 1));
        benchmark::DoNotOptimize(m);
    }
    state.counters["columns"] = double(columns);
}

void WindowRows10(benchmark::State& state) {
    const PCMSampleBuffer& buffer = mix();
    const std::int64_t middle = TimeFrequencyMatrixAnalyzer::frameCount(std::int64_t(buffer.frameCount())) / 2;
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto rows = SpanMath::windowRows(buffer, {middle, middle + 10}, buffer.sampleRate());
        elapsed = seconds(start);
        state.SetIterationTime(elapsed);
        benchmark::DoNotOptimize(rows);
    }
    if (project().wholeSecondsPerColumn > 0)
        state.counters["per_column_to_whole"] = elapsed / 10 / project().wholeSecondsPerColumn;
}

BENCHMARK(BareRender)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(FullPath)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(WholeMatrix)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WindowRows10)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
