// Building the playback timeline of an audio track that holds one 10-minute 44.1 kHz stereo clip,
// for a 48 kHz engine:
// - cold (the base-buffer cache empty: read, resample to 48 kHz, place) against the sox program
//   converting the same file to 48 kHz (peer, whole-process wall time, output discarded); the goal
//   is within 1.5 times sox;
// - warm (the base buffer cached: look-up and the copy placed on the timeline) against a plain copy
//   of the cached buffer's planes (floor); the goal is within 2 times the copy.
// The fixture is made by sox (Debian's sox) in a temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "OutsideProgram.h"
#include "audio/sources/AudioClipBaseBufferCache.h"
#include "audio/sources/AudioClipTimelineBuilder.h"
#include "foundation/Logger.h"

namespace {

using namespace qarn;
namespace fs = std::filesystem;

struct TenMinutes {
    fs::path folder;
    bool made = false;
    TenMinutes() {
        char pattern[] = "/tmp/q-bench-XXXXXX";
        folder = mkdtemp(pattern);
        made = bench::runToEnd({"/usr/bin/sox", "-V1", "-r", "44100", "-n", "-c", "2", "-b", "16", file().string(),
                                "synth", "600", "sine", "220", "pinknoise", "gain", "-6"});
    }
    ~TenMinutes() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path file() const { return folder / "ten-minutes.wav"; }
};

TenMinutes& fixture() {
    static TenMinutes f;
    return f;
}

AudioClipTimelineBuilder::Built buildTrack(const AudioClip& clip) {
    return AudioClipTimelineBuilder::build(
        "bench", {clip}, std::nullopt, 48000, {TempoSlot(0, 120)}, 0, {TimeSignatureSlot(0, 4, 4)},
        [](double bar) { return bar * 2; }, "-");
}

AudioClip benchClip() { return AudioClip(ClipAssetRef::external(fixture().file().string()), 0, 600); }

void BM_ClipTimelineCold(benchmark::State& state) {
    if (!fixture().made) return state.SkipWithError("sox could not make the fixture");
    const AudioClip clip = benchClip();
    for (auto _ : state) {
        state.PauseTiming();
        AudioClipBaseBufferCache::clear();
        state.ResumeTiming();
        auto built = buildTrack(clip);
        if (built.timeline.size() != 1) return state.SkipWithError("the clip was not placed");
        benchmark::DoNotOptimize(built);
    }
}
BENCHMARK(BM_ClipTimelineCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ClipTimelineColdSoxPeer(benchmark::State& state) {
    if (!fixture().made) return state.SkipWithError("sox could not make the fixture");
    for (auto _ : state)
        if (!bench::runToEnd({"/usr/bin/sox", "-V1", fixture().file().string(), "-n", "rate", "48000"}))
            return state.SkipWithError("sox failed");
}
BENCHMARK(BM_ClipTimelineColdSoxPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ClipTimelineWarm(benchmark::State& state) {
    if (!fixture().made) return state.SkipWithError("sox could not make the fixture");
    const AudioClip clip = benchClip();
    buildTrack(clip);
    for (auto _ : state) {
        auto built = buildTrack(clip);
        if (built.timeline.size() != 1) return state.SkipWithError("the clip was not placed");
        benchmark::DoNotOptimize(built);
    }
}
BENCHMARK(BM_ClipTimelineWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClipTimelineWarmCopyFloor(benchmark::State& state) {
    if (!fixture().made) return state.SkipWithError("sox could not make the fixture");
    const AudioClip clip = benchClip();
    buildTrack(clip);
    const auto cached = AudioClipBaseBufferCache::get(AudioClipBaseBufferCache::Key(clip, 48000));
    if (!cached) return state.SkipWithError("nothing cached");
    for (auto _ : state) {
        std::vector<float> left = (*cached)[0];
        std::vector<float> right = (*cached)[1];
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
}
BENCHMARK(BM_ClipTimelineWarmCopyFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
