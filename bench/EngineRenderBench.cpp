// One 256-frame render callback at 48 kHz through the engine's whole render loop: 64 sources that
// write constants, 8 buses, every entry dispatched (no timeline), the level scratch, the loudness
// feed, the sample-rate probe, block timing and the hop to the main thread. Time per iteration is
// one device block.
//
// Floor in the same run: BM_MixCoreAlone, `MixCore::renderQuantum` over the same entries, buses and
// gains without hooks. Goal: the loop's own overhead (engine − floor) below 10 % of the floor.
//
// The real case: the 64-track bench project (MixBenchProject.h) played from bar 0 to its end by
// the arranger through the engine on the stepped null device, 48 kHz in 256-frame blocks, with its
// SFZ instruments, clips, inserts, buses and master chain. Time per block is the device step and
// the main thread's share after it. Reference in the same run: BM_OfflineRenderReference, the
// serial offline render of the same document without its automation (the live side plays none
// yet). Counters: "cost_per_frame_ns" for both, "block_share" (time per block over the block's
// duration) and "vs_offline" (live cost per frame over the reference's). Goal: "vs_offline" at
// most 1.2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "MixBenchProject.h"
#include "SteppedOutput.h"
#include "arranger/Arranger.h"
#include "audio/devices/AudioSession.h"
#include "audio/mix/MixCore.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/sources/SamplerBackend.h"
#include "model/mixer/MixBus.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"

namespace {

constexpr std::uint32_t kFrames = 256;
constexpr int kEntries = 64;
constexpr int kBuses = 8;

class ConstantSource : public qarn::SamplerBackend {
public:
    explicit ConstantSource(float value) : value_(value) {}
    LoadResult loadSound(const qarn::Sound&, const URLResolver&) override { return {}; }
    void noteOn(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void noteOff(std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void cc(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void pitchBend(std::uint8_t, std::uint16_t, std::uint32_t) override {}
    void setPan(float) override {}
    void allNotesOff() override {}
    void setEffectChain(zfx_chain*) override {}
    void setEffectChain(zfx_chain*, std::shared_ptr<const qarn::ZFXProcessor>) override {}
    void setAnalyzer(std::shared_ptr<qarn::SpectrumAnalyzer>) override {}
    void setGain(float) override {}
    std::string debugLabel() const override { return {}; }
    void setDebugLabel(std::string) override {}
    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        const float value = value_;
        for (std::int64_t i = 0; i < frames; ++i) {
            left[i] = value;
            right[i] = -value;
        }
    }

private:
    float value_;
};

struct Rig {
    qarn::EventLoop loop;
    qarn::RetireQueue queue{loop};
    std::shared_ptr<qarn::NullAudioBackend> backend = std::make_shared<qarn::NullAudioBackend>(
        qarn::NullAudioBackend::Mode::stepped);
    qarn::AudioSession session{backend, loop, queue};
    std::unique_ptr<qarn::PlaybackEngine> engine;
    std::vector<float> left = std::vector<float>(kFrames), right = std::vector<float>(kFrames);

    Rig() {
        qarn::PlaybackEngine::Services services;
        services.session = &session;
        services.loop = &loop;
        services.retireQueue = &queue;
        engine = std::make_unique<qarn::PlaybackEngine>(services);
        engine->playbackBackendFactory = [made = 0](const std::string&, double) mutable {
            return std::shared_ptr<qarn::SamplerBackend>(std::make_shared<ConstantSource>(0.001f * ++made));
        };
        std::vector<qarn::MixBus> buses(kBuses);
        std::map<std::string, qarn::TrackRouting> routes;
        for (int e = 0; e < kEntries; ++e) {
            const std::string id = "track" + std::to_string(100 + e);
            engine->attachMIDITrackNode(id);
            if (e % 2) engine->setVolume(-6, id);
            if (e % 4 != 0) routes[id].outputBusID = buses[static_cast<std::size_t>(e % kBuses)].id.string();
        }
        engine->applyReportedRate(48000, true);
        engine->applyMixRouting(buses, routes);
        engine->setPlayingState(true);
        engine->rebuildMixSnapshot();
    }
};

void BM_EngineRenderBlock(benchmark::State& state) {
    Rig rig;
    float* planes[2] = {rig.left.data(), rig.right.data()};
    std::uint64_t host = 1;
    for (auto _ : state) {
        rig.engine->renderMixBlock(planes, 2, kFrames, host);
        host += 5333333;
        benchmark::DoNotOptimize(rig.left.data());
    }
    rig.loop.drain();
}
BENCHMARK(BM_EngineRenderBlock);

void BM_MixCoreAlone(benchmark::State& state) {
    Rig rig;
    auto snapshot = rig.engine->mixCore().entriesBox.load();
    qarn::MixCore mix(qarn::PlaybackEngine::mixCapacity, rig.queue);
    mix.entriesBox.set(snapshot->entries(), snapshot->buses(), qarn::PlaybackEngine::mixCapacity);
    mix.setGains(*rig.engine->mixCore().gains());
    std::uint64_t start = 0;
    for (auto _ : state) {
        auto result = mix.renderQuantum(kFrames, {start, start + kFrames});
        start += kFrames;
        benchmark::DoNotOptimize(result.masterPeakL);
    }
}
BENCHMARK(BM_MixCoreAlone);

// --- The real project ----------------------------------------------------------------------------

struct RealProject : qarn::bench::MixBenchProject {
    double offlineCostPerFrame = 0;
};

RealProject& realProject() {
    static RealProject project;
    return project;
}

void BM_OfflineRenderReference(benchmark::State& state) {
    RealProject& project = realProject();
    auto arranger = std::make_shared<qarn::Arranger>();
    arranger->setArrangement(project.document);
    qarn::MixdownRequest request = arranger->makeMixdownRequest();
    request.automation.clear();
    request.sampleRate = 48000;
    request.blockSize = kFrames;
    request.tailSec = 0;
    qarn::MixdownRenderer::setParallelRenderEnabled(false);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        qarn::MixdownResult result = qarn::MixdownRenderer::render(request);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        const auto frames = static_cast<double>(result.buffer.frameCount());
        project.offlineCostPerFrame = seconds / frames;
        state.counters["cost_per_frame_ns"] = project.offlineCostPerFrame * 1e9;
        state.counters["x_realtime"] = frames / 48000 / seconds;
        state.counters["peak"] = result.peak;
    }
    qarn::MixdownRenderer::resetParallelRenderForTesting();
}
BENCHMARK(BM_OfflineRenderReference)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_EngineRealProject(benchmark::State& state) {
    RealProject& project = realProject();
    qarn::EventLoop loop;
    qarn::RetireQueue queue{loop};
    auto device = std::make_shared<qarn::NullAudioBackend>(
        qarn::NullAudioBackend::Mode::stepped, std::vector<qarn::AudioBackendDevice>{steppedOutput(kFrames)});
    device->setDefaultOutputDevice("null:Out");
    auto session = std::make_unique<qarn::AudioSession>(device, loop, queue);
    qarn::PlaybackEngine::Services services;
    services.session = session.get();
    services.loop = &loop;
    services.retireQueue = &queue;
    auto engine = std::make_shared<qarn::PlaybackEngine>(services);
    auto arranger = std::make_shared<qarn::Arranger>();
    arranger->setArrangement(project.document);
    arranger->setMixPlayer(engine);
    const auto outcome = arranger->performPlay(0, *engine);
    if (!outcome || !engine->isPlaying()) {
        state.SkipWithError("the project did not start");
        return;
    }
    const auto blocks = static_cast<std::int64_t>(qarn::bench::mix_project_detail::kSongSeconds * 48000 / kFrames);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        float peak = 0;
        for (std::int64_t b = 0; b < blocks; ++b) {
            for (const auto& plane : device->step(kFrames))
                for (float v : plane) peak = std::max(peak, std::fabs(v));
            loop.drain();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        const double perFrame = seconds / static_cast<double>(blocks * kFrames);
        state.counters["cost_per_frame_ns"] = perFrame * 1e9;
        state.counters["block_share"] = perFrame * 48000;
        if (project.offlineCostPerFrame > 0) state.counters["vs_offline"] = perFrame / project.offlineCostPerFrame;
        state.counters["peak"] = peak;
    }
    engine->stop();
    arranger->setMixPlayer(nullptr);
    engine.reset();
    session.reset();
    loop.drain();
}
BENCHMARK(BM_EngineRealProject)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
