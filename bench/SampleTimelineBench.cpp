// Building the sample timeline of a large arrangement against a plain stable sort of the same
// events (the floor: the sample timeline's records copied and sorted), and the hub's per-block dispatch of one dense
// track at two track lengths (equal figures show that a block finds its events without walking the track).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "audio/mix/SampleDispatchHub.h"
#include "audio/mix/SampleTimelineBuilder.h"
#include "audio/sources/SamplerBackend.h"

namespace {

using namespace qarn;

// 64 tracks, 100,000 notes in all, lines of legato notes with controllers and bends.
const PlaybackTimeline& arrangement() {
    static const PlaybackTimeline timeline = [] {
        PlaybackTimeline result;
        std::mt19937 random(5);
        result.tempoSlots = {TempoSlot(0, 120), TempoSlot(96000, 90), TempoSlot(480000, 140)};
        for (int t = 0; t < 64; ++t) {
            auto& events = result.tracks["track-" + std::to_string(t)];
            uint32_t tick = 0;
            for (int n = 0; n < 100000 / 64 + (t < 100000 % 64 ? 1 : 0); ++n) {
                const uint32_t length = 60 + random() % 400;
                events.notes.push_back({tick, tick + length, static_cast<uint8_t>(40 + random() % 40),
                                        static_cast<uint8_t>(1 + random() % 127)});
                tick += random() % 5 == 0 ? length + 30 : length;
                if (n % 8 == 0)
                    events.controls.push_back({tick, PlaybackTimeline::CC{7, static_cast<uint8_t>(n % 128)}});
                if (n % 16 == 0)
                    events.controls.push_back({tick, PlaybackTimeline::PitchBend{uint16_t(8192 + n % 500)}});
            }
        }
        return result;
    }();
    return timeline;
}

std::map<std::string, SoloTrackGlide::Config> glideOnEight() {
    std::map<std::string, SoloTrackGlide::Config> configs;
    for (int t = 0; t < 64; t += 8)
        configs.insert({"track-" + std::to_string(t),
                        SoloTrackGlide::Config(80, 12, GlideSamplePolicy::hold, t % 16 == 0, 12,
                                               SoloTrackGlide::GlideCurve::easeOut, GlideRegionTable::empty())});
    return configs;
}

void BM_BuildSampleTimeline(benchmark::State& state) {
    const auto& timeline = arrangement();
    const auto configs = glideOnEight();
    for (auto _ : state) {
        auto built = SampleTimelineBuilder::build(timeline, 48000, configs);
        benchmark::DoNotOptimize(built);
    }
    state.SetLabel("64 tracks, 100000 notes, glide on 8");
}
BENCHMARK(BM_BuildSampleTimeline)->Unit(benchmark::kMillisecond);

// The same without glide: what the conversion alone costs.
void BM_BuildSampleTimelineWithoutGlide(benchmark::State& state) {
    const auto& timeline = arrangement();
    for (auto _ : state) {
        auto built = SampleTimelineBuilder::build(timeline, 48000, {});
        benchmark::DoNotOptimize(built);
    }
}
BENCHMARK(BM_BuildSampleTimelineWithoutGlide)->Unit(benchmark::kMillisecond);

// Every track's notes and controls copied and sorted stably by position.
template <class Tracks, class NoteAt, class ControlAt>
void sortCopies(benchmark::State& state, const Tracks& tracks, NoteAt noteAt, ControlAt controlAt) {
    for (auto _ : state) {
        Tracks sorted;
        for (const auto& [id, events] : tracks) {
            auto copy = events;
            std::stable_sort(copy.notes.begin(), copy.notes.end(),
                             [&](const auto& x, const auto& y) { return noteAt(x) < noteAt(y); });
            std::stable_sort(copy.controls.begin(), copy.controls.end(),
                             [&](const auto& x, const auto& y) { return controlAt(x) < controlAt(y); });
            sorted.emplace(id, std::move(copy));
        }
        benchmark::DoNotOptimize(sorted);
    }
}

// The floor: the sample timeline's own records (the same memory the build fills), sorted.
void BM_StableSortFloor(benchmark::State& state) {
    static const SampleTimeline built = SampleTimelineBuilder::build(arrangement(), 48000, glideOnEight());
    sortCopies(
        state, built.tracks, [](const SampleTimeline::Note& n) { return n.onSample; },
        [](const SampleTimeline::SampledControl& c) { return c.sample; });
}
BENCHMARK(BM_StableSortFloor)->Unit(benchmark::kMillisecond);

// The tick records of the input, sorted the same way: smaller records and no glide events.
void BM_StableSortTickRecords(benchmark::State& state) {
    sortCopies(
        state, arrangement().tracks, [](const PlaybackTimeline::Note& n) { return n.onTick; },
        [](const PlaybackTimeline::TimedControl& c) { return c.tick; });
}
BENCHMARK(BM_StableSortTickRecords)->Unit(benchmark::kMillisecond);

class CountingBackend : public SamplerBackend {
public:
    LoadResult loadSound(const Sound&, const URLResolver&) override { return {}; }
    void noteOn(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t delay) override { count += 1 + delay; }
    void noteOff(std::uint8_t, std::uint8_t, std::uint32_t delay) override { count += 1 + delay; }
    void cc(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t delay) override { count += 1 + delay; }
    void pitchBend(std::uint8_t, std::uint16_t, std::uint32_t delay) override { count += 1 + delay; }
    void allNotesOff() override { ++count; }
    void setPan(float) override {}
    void setEffectChain(zfx_chain*) override {}
    void setEffectChain(zfx_chain*, std::shared_ptr<const ZFXProcessor>) override {}
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer>) override {}
    void setGain(float) override {}
    std::string debugLabel() const override { return {}; }
    void setDebugLabel(std::string) override {}
    void renderQuantum(float*, float*, std::int64_t) override {}
    uint64_t count = 0;
};

// A dense track: a note every 256 samples, each 600 long, and a controller every 128 samples.
SampleTimeline denseTrack(uint64_t notes) {
    SampleTimeline timeline;
    auto& track = timeline.tracks["dense"];
    for (uint64_t n = 0; n < notes; ++n) {
        track.notes.push_back({n * 256, n * 256 + 600, static_cast<uint8_t>(40 + n % 40), 100});
        track.controls.push_back({n * 256, SampleTimeline::CC{11, static_cast<uint8_t>(n % 128)}});
        track.controls.push_back({n * 256 + 128, SampleTimeline::PitchBend{static_cast<uint16_t>(n % 16384)}});
    }
    return timeline;
}

// Per track and block of 512 frames, in the middle of a track of `range(0)` notes; with
// `loopFrames`, in a loop of that many frames there.
void runDispatch(benchmark::State& state, uint64_t loopFrames) {
    const auto notes = static_cast<uint64_t>(state.range(0));
    SampleDispatchHub hub;
    hub.swap(denseTrack(notes));
    CountingBackend backend;
    const std::function<void(float)> pan;
    const uint64_t middle = notes * 256 / 2;
    if (loopFrames > 0) hub.setLoop(middle, middle + loopFrames);
    hub.clock.seek(middle);
    double timestamp = 0;
    int blocks = 0;
    for (auto _ : state) {
        // Without a loop the clock runs on: it goes back before it leaves the middle.
        if (loopFrames == 0 && ++blocks == 1000) {
            state.PauseTiming();
            hub.clock.seek(middle);
            blocks = 0;
            state.ResumeTiming();
        }
        const auto range = hub.beginBlock(++timestamp, 512);
        hub.dispatch("dense", backend, 1, pan, range);
    }
    benchmark::DoNotOptimize(backend.count);
    state.SetLabel(std::to_string(notes) + " notes");
}

void BM_Dispatch(benchmark::State& state) { runDispatch(state, 0); }
BENCHMARK(BM_Dispatch)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kNanosecond);

// The same in a loop of 1,000 samples in the middle of the track: every block of 512 frames is cut
// at the loop end once or twice, and its notes are found again at the loop start. Against
// BM_Dispatch, what the loop costs.
void BM_DispatchLooping(benchmark::State& state) { runDispatch(state, 1000); }
BENCHMARK(BM_DispatchLooping)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kNanosecond);

}  // namespace
