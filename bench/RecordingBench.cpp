// The input callback's cost per 256-frame block while a stereo take runs for 60 minutes on the
// stepped null device at 48 kHz, sampled over the first and the last 4,000 blocks of the same run.
// Two probe consumers bracket the engine's recording consumer on the input path, so a sample is the
// recorder's own work on the device's thread. The main thread collects chunks after every 4,608 frames.
//
// Counters: "start_ns" and "end_ns" (median per block), "start_mean_ns", "end_mean_ns", and
// "end_vs_start" (median at minute 60 over median at minute 0). Goal: "end_vs_start" within noise
// of 1 (no growth with the take).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <vector>

#include "SteppedOutput.h"
#include "audio/devices/AudioSession.h"
#include "audio/mix/PlaybackTimeline.h"
#include "audio/playback/PlaybackEngine.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"

namespace {

constexpr std::uint32_t kFrames = 256;
constexpr std::size_t kSamples = 4000;
constexpr double kMinutes = 60;

struct Probe {
    std::vector<double> samples = std::vector<double>(kSamples);
    std::atomic<std::size_t> count{0};
    std::atomic<bool> on{false};
    std::chrono::steady_clock::time_point started;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_RecordingInputOverAnHour(benchmark::State& state) {
    for (auto _ : state) {
        qarn::EventLoop loop;
        qarn::RetireQueue queue{loop};
        qarn::AudioBackendDevice out = steppedOutput(kFrames);
        out.inputChannels = 2;
        auto device = std::make_shared<qarn::NullAudioBackend>(qarn::NullAudioBackend::Mode::stepped,
                                                               std::vector<qarn::AudioBackendDevice>{out});
        device->setDefaultOutputDevice("null:Out");
        auto session = std::make_unique<qarn::AudioSession>(device, loop, queue);
        session->activate({"null:Out", "null:Out"}, 48000, std::nullopt, true);
        qarn::PlaybackEngine::Services services;
        services.session = session.get();
        services.loop = &loop;
        services.retireQueue = &queue;
        auto engine = std::make_unique<qarn::PlaybackEngine>(services);
        engine->onRecordingFinished = [](const std::string&, const qarn::AudioClip&) {};
        engine->projectRoot = std::filesystem::temp_directory_path() / "qarn-recording-bench";

        Probe probe;
        engine->installMixLoop();
        const auto before = session->addInputConsumer([&probe](const float* const*, int, std::uint32_t, std::uint64_t) {
            probe.started = std::chrono::steady_clock::now();
        });
        engine->armAudioTrack("take");
        engine->recordRequested = true;
        engine->play(qarn::PlaybackTimeline{}, 120, 0, 4, 4, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});
        const auto after = session->addInputConsumer([&probe](const float* const*, int, std::uint32_t, std::uint64_t) {
            if (!probe.on.load(std::memory_order_relaxed)) return;
            const std::size_t n = probe.count.load(std::memory_order_relaxed);
            if (n >= kSamples) return;
            probe.samples[n] =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - probe.started).count();
            probe.count.store(n + 1, std::memory_order_release);
        });
        if (!engine->recorder().isRecording()) {
            state.SkipWithError("the take did not start");
            return;
        }

        std::vector<std::vector<float>> input(2, std::vector<float>(4608));
        for (std::size_t i = 0; i < 4608; ++i) {
            input[0][i] = static_cast<float>(i % 512) / 512.0f - 0.5f;
            input[1][i] = -input[0][i];
        }
        auto run = [&](std::uint64_t frames) {
            for (std::uint64_t done = 0; done < frames; done += 4608) {
                device->step(4608, input);
                loop.drain();
                engine->pumpRecordingLiveTicks();
            }
        };
        auto sample = [&] {
            probe.count = 0;
            probe.on = true;
            run(kSamples * kFrames);
            probe.on = false;
            return std::vector<double>(probe.samples.begin(),
                                       probe.samples.begin() + static_cast<std::ptrdiff_t>(probe.count.load()));
        };
        const auto start = sample();
        run(static_cast<std::uint64_t>(kMinutes * 60 * 48000) - 2 * kSamples * kFrames);
        const auto end = sample();
        const double minutes = static_cast<double>(engine->recorder().recordedFrames()) / 48000 / 60;

        const double startMedian = median(start), endMedian = median(end);
        state.counters["start_ns"] = startMedian;
        state.counters["end_ns"] = endMedian;
        state.counters["start_mean_ns"] = std::accumulate(start.begin(), start.end(), 0.0) / start.size();
        state.counters["end_mean_ns"] = std::accumulate(end.begin(), end.end(), 0.0) / end.size();
        state.counters["end_vs_start"] = startMedian > 0 ? endMedian / startMedian : 0;
        state.counters["take_minutes"] = minutes;
        state.counters["dropped_frames"] = static_cast<double>(engine->recorder().droppedFrames());

        // The hour is not written out: the benchmark is about the input side.
        engine->recorder().halt();
        engine->recorder().stop();
        engine->stop();
        session->removeInputConsumer(before);
        session->removeInputConsumer(after);
        engine.reset();
        session.reset();
        loop.drain();
    }
}
BENCHMARK(BM_RecordingInputOverAnHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
