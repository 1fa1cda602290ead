/*
 * Measures how long a note-on from a virtual MIDI source takes to reach the hub's handler, the
 * main loop's callback and the last of four layered samplers, with a bare hand-off between two
 * threads as the floor. The sender and the receivers stamp the same monotonic clock, and each
 * iteration stores the difference in microseconds. The stamps or counters are zeroed before a send
 * and then waited on, so one event is in flight at a time. The percentiles are worked out after
 * the loop and come out as counters, which are the figures to read rather than the mean time per
 * iteration.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "SteppedOutput.h"
#include "audio/devices/AudioSession.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/sources/SfizzBackend.h"
#include "library/TrackSoundResolver.h"
#include "midi/MIDIInputMonitor.h"
#include "model/document/Track.h"
#include "platform/EventLoop.h"
#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "platform/VirtualMidiInputBackend.h"

namespace {

// Takes the samples by value, so sorting leaves the caller's list in its order. The index is
// rounded down, without interpolation: for 2000 samples, 0.99 gives 1979.01 and so element 1979 of
// the sorted list. An empty list gives 0.
double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(fraction * double(samples.size() - 1))];
}

// An empty toMain leaves the main-loop counters out. The floor uses this, and so reports under the
// same hub names as the path it is compared with.
void report(benchmark::State& state, const std::vector<double>& toHub, const std::vector<double>& toMain) {
    state.counters["hub_p50_us"] = percentile(toHub, 0.5);
    state.counters["hub_p99_us"] = percentile(toHub, 0.99);
    if (!toMain.empty()) {
        state.counters["main_p50_us"] = percentile(toMain, 0.5);
        state.counters["main_p99_us"] = percentile(toMain, 0.99);
    }
}

// One note-on from the virtual source: to the hub's handler on the input thread, and on to the
// monitor's main-loop callback.
void BM_VirtualSourceToHubAndMainLoop(benchmark::State& state) {
    // The main loop is shared by the whole process, so it is reset before and after the benchmark
    // to keep work from crossing between benchmarks.
    qarn::MainLoop::resetForTesting();
    auto backend = std::make_shared<qarn::VirtualMidiInputBackend>();
    auto hub = std::make_shared<qarn::MIDIRealtimeHub>();
    // Atomic because the input thread writes it while this thread reads it. mainAt below can be a
    // plain integer: its callback runs inside runUntil, on this thread.
    std::atomic<std::uint64_t> hubAt{0};
    hub->setHandler([&](const qarn::MIDIRealtimeHub::Event&) { hubAt.store(qarn::MonotonicClock::nowNanos()); });
    auto monitor = qarn::MIDIInputMonitor::create(backend, hub, 3600);
    std::uint64_t mainAt = 0;
    monitor->onNoteEvent = [&](std::uint8_t, bool, std::uint8_t, std::uint8_t) {
        mainAt = qarn::MonotonicClock::nowNanos();
    };
    auto source = backend->addSource("Bench", 1);
    monitor->start(std::nullopt);
    std::vector<double> toHub, toMain;
    for (auto _ : state) {
        // Zero stands for not yet arrived. A stamp left from the previous iteration would end the
        // wait at once and give a time from before the send.
        hubAt = 0;
        mainAt = 0;
        const std::uint64_t sentAt = qarn::MonotonicClock::nowNanos();
        // A note-on on the first channel: note 60, velocity 100.
        backend->send(source, {{0x90, 60, 100}});
        // The callback is delivered by running the main loop, so this thread has to pump it here;
        // a plain sleep would never see mainAt change.
        qarn::MainLoop::shared().runUntil([&] { return mainAt != 0; }, 5);
        toHub.push_back(double(hubAt.load() - sentAt) / 1000.0);
        toMain.push_back(double(mainAt - sentAt) / 1000.0);
    }
    report(state, toHub, toMain);
    monitor.reset();
    qarn::MainLoop::resetForTesting();
}
BENCHMARK(BM_VirtualSourceToHubAndMainLoop)->Iterations(2000)->UseRealTime();

// The floor: a bare hand-off to another thread through a mutex and condition variable, the way
// the virtual source wakes its input thread.
void BM_ThreadHandOffFloor(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable wake;
    // Both flags are guarded by the mutex; wokeAt is the one value read without it.
    bool pending = false, stopping = false;
    std::atomic<std::uint64_t> wokeAt{0};
    std::thread other([&] {
        std::unique_lock guard(lock);
        for (;;) {
            // The predicate covers a notification sent before this thread waits, as well as
            // spurious wake-ups. Clearing pending afterwards gives one stamp per hand-off.
            wake.wait(guard, [&] { return pending || stopping; });
            if (stopping) return;
            pending = false;
            wokeAt.store(qarn::MonotonicClock::nowNanos());
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        wokeAt = 0;
        const std::uint64_t sentAt = qarn::MonotonicClock::nowNanos();
        {
            std::lock_guard guard(lock);
            pending = true;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // mutex that is still held.
        wake.notify_one();
        while (wokeAt.load() == 0) std::this_thread::yield();
        samples.push_back(double(wokeAt.load() - sentAt) / 1000.0);
    }
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_one();
    // The thread refers to this function's locals, so it has to end before they go out of scope.
    other.join();
    report(state, samples, {});
}
BENCHMARK(BM_ThreadHandOffFloor)->Iterations(2000)->UseRealTime();

// The sampler a monitor channel plays, noting when a note-on has been queued on it.
class StampedSampler : public qarn::SamplerBackend {
public:
    // The counters and the stamp belong to the benchmark and are shared by all its samplers, so
    // they have to outlive each one. The real work goes to the wrapped sampler.
    StampedSampler(qarn::RetireQueue& retire, std::atomic<int>& ons, std::atomic<int>& offs,
                   std::atomic<std::uint64_t>& lastOnAt)
        : ons_(ons), offs_(offs), lastOnAt_(lastOnAt) {
        qarn::SfizzBackend::Options options;
        options.sampleRate = 48000;
        options.retireQueue = &retire;
        inner_ = std::make_shared<qarn::SfizzBackend>(options);
    }
    // Loads the instrument without its sample files: the sampler falls back to its oscillators, so
    // note-ons are really queued on a loaded instance.
    LoadResult loadSound(const qarn::Sound& sound, const URLResolver&) override {
        // The caller's resolver is ignored; the one passed on finds no file for any asset.
        const LoadResult result = inner_->loadSound(
            sound, [](const qarn::SoundAssetRef&) { return std::optional<std::filesystem::path>{}; });
        // Reports at least one loaded layer even when the wrapped sampler loaded none, and passes
        // the missing assets on unchanged.
        return {std::max<std::int64_t>(1, result.loadedLayers), result.missing};
    }
    void noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) override {
        inner_->noteOn(channel, note, velocity, delay);
        // The stamp has to be stored before the count goes up. The benchmark waits for the count
        // to reach four and then reads the stamp; in the opposite order it could read one from an
        // earlier note. The time is taken after the note is queued, not when it sounds.
        lastOnAt_.store(qarn::MonotonicClock::nowNanos());
        ons_.fetch_add(1);
    }
    void noteOff(std::uint8_t channel, std::uint8_t note, std::uint32_t delay) override {
        inner_->noteOff(channel, note, delay);
        // Counted after forwarding, so once four are seen, every layer's note-off is queued.
        offs_.fetch_add(1);
    }
    void cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, std::uint32_t delay) override {
        inner_->cc(channel, controller, value, delay);
    }
    void pitchBend(std::uint8_t channel, std::uint16_t value, std::uint32_t delay) override {
        inner_->pitchBend(channel, value, delay);
    }
    void setPan(float pan) override { inner_->setPan(pan); }
    void allNotesOff() override { inner_->allNotesOff(); }
    void setEffectChain(zfx_chain* chain) override { inner_->setEffectChain(chain); }
    void setEffectChain(zfx_chain* chain, std::shared_ptr<const qarn::ZFXProcessor> owner) override {
        inner_->setEffectChain(chain, std::move(owner));
    }
    void setAnalyzer(std::shared_ptr<qarn::SpectrumAnalyzer> analyzer) override { inner_->setAnalyzer(analyzer); }
    void setGain(float gain) override { inner_->setGain(gain); }
    std::string debugLabel() const override { return inner_->debugLabel(); }
    void setDebugLabel(std::string label) override { inner_->setDebugLabel(std::move(label)); }
    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        inner_->renderQuantum(left, right, frames);
    }

private:
    std::shared_ptr<qarn::SfizzBackend> inner_;
    std::atomic<int>& ons_;
    std::atomic<int>& offs_;
    std::atomic<std::uint64_t>& lastOnAt_;
};

// A note-on from the virtual source through the monitor's real-time route to the last of four
// layer samplers, each layer with its own window and filter script. Compare with hub_p50_us and
// hub_p99_us of BM_VirtualSourceToHubAndMainLoop, the bare hand-off to the hub.
void BM_VirtualSourceToMonitorSamplers(benchmark::State& state) {
    qarn::MainLoop::resetForTesting();
    constexpr int layers = 4;
    qarn::EventLoop loop;
    qarn::RetireQueue retire{loop};
    // The device moves on when step is called, which happens in the untimed part of the loop, so
    // rendering does not compete with the measured route.
    auto audio = std::make_shared<qarn::NullAudioBackend>(qarn::NullAudioBackend::Mode::stepped,
                                                          std::vector<qarn::AudioBackendDevice>{steppedOutput(256)});
    audio->setDefaultOutputDevice("null:Out");
    auto session = std::make_unique<qarn::AudioSession>(audio, loop, retire, 0.005);
    auto hub = std::make_shared<qarn::MIDIRealtimeHub>(retire);
    std::atomic<int> ons{0}, offs{0};
    std::atomic<std::uint64_t> lastOnAt{0};
    qarn::PlaybackEngine::Services services;
    services.session = session.get();
    services.loop = &loop;
    services.retireQueue = &retire;
    services.midiHub = hub;
    services.monitorBackendFactory = [&](const std::optional<std::string>&, const std::optional<std::string>&,
                                         const qarn::SoundLoadInjection&) {
        return std::shared_ptr<qarn::SamplerBackend>(std::make_shared<StampedSampler>(retire, ons, offs, lastOnAt));
    };
    auto engine = std::make_unique<qarn::PlaybackEngine>(services);
    // Unlike the factory above, this one loads a sound itself before handing the sampler over.
    // Both kinds share the same counters.
    engine->monitorMemberBackendFactory = [&](const std::string&) {
        auto made = std::make_shared<StampedSampler>(retire, ons, offs, lastOnAt);
        made->loadSound(qarn::TrackSoundResolver::pianoFallback(), {});
        return std::shared_ptr<qarn::SamplerBackend>(made);
    };
    std::vector<qarn::Track> group;
    // Every layer accepts the full key range, so each note reaches all four; they differ in
    // transposing by 0 to 3.
    for (int i = 0; i < layers; ++i) {
        qarn::Track layer("layer" + std::to_string(i));
        layer.layerFilter = qarn::LayerFilter{};
        layer.layerFilter->keyLow = 0;
        layer.layerFilter->keyHigh = 127;
        layer.layerFilter->transpose = i;
        // The test note, 60 at velocity 100, passes both conditions and lands in the last branch,
        // where the transposition is 0 with the pedal up. A script that blocked it would keep the
        // count below four, and the wait in the loop would not end.
        layer.layerScript =
            "if velocity < 20 { block } else if pitch > 84 { pitch = 84; velocity = velocity * 0.8 } "
            "else { transpose = cc64 > 63 ? 12 : 0 }";
        group.push_back(layer);
    }
    engine->setMonitor(group[0], {}, group);

    auto backend = std::make_shared<qarn::VirtualMidiInputBackend>();
    auto monitor = qarn::MIDIInputMonitor::create(backend, hub, 3600);
    auto source = backend->addSource("Bench", 1);
    monitor->start(std::nullopt);
    std::vector<double> toSampler;
    for (auto _ : state) {
        // Resetting here cannot lose a late event, because the previous iteration waited for all
        // four note-ons and all four note-offs.
        ons = 0;
        offs = 0;
        const std::uint64_t sentAt = qarn::MonotonicClock::nowNanos();
        backend->send(source, {{0x90, 60, 100}});
        while (ons.load() < layers) std::this_thread::yield();
        toSampler.push_back(double(lastOnAt.load() - sentAt) / 1000.0);
        // Releasing the note and clearing up stay out of the benchmark's own time. The percentiles
        // are unaffected either way, as they rest on the stamps.
        state.PauseTiming();
        backend->send(source, {{0x80, 60, 0}});
        while (offs.load() < layers) std::this_thread::yield();
        // Renders one block so the samplers take up their queued events, then runs what was posted
        // to both loops, so that nothing piles up over 2000 notes.
        audio->step(256);
        loop.drain();
        qarn::MainLoop::shared().drain();
        state.ResumeTiming();
    }
    state.counters["monitor_p50_us"] = percentile(toSampler, 0.5);
    state.counters["monitor_p99_us"] = percentile(toSampler, 0.99);
    // The order matters: the monitor goes first so no more notes arrive, and the engine goes
    // before the session, to which it was given a plain pointer. The last drain runs what the
    // teardown posted while the loop and the counters still exist.
    monitor.reset();
    engine.reset();
    session.reset();
    loop.drain();
    qarn::MainLoop::resetForTesting();
}
// The fixed count gives the 99th percentile 20 samples above it, and the same number of samples as
// the other benchmarks here.
BENCHMARK(BM_VirtualSourceToMonitorSamplers)->Iterations(2000)->UseRealTime();

}  // namespace
