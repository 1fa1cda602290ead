// The render path of the null device and of the one-buffer player against their peers in the same
// run: the same render callback called directly (what the glue adds is the difference), and a plain
// copy of the samples (the floor of the player's read). Compare items_per_second of each pair. The
// capture: a second of a stepped device written to a WAV file as it plays, and the start of a
// free-running stream whose capture may hold ten minutes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"

namespace {

constexpr std::uint32_t benchBlock = 480;  // divides the second evenly
constexpr std::uint32_t benchFrames = 48000;

void fillBlock(float* const* planes, int channels, std::uint32_t frames) {
    for (int c = 0; c < channels; ++c)
        for (std::uint32_t f = 0; f < frames; ++f) planes[c][f] = static_cast<float>(f) * 1e-4f;
}

// A stream of the null device that renders fillBlock in 480-frame blocks, opened, not started.
qarn::AudioOpenResult openFillingStream(qarn::NullAudioBackend& backend, qarn::EventLoop& loop) {
    qarn::AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    request.bufferFrames = benchBlock;
    qarn::AudioStreamCallbacks callbacks;
    callbacks.render = [](float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
        fillBlock(planes, channels, frames);
    };
    return backend.open(request, std::move(callbacks), loop);
}

// One second of stereo at 48 kHz through the stepped null device; with `capture`, its output is
// written to that WAV file by the stepping thread.
void runNullDeviceSeconds(benchmark::State& state, const std::optional<std::filesystem::path>& capture) {
    qarn::EventLoop loop;
    qarn::NullAudioBackend backend(qarn::NullAudioBackend::Mode::stepped);
    if (capture) backend.setCapture(*capture, 600);
    auto opened = openFillingStream(backend, loop);
    opened.stream->start();
    for (auto _ : state) benchmark::DoNotOptimize(backend.step(benchFrames));
    state.SetItemsProcessed(state.iterations() * benchFrames);
    opened.stream->close();
}

void BM_NullDeviceSecond(benchmark::State& state) { runNullDeviceSeconds(state, std::nullopt); }
BENCHMARK(BM_NullDeviceSecond);

// The peer: the same callback on the same planes, called directly, plus the copy out that `step`
// returns.
void BM_DirectCallbackSecond(benchmark::State& state) {
    std::vector<float> storage(std::size_t{2} * benchBlock);
    float* planes[2] = {storage.data(), storage.data() + benchBlock};
    for (auto _ : state) {
        std::vector<std::vector<float>> result(2, std::vector<float>(benchFrames));
        for (std::uint32_t offset = 0; offset < benchFrames; offset += benchBlock) {
            fillBlock(planes, 2, benchBlock);
            for (int c = 0; c < 2; ++c) std::memcpy(result[c].data() + offset, planes[c], benchBlock * sizeof(float));
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * benchFrames);
}
BENCHMARK(BM_DirectCallbackSecond);

// A temporary folder for the benchmark's capture files, removed afterwards.
struct CaptureFolder {
    std::filesystem::path path;
    CaptureFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qarn-capture-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::temp_directory_path();
    }
    ~CaptureFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// BM_NullDeviceSecond with the device's output written to a WAV file by the stepping thread.
void BM_NullDeviceSecondCaptured(benchmark::State& state) {
    CaptureFolder folder;
    runNullDeviceSeconds(state, folder.path / "second.wav");
}
BENCHMARK(BM_NullDeviceSecondCaptured);

// The start of a free-running stream with a new ten-minute capture: what the first play of a host
// run with --capture waits for (the capture is set and the stream opened, then closed, untimed).
void BM_CapturingStreamStart(benchmark::State& state) {
    CaptureFolder folder;
    qarn::EventLoop loop;
    qarn::NullAudioBackend backend(qarn::NullAudioBackend::Mode::freeRunning);
    for (auto _ : state) {
        state.PauseTiming();
        backend.setCapture(folder.path / "start.wav", 600);
        auto opened = openFillingStream(backend, loop);
        state.ResumeTiming();
        benchmark::DoNotOptimize(opened.stream->start());
        state.PauseTiming();
        opened.stream->close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CapturingStreamStart)->Unit(benchmark::kMillisecond);

// The one-buffer player reading a looping buffer at the device's rate.
void BM_BufferPlayerSecond(benchmark::State& state) {
    qarn::EventLoop loop;
    auto backend = std::make_shared<qarn::NullAudioBackend>(qarn::NullAudioBackend::Mode::stepped);
    qarn::AudioBufferPlayer player(backend, loop);
    player.play({std::vector<float>(benchFrames, 0.25f), std::vector<float>(benchFrames, -0.25f)}, 48000, true,
                nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(backend->step(benchFrames));
    state.SetItemsProcessed(state.iterations() * benchFrames);
}
BENCHMARK(BM_BufferPlayerSecond);

// The floor: copying the same samples into fresh output planes.
void BM_CopyFloorSecond(benchmark::State& state) {
    std::vector<std::vector<float>> source{std::vector<float>(benchFrames, 0.25f),
                                           std::vector<float>(benchFrames, -0.25f)};
    for (auto _ : state) {
        std::vector<std::vector<float>> result(2, std::vector<float>(benchFrames));
        for (int c = 0; c < 2; ++c) std::memcpy(result[c].data(), source[c].data(), benchFrames * sizeof(float));
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * benchFrames);
}
BENCHMARK(BM_CopyFloorSecond);

}  // namespace
