// Building the playback timeline of a large project (200 tracks, 100,000 notes, controller data)
// as the transport starts, against a floor that only copies the notes and controllers it reads
// into per-track lists under the same keys.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "LargeProject.h"
#include "audio/mix/PlaybackTimelineBuilder.h"

namespace {

using namespace qarn;

// The floor: every note and controller of every track copied as a timeline event, no sorting,
// routing or clamping.
PlaybackTimeline copyFloor(const Arrangement& arrangement) {
    PlaybackTimeline timeline;
    timeline.tempoSlots = arrangement.tempos;
    timeline.timeSignatures = arrangement.timeSignatures;
    for (const auto& track : arrangement.tracks) {
        auto& events = timeline.tracks[track.id.string()];
        size_t notes = 0;
        size_t controls = 0;
        for (const auto& block : track.blocks) {
            notes += block.notes.size();
            controls += block.ccEvents.size();
        }
        events.notes.reserve(notes);
        events.controls.reserve(controls);
        for (const auto& block : track.blocks) {
            const auto start = static_cast<uint32_t>(block.startTick);
            for (const auto& note : block.notes)
                events.notes.push_back(
                    {start + note.startTick, start + note.startTick + note.durationTicks, note.note, note.velocity});
            for (const auto& cc : block.ccEvents)
                events.controls.push_back({start + cc.startTick, PlaybackTimeline::CC{cc.controller, cc.value}});
        }
    }
    return timeline;
}

void BM_TimelineCopyFloor(benchmark::State& state) {
    const Arrangement project = bench::largeProject();
    for (auto _ : state) benchmark::DoNotOptimize(copyFloor(project));
}
BENCHMARK(BM_TimelineCopyFloor)->Unit(benchmark::kMillisecond);

void BM_TimelineBuild(benchmark::State& state) {
    const Arrangement project = bench::largeProject();
    for (auto _ : state) benchmark::DoNotOptimize(PlaybackTimelineBuilder::build(project, {}, true));
}
BENCHMARK(BM_TimelineBuild)->Unit(benchmark::kMillisecond);

// The same project with every track's blocks in reverse order and a velocity curve, so the sorts
// and the velocity response do their work.
void BM_TimelineBuildUnsortedCurved(benchmark::State& state) {
    Arrangement project = bench::largeProject();
    for (auto& track : project.tracks) {
        std::reverse(track.blocks.begin(), track.blocks.end());
        std::vector<uint8_t> curve(127);
        for (int i = 0; i < 127; ++i) curve[i] = static_cast<uint8_t>(127 - i);
        track.velocityCurve = curve;
    }
    for (auto _ : state) benchmark::DoNotOptimize(PlaybackTimelineBuilder::build(project, {}, true));
}
BENCHMARK(BM_TimelineBuildUnsortedCurved)->Unit(benchmark::kMillisecond);

// Layered tracks: 40 parents of 4 layers each, every layer with a key window.
void BM_TimelineBuildLayered(benchmark::State& state) {
    Arrangement project = bench::largeProject();
    std::vector<Track> tracks;
    for (size_t i = 0; i + 4 < project.tracks.size(); i += 5) {
        Track parent = project.tracks[i];
        parent.isAggregate = true;
        tracks.push_back(parent);
        for (int l = 0; l < 4; ++l) {
            Track layer("gm-0");
            layer.aggregateID = parent.id;
            layer.layerFilter = LayerFilter(l * 32, l * 32 + 31, 1, 127, 0);
            tracks.back().layerIDs.push_back(layer.id);
            tracks.push_back(layer);
        }
    }
    project.tracks = tracks;
    for (auto _ : state) benchmark::DoNotOptimize(PlaybackTimelineBuilder::build(project, {}, true));
}
BENCHMARK(BM_TimelineBuildLayered)->Unit(benchmark::kMillisecond);

}  // namespace
