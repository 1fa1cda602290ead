// Undo snapshots of a large project: 200 pushes, each followed by a one-note edit, on 100,000 notes.
// Reports the time per push-and-edit and the heap held after 200 steps against the single document.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "LargeProject.h"
#include "storage/UndoStack.h"

namespace {

using qarn::Arrangement;
using qarn::MIDINote;
using qarn::UndoStack;

constexpr int undoBenchSteps = 200;

// Bytes the allocator hands out right now (the benchmark runs on one thread: the main arena).
double heapInUse() {
    struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

// Changes the velocity of one note; `step` walks through every block of the project.
void editOneNote(Arrangement& doc, int step) {
    auto& track = doc.tracks[size_t(step / 10 % 200)];
    auto& block = track.blocks[size_t(step % 10)];
    MIDINote& note = block.notes.mutate()[size_t(step % 50)];
    note.velocity = uint8_t(note.velocity % 127 + 1);
}

// The same edit found the way much editing code finds its track: a loop over the mutable list,
// which copies every track it passes while the undo stack shares it.
void editOneNoteThroughLoop(Arrangement& doc, int step) {
    const qarn::UUID wanted = std::as_const(doc).tracks[size_t(step / 10 % 200)].id;
    for (auto& track : doc.tracks) {
        if (!(track.id == wanted)) continue;
        MIDINote& note = track.blocks[size_t(step % 10)].notes.mutate()[size_t(step % 50)];
        note.velocity = uint8_t(note.velocity % 127 + 1);
    }
}

template <void (*Edit)(Arrangement&, int)> void BM_UndoPushAndEdit(benchmark::State& state) {
    const double base = heapInUse();
    Arrangement doc = qarn::bench::largeProject();
    const double single = heapInUse() - base;
    std::optional<double> held;
    int step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto stack = std::make_unique<UndoStack>();
        state.ResumeTiming();
        for (int i = 0; i < undoBenchSteps; ++i, ++step) {
            stack->push(doc, "mutateTrack(_:undo:_:)");
            Edit(doc, step);
        }
        state.PauseTiming();
        if (!held) held = heapInUse() - base;
        stack.reset();
        state.ResumeTiming();
    }
    state.counters["push_us"] = benchmark::Counter(double(undoBenchSteps) * double(state.iterations()) * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["doc_MB"] = single / 1e6;
    state.counters["held_MB"] = held.value_or(0) / 1e6;
    state.counters["held_per_doc"] = held.value_or(0) / single;
}
BENCHMARK(BM_UndoPushAndEdit<editOneNote>)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UndoPushAndEdit<editOneNoteThroughLoop>)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor of a deep snapshot: one contiguous copy of as many notes as the project holds.
void BM_FlatNoteCopy(benchmark::State& state) {
    std::vector<MIDINote> notes(100'000, MIDINote(60, 100, 0, 120));
    for (auto _ : state) {
        std::vector<MIDINote> copy = notes;
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["copy_us"] = benchmark::Counter(double(state.iterations()) * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FlatNoteCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
