// Write throughput of the MIDI file writer on large tracks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "midi/MIDIWriter.h"

namespace {

struct Track {
    std::vector<qarn::MIDINote> notes;
    std::vector<qarn::MIDICCEvent> ccs;
};

// `count` notes in time order (as blocks hold them), one controller event per four notes and a
// pitch-bend event per sixteen.
Track makeTrack(int count) {
    std::mt19937 random(42);
    Track track;
    track.notes.reserve(std::size_t(count));
    std::uint32_t tick = 0;
    for (int i = 0; i < count; ++i) {
        // Steps of 0 to 239 ticks keep the starts in order and allow equal ones. Even a million
        // notes stay below 239 million ticks, well inside 32 bits.
        tick += random() % 240;
        track.notes.emplace_back(std::uint8_t(36 + random() % 60), std::uint8_t(1 + random() % 127), tick,
                                 std::uint32_t(30 + random() % 480));
        if (i % 4 == 0) track.ccs.emplace_back(std::uint8_t(1 + i % 2), std::uint8_t(random() % 128), tick);
        // The ten-tick offset can put this event after the next controller in the list, since four
        // note steps may add up to less than ten; the list is not strictly sorted by tick.
        if (i % 16 == 0) track.ccs.emplace_back(std::uint8_t(224), std::uint8_t(random() % 128), tick + 10);
    }
    return track;
}

void BM_EncodeTrack(benchmark::State& state) {
    const Track track = makeTrack(int(state.range(0)));
    std::size_t size = 0;
    for (auto _ : state) {
        auto file = qarn::MIDIWriter::encode(track.notes, track.ccs, 0, 0, 0, std::nullopt, 480);
        size = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
    // Items are notes only; the controller and bend events add five for every sixteen notes but
    // are not counted.
    state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
    state.counters["fileBytes"] = double(size);
}
BENCHMARK(BM_EncodeTrack)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_WriteVLQ(benchmark::State& state) {
    std::vector<std::uint32_t> values(4096);
    std::mt19937 random(1);
    // Shifts of 0 to 31 spread the values over all bit lengths, so short and long encodings both
    // occur.
    for (auto& v : values) v = random() >> (random() % 32);
    qarn::bytes::ByteBuffer out;
    // A 32-bit value needs at most five 7-bit groups, so 4096 values fit in 20480 bytes.
    out.reserve(values.size() * 5);
    for (auto _ : state) {
        out.clear();
        for (std::uint32_t v : values) qarn::bytes::writeVLQ(out, v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(values.size()));
}
BENCHMARK(BM_WriteVLQ);

}  // namespace
