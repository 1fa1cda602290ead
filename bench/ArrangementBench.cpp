// Loading and saving a large project: 200 tracks, 100,000 notes, with controller data.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "model/document/Arrangement.h"

namespace {

using namespace qarn;

Arrangement largeProject() {
    Arrangement a("Benchmark");
    for (int t = 0; t < 200; ++t) {
        Track track("gm-" + std::to_string(t % 128));
        for (int b = 0; b < 10; ++b) {
            Block block(b * 1920.0 * 4, 1920 * 4);
            for (int n = 0; n < 50; ++n)
                block.notes.push_back(MIDINote(uint8_t(36 + (n * 7) % 60), uint8_t(64 + n % 60), uint32_t(n * 120), 110));
            for (int c = 0; c < 10; ++c) block.ccEvents.push_back(MIDICCEvent(64, uint8_t(c % 2 ? 0 : 127), uint32_t(c * 600)));
            track.blocks.push_back(std::move(block));
        }
        track.effects.push_back(EffectSlot(EffectType::eq));
        a.tracks.push_back(std::move(track));
    }
    return a;
}

void BM_ArrangementWrite(benchmark::State& state) {
    Arrangement a = largeProject();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = json::write(a.toJson(), json::Style::pretty);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ArrangementWrite)->Unit(benchmark::kMillisecond);

void BM_ArrangementRead(benchmark::State& state) {
    std::string text = json::write(largeProject().toJson(), json::Style::pretty);
    for (auto _ : state) {
        Arrangement a = Arrangement::fromJson(json::parse(text));
        benchmark::DoNotOptimize(a);
    }
    state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_ArrangementRead)->Unit(benchmark::kMillisecond);

void BM_ArrangementCopyAndCompare(benchmark::State& state) {
    Arrangement a = largeProject();
    for (auto _ : state) {
        Arrangement copy = a;
        benchmark::DoNotOptimize(copy == a);
    }
}
BENCHMARK(BM_ArrangementCopyAndCompare)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void BM_ArrangementToJsonOnly(benchmark::State& state) {
    Arrangement a = largeProject();
    for (auto _ : state) benchmark::DoNotOptimize(a.toJson());
}
BENCHMARK(BM_ArrangementToJsonOnly)->Unit(benchmark::kMillisecond);
}  // namespace
