// One 256-frame render callback at 48 kHz through the engine's whole render loop: 64 sources that
// write constants, 8 buses, every entry dispatched (no timeline), the level scratch, the loudness
// feed, the sample-rate probe, block timing and the hop to the main thread. Time per iteration is
// one device block.
//
// Floor in the same run: BM_MixCoreAlone, `MixCore::renderQuantum` over the same entries, buses and
// gains without hooks. Goal: the loop's own overhead (engine − floor) below 10 % of the floor.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/devices/AudioSession.h"
#include "audio/mix/MixCore.h"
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

}  // namespace
