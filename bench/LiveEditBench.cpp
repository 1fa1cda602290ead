// A one-note edit while the 200-track, 100,000-note bench project plays on the stepped null device:
// the time from the refresh's start (the 16 ms debounce left out) through the background build of
// both timelines to the swap on the main thread that makes the edit audible. The build runs inline
// here, so the measured time is the whole path on one thread.
//
// Floor in the same run: BM_SampleTimelineAlone, building the sample timeline of the same project
// (tick timeline, then samples) and nothing else. Goal: the edit within 1.2× of the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LargeProject.h"
#include "SteppedOutput.h"
#include "arranger/Arranger.h"
#include "audio/devices/AudioSession.h"
#include "audio/mix/SampleTimelineBuilder.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/sources/SilentSource.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"

namespace {

struct LiveRig {
    qarn::EventLoop loop;
    qarn::RetireQueue queue{loop};
    std::shared_ptr<qarn::NullAudioBackend> device = std::make_shared<qarn::NullAudioBackend>(
        qarn::NullAudioBackend::Mode::stepped, std::vector<qarn::AudioBackendDevice>{steppedOutput(256)});
    std::unique_ptr<qarn::AudioSession> session;
    std::shared_ptr<qarn::PlaybackEngine> engine;
    std::shared_ptr<qarn::Arranger> arranger = std::make_shared<qarn::Arranger>();

    LiveRig() {
        device->setDefaultOutputDevice("null:Out");
        session = std::make_unique<qarn::AudioSession>(device, loop, queue);
        qarn::PlaybackEngine::Services services;
        services.session = session.get();
        services.loop = &loop;
        services.retireQueue = &queue;
        services.background = [](std::function<void()> job) { job(); };
        engine = std::make_shared<qarn::PlaybackEngine>(services);
        engine->playbackBackendFactory = [](const std::string&, double) {
            return std::shared_ptr<qarn::SamplerBackend>(std::make_shared<qarn::SilentSource>());
        };
        arranger->setArrangement(qarn::bench::largeProject());
        arranger->setMixPlayer(engine);
        arranger->performPlay(0, *engine);
        device->step(256);
        loop.drain();
    }
    ~LiveRig() {
        engine->stop();
        arranger->setMixPlayer(nullptr);
        engine.reset();
        session.reset();
        loop.drain();
    }
};

void BM_OneNoteEditToSwap(benchmark::State& state) {
    LiveRig rig;
    const auto& first = rig.arranger->arrangement().tracks.front();
    const std::string trackID = first.id.string();
    const qarn::NoteEditor::NoteIDs note{first.blocks.front().notes.front().id.string()};
    std::uint8_t pitch = 37;
    for (auto _ : state) {
        pitch = pitch == 37 ? 38 : 37;
        rig.arranger->updateNotes(trackID, note, std::nullopt,
                                  qarn::NoteEditor::NoteChanges(pitch, std::nullopt, std::nullopt, std::nullopt));
        // The refresh a request starts 16 ms later, started at once: no timer is left to fire.
        const auto swaps = rig.engine->liveSwapCount();
        const auto start = std::chrono::steady_clock::now();
        rig.engine->applyPlaybackRefresh(rig.engine->refreshGeneration());
        rig.loop.drain();
        const auto end = std::chrono::steady_clock::now();
        if (rig.engine->liveSwapCount() != swaps + 1) {
            state.SkipWithError(rig.engine->isPlaying() ? "the edit did not swap" : "not playing");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        rig.device->step(256);
        rig.loop.drain();
    }
}
BENCHMARK(BM_OneNoteEditToSwap)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SampleTimelineAlone(benchmark::State& state) {
    const qarn::Arrangement project = qarn::bench::largeProject();
    for (auto _ : state) {
        auto timeline = qarn::SampleTimelineBuilder::build(project, {}, 48000, true, {});
        benchmark::DoNotOptimize(timeline);
    }
}
BENCHMARK(BM_SampleTimelineAlone)->Unit(benchmark::kMillisecond);

}  // namespace
