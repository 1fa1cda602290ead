// The live audio path of the session against its peer in the same run: one second of stereo at
// 48 kHz through the stepped null device, once with the session's unit in between (render-source
// slot, consumer table, the sample-rate probe) and once with the same source and consumer as the
// stream's own callbacks. Compare items_per_second of the pair: what the unit adds is the difference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/devices/AudioIOUnit.h"
#include "audio/devices/SampleRateAuthority.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "platform/UserDefaults.h"

namespace {

constexpr std::uint32_t benchBlock = 480;
constexpr std::uint32_t benchFrames = 48000;

struct Work {
    std::vector<float> monitor = std::vector<float>(4096);
    void render(float* const* planes, int channels, std::uint32_t frames) {
        for (int c = 0; c < channels; ++c)
            for (std::uint32_t f = 0; f < frames; ++f) planes[c][f] = monitor[f] * 0.5f + static_cast<float>(f) * 1e-4f;
    }
    void input(const float* const* planes, std::uint32_t frames) {
        for (std::uint32_t f = 0; f < frames; ++f) monitor[f] = planes[0][f];
    }
};

void BM_SessionUnitSecond(benchmark::State& state) {
    qarn::EventLoop loop;
    qarn::RetireQueue retire(loop);
    auto backend = std::make_shared<qarn::NullAudioBackend>(qarn::NullAudioBackend::Mode::stepped);
    qarn::AudioIOUnit unit(backend, loop, retire);
    Work work;
    auto defaults = std::make_shared<qarn::UserDefaults>("/nonexistent/qarn-bench");
    qarn::SampleRateAuthority authority(48000, "bench|bench", defaults, [] { return 0.0; });
    unit.setRenderSource([&](float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime) {
        authority.accumulate(frames, hostTime);
        work.render(planes, channels, frames);
        benchmark::DoNotOptimize(authority.takePendingMeasurement());
        return std::int32_t{0};
    });
    unit.addInputConsumer(
        [&](const float* const* planes, int, std::uint32_t frames, std::uint64_t) { work.input(planes, frames); });
    qarn::AudioUnitBinding binding;
    binding.outputUID = "null:Null Output";
    binding.inputUID = "null:Null Input";
    binding.wantsInput = true;
    binding.bufferFrames = benchBlock;
    unit.create(binding);
    unit.start();
    for (auto _ : state) benchmark::DoNotOptimize(backend->step(benchFrames));
    state.SetItemsProcessed(state.iterations() * benchFrames);
}
BENCHMARK(BM_SessionUnitSecond);

// The peer: the same work as the stream's own callbacks.
void BM_DirectStreamSecond(benchmark::State& state) {
    qarn::EventLoop loop;
    qarn::NullAudioBackend backend(qarn::NullAudioBackend::Mode::stepped);
    Work work;
    qarn::AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    request.inputDevice = "null:Null Input";
    request.wantsInput = true;
    request.bufferFrames = benchBlock;
    qarn::AudioStreamCallbacks callbacks;
    callbacks.input = [&](const float* const* planes, int, std::uint32_t frames, std::uint64_t) {
        work.input(planes, frames);
    };
    callbacks.render = [&](float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
        work.render(planes, channels, frames);
    };
    auto opened = backend.open(request, std::move(callbacks), loop);
    opened.stream->start();
    for (auto _ : state) benchmark::DoNotOptimize(backend.step(benchFrames));
    state.SetItemsProcessed(state.iterations() * benchFrames);
}
BENCHMARK(BM_DirectStreamSecond);

}  // namespace
