// The SFZ source's event queue against its floor (the same events inserted into a plain
// preallocated array and sorted), and a warm instance-cache hit against a cold load of a
// 500-region instrument. Goals: the queue within 2x of the floor; a warm hit at least 100x faster
// than a cold load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "audio/sources/SfizzInstanceCache.h"
#include "audio/sources/SfizzSynth.h"

namespace {

using namespace qarn;
namespace fs = std::filesystem;

constexpr std::size_t kEvents = 64;
constexpr int kBlock = 512;

std::vector<PendingMIDI> blockEvents() {
    std::mt19937 random(3);
    std::vector<PendingMIDI> events;
    for (std::size_t i = 0; i < kEvents; ++i) {
        events.push_back({static_cast<std::uint32_t>(random() % kBlock),
                          PendingEvent::cc(static_cast<std::uint8_t>(1 + i % 8), static_cast<std::uint8_t>(i))});
    }
    return events;
}

// Enqueue 64 events at random delays, then one block drains them into the engine.
void BM_QueueEnqueueAndDrain(benchmark::State& state) {
    const auto synth = SfizzSynth::fromText("<region> sample=*sine", "gm-osc://bench", 48000, 64);
    const auto events = blockEvents();
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        for (const PendingMIDI& e : events) synth->enqueue(e.event, e.delay);
        synth->render(left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
    state.SetLabel("ns per event = time / 64");
}
BENCHMARK(BM_QueueEnqueueAndDrain);

// The floor: the same events into a preallocated array, stably sorted by delay, handed to the
// engine and the block rendered.
void BM_QueueFloorSortedArray(benchmark::State& state) {
    sfz::Synth engine;
    engine.setSampleRate(48000);
    engine.loadString("gm-osc://bench", "<region> sample=*sine");
    const auto events = blockEvents();
    std::vector<PendingMIDI> array;
    array.reserve(SfizzSynth::queueCapacity);
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        for (const PendingMIDI& e : events) array.push_back(e);
        std::stable_sort(array.begin(), array.end(),
                         [](const PendingMIDI& a, const PendingMIDI& b) { return a.delay < b.delay; });
        for (const PendingMIDI& e : array) engine.cc(static_cast<int>(e.delay), e.event.a, e.event.b);
        engine.render(left.data(), right.data(), kBlock);
        array.clear();
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
}
BENCHMARK(BM_QueueFloorSortedArray);

const fs::path& largeInstrument() {
    static const fs::path path = [] {
        const fs::path folder = fs::temp_directory_path() / ("qarn-sfz-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        std::ofstream out(folder / "large.sfz");
        out << "<global> ampeg_release=0.2\n";
        for (int i = 0; i < 500; ++i) {
            out << "<region> sample=" << (i % 2 ? "*saw" : "*sine") << " lokey=" << i % 128 << " hikey=" << i % 128
                << " lovel=" << 1 + i / 128 * 32 << " hivel=" << 32 + i / 128 * 32 << " volume=-" << i % 7
                << " tune=" << i % 50 << "\n";
        }
        return folder / "large.sfz";
    }();
    return path;
}

void BM_CacheColdLoad500Regions(benchmark::State& state) {
    for (auto _ : state) {
        SfizzInstanceCache cache(32, 48000, 64);
        auto synth = cache.load(largeInstrument(), std::nullopt, {});
        benchmark::DoNotOptimize(synth);
        state.PauseTiming();
        synth.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CacheColdLoad500Regions)->Unit(benchmark::kMicrosecond);

void BM_CacheWarmHit500Regions(benchmark::State& state) {
    SfizzInstanceCache cache(32, 48000, 64);
    cache.load(largeInstrument(), std::nullopt, {});
    for (auto _ : state) {
        auto synth = cache.load(largeInstrument(), std::nullopt, {});
        benchmark::DoNotOptimize(synth);
    }
}
BENCHMARK(BM_CacheWarmHit500Regions)->Unit(benchmark::kMicrosecond);

}  // namespace
