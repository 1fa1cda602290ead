// Display analysis over a 3-minute, 16-track project at 48 kHz (the first 16 MIDI tracks of the
// offline render bench project, MixBenchProject.h, on its instruments):
//
//   BareRender   the render with no sink at all: the floor.
//   FullPath     DisplayAnalysisCoordinator::renderFull with a progress callback: the same render
//                with the mix streamed into its matrix and every track analysed from its blocks,
//                the matrices stored in the memory cache. Counter "to_bare": its time over the
//                floor's of this run (run BareRender first, the default order). Goal: at most 1.15.
//                Both report "cpu_s", the process's CPU seconds (user and system) per render, and
//                FullPath "cpu_to_bare", the ratio of the two: the analysis's own cost, which the
//                shared machine's load blurs less than the wall clock. "cells_fnv" is a checksum of
//                every cell of the mix and track matrices, to compare the results of two builds.
//   WindowRows10 SpanMath::windowRows of 10 columns in the middle of the rendered mix, against
//   WholeMatrix  the whole-buffer analysis of the same mix. Counter "per_column_to_whole": the cost
//                of one column of windowRows over one column of the whole analysis.
//   StreamedTracks the analysis alone, on one thread: four tracks of the project (a multi-sample
//                with an EQ, two generators, the drum kit) and the mix, captured from one render,
//                fed to the render path's accumulators in render-sized blocks. Counter
//                "us_per_column": microseconds per stereo column, the analysis's CPU cost without
//                the render's noise.
//   SpanPatchOneNote after a full render of the project (without the master limiter, whose
//                look-ahead rules a patch out), one note at second 10 raised a whole
//                tone and the edit patched by span (timed), then the edited project rendered in
//                full as FullPath does (timed). Counters: "to_full" the patch over the full render
//                of the edited project (goal at most 0.25); "solo_share", "prefix_share" and
//                "columns_share" the patch's time in the two solo renders of the edited track, in
//                the mix render up to the chunk after the edit, and in the rest (waveform
//                comparison, column analysis, splicing, the cache).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "MixBenchProject.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "analysis/display/RenderMatrixAccumulator.h"
#include "analysis/display/SpanMath.h"
#include "audio/mix/PlaybackTimelineBuilder.h"
#include "platform/UUID.h"

namespace {

using namespace qarn;
using Coordinator = DisplayAnalysisCoordinator;

constexpr int kTracks = 16;

struct Project {
    std::filesystem::path home;
    MixdownRequest request;
    std::unique_ptr<MixdownResult> rendered;
    double bareSeconds = 0;
    double bareCpuSeconds = 0;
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
        // Fixed identifiers: the mix's rounding follows the order of its tracks' identifiers, so
        // random ones give every run a mix of its own, and "cells_fnv" could not compare builds.
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            std::array<std::uint8_t, 16> bytes{};
            bytes[0] = 0xd1;
            bytes[15] = std::uint8_t(t);
            tracks[t].id = UUID(bytes);
        }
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

// User and system CPU seconds of the whole process so far (every thread).
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto toSeconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// 32-bit FNV-1a over the bits of every cell, mix first, then the tracks in identifier order.
double cellChecksum(const Coordinator::Outcome& outcome) {
    std::uint32_t hash = 2166136261u;
    const auto add = [&hash](const TimeFrequencyMatrix& m) {
        for (const auto& column : m.frames)
            for (const float cell : column) {
                std::uint32_t bits;
                std::memcpy(&bits, &cell, sizeof bits);
                for (int b = 0; b < 4; ++b) hash = (hash ^ ((bits >> (8 * b)) & 0xffu)) * 16777619u;
            }
    };
    if (outcome.mix) add(*outcome.mix);
    for (const auto& [id, matrix] : outcome.perTrack) add(matrix);
    return double(hash);
}

void BareRender(benchmark::State& state) {
    Project& p = project();
    const Coordinator::RenderFunction render = Coordinator::offlineRenderer();
    for (auto _ : state) {
        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        MixdownResult result = render(Coordinator::RenderJob{p.request, std::nullopt, std::nullopt, {}, false}, {}, {});
        p.bareSeconds = seconds(start);
        p.bareCpuSeconds = cpuSeconds() - cpuStart;
        state.SetIterationTime(p.bareSeconds);
        p.rendered = std::make_unique<MixdownResult>(std::move(result));
    }
    state.counters["x_realtime"] = bench::mix_project_detail::kSongSeconds / p.bareSeconds;
    state.counters["cpu_s"] = p.bareCpuSeconds;
}

void FullPath(benchmark::State& state) {
    Project& p = project();
    int progressCalls = 0;
    double elapsed = 0;
    double cpu = 0;
    double checksum = 0;
    for (auto _ : state) {
        TimeFrequencyMatrixCache::shared().clearMemory();
        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        auto result = Coordinator::renderFull(p.request, "bench", Coordinator::offlineRenderer(),
                                              [&](const TimeFrequencyMatrix&, IndexRange) { ++progressCalls; });
        elapsed = seconds(start);
        cpu = cpuSeconds() - cpuStart;
        state.SetIterationTime(elapsed);
        benchmark::DoNotOptimize(result.first.mix);
        checksum = cellChecksum(result.first);
    }
    state.counters["x_realtime"] = bench::mix_project_detail::kSongSeconds / elapsed;
    state.counters["progress_calls"] = progressCalls;
    state.counters["cpu_s"] = cpu;
    state.counters["cells_fnv"] = checksum;
    if (p.bareSeconds > 0) state.counters["to_bare"] = elapsed / p.bareSeconds;
    if (p.bareCpuSeconds > 0) state.counters["cpu_to_bare"] = cpu / p.bareCpuSeconds;
}

const PCMSampleBuffer& mix() {
    Project& p = project();
    if (!p.rendered)
        p.rendered = std::make_unique<MixdownResult>(Coordinator::offlineRenderer()(
            Coordinator::RenderJob{p.request, std::nullopt, std::nullopt, {}, false}, {}, {}));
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

void StreamedTracks(benchmark::State& state) {
    Project& p = project();
    constexpr std::size_t kStreams = 4;
    static const std::vector<std::vector<float>> captured = [&p] {
        // Track 0..3 left and right, then the mix; reserved first, so the sink never allocates.
        const std::size_t frames = std::size_t(MixdownRenderer::contentTotalFrames(p.request));
        std::vector<std::vector<float>> planes(2 * kStreams + 2);
        for (auto& plane : planes) plane.reserve(frames);
        std::map<std::string, std::size_t> index;
        for (const auto& [id, events] : p.request.timeline->tracks)
            if (index.size() < kStreams) index.emplace(id, index.size());
        const Coordinator::TrackSink sink = [&](const std::string& id, const float* left, const float* right,
                                                std::int64_t n) {
            const auto found = index.find(id);
            if (found == index.end()) return;
            auto& l = planes[2 * found->second];
            auto& r = planes[2 * found->second + 1];
            l.insert(l.end(), left, left + n);
            r.insert(r.end(), right, right + n);
        };
        MixdownResult result = Coordinator::offlineRenderer()(
            Coordinator::RenderJob{p.request, std::nullopt, std::nullopt, {}, false}, sink, {});
        planes[2 * kStreams] = result.buffer.channels[0];
        planes[2 * kStreams + 1] = result.buffer.channels[1];
        return planes;
    }();
    const std::int64_t block = p.request.blockSize;
    std::int64_t columns = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        columns = 0;
        for (std::size_t s = 0; s + 1 < captured.size(); s += 2) {
            const std::int64_t frames = std::int64_t(captured[s].size());
            RenderMatrixAccumulator acc(p.request.sampleRate, frames);
            for (std::int64_t at = 0; at < frames; at += block)
                acc.append(captured[s].data() + at, captured[s + 1].data() + at, std::min(block, frames - at));
            columns += acc.completedColumns();
            benchmark::DoNotOptimize(acc);
        }
        const double elapsed = seconds(start);
        state.SetIterationTime(elapsed);
        state.counters["us_per_column"] = elapsed * 1e6 / double(std::max<std::int64_t>(columns, 1));
    }
    state.counters["columns"] = double(columns);
}

// The project with the first note at or after second 10 of the first track that has one raised
// by two semitones.
MixdownRequest oneNoteEdit(const MixdownRequest& base) {
    MixdownRequest edited = base;
    const std::uint32_t tick = 10 * 2 * 480;  // second 10 at 120 BPM
    for (auto& [id, events] : edited.timeline->tracks)
        for (auto& note : events.notes)
            if (note.onTick >= tick) {
                note.note = std::uint8_t(note.note + 2);
                return edited;
            }
    return edited;
}

void SpanPatchOneNote(benchmark::State& state) {
    Project& p = project();
    // The limiter's look-ahead shifts the master chunks, which leaves no peak ledger to patch
    // with: the patch is measured on the project without it.
    MixdownRequest base = p.request;
    std::erase_if(base.masterEffects, [](const EffectSlot& slot) { return slot.builtinType() == EffectType::limiter; });
    const MixdownRequest edited = oneNoteEdit(base);
    const Coordinator::RenderFunction offline = Coordinator::offlineRenderer();
    double soloSeconds = 0, prefixSeconds = 0, patchSeconds = 0, fullSeconds = 0;
    const Coordinator::RenderFunction timed = [&](const Coordinator::RenderJob& job, const Coordinator::TrackSink& sink,
                                                  const CancellationToken& token) {
        const auto start = std::chrono::steady_clock::now();
        MixdownResult result = offline(job, sink, token);
        // The patch's mix render carries a peak hint; solo renders never do.
        (job.ceilingTruePeakHint ? prefixSeconds : soloSeconds) += seconds(start);
        return result;
    };
    std::size_t patchColumns = 0;
    for (auto _ : state) {
        TimeFrequencyMatrixCache::shared().clearMemory();
        const auto first = Coordinator::renderFull(base, "span-base", offline, {});
        const Coordinator::SpanPlan plan = Coordinator::plan(*first.second, edited);
        const auto* patch = std::get_if<Coordinator::Patch>(&plan);
        if (!patch) {
            state.SkipWithError(std::get<Coordinator::FullRender>(plan).reason.c_str());
            return;
        }
        soloSeconds = prefixSeconds = 0;
        auto start = std::chrono::steady_clock::now();
        const auto patched = Coordinator::renderSpanPatch(edited, "span-edited", *first.second, patch->changed,
                                                          patch->newTotal, timed);
        patchSeconds = seconds(start);
        if (patched.first.mixPatchColumns)
            patchColumns = std::size_t(patched.first.mixPatchColumns->upper - patched.first.mixPatchColumns->lower);

        TimeFrequencyMatrixCache::shared().clearMemory();
        start = std::chrono::steady_clock::now();
        auto full = Coordinator::renderFull(edited, "span-full", offline,
                                            [](const TimeFrequencyMatrix&, IndexRange) {});
        fullSeconds = seconds(start);
        state.SetIterationTime(patchSeconds);
        benchmark::DoNotOptimize(full.first.mix);
    }
    state.counters["patch_s"] = patchSeconds;
    state.counters["full_s"] = fullSeconds;
    state.counters["to_full"] = patchSeconds / fullSeconds;
    state.counters["solo_share"] = soloSeconds / patchSeconds;
    state.counters["prefix_share"] = prefixSeconds / patchSeconds;
    state.counters["columns_share"] = (patchSeconds - soloSeconds - prefixSeconds) / patchSeconds;
    state.counters["patched_columns"] = double(patchColumns);
}

BENCHMARK(BareRender)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(FullPath)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(WholeMatrix)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WindowRows10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(StreamedTracks)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SpanPatchOneNote)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
