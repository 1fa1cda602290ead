// Placing a batch of notes on a track, as a MIDI import or an agent's add_notes does. The time per
// note must stay nearly flat from 20,000 to 80,000 notes (the ratio of the two runs near 4); the
// peer is a stable sort of as many notes, the least any placement that orders its notes costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "edit/NoteEditor.h"

namespace {

using namespace qarn;

// Notes one after another, each starting where the last ended: one growing block.
std::vector<NoteEditor::NoteInput> backToBack(int64_t count) {
    std::vector<NoteEditor::NoteInput> inputs;
    inputs.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        inputs.emplace_back(static_cast<uint32_t>(i * 120), 120, static_cast<uint8_t>(40 + i % 48), 90);
    return inputs;
}

// Notes two bars apart: a block each.
std::vector<NoteEditor::NoteInput> apart(int64_t count) {
    std::vector<NoteEditor::NoteInput> inputs;
    inputs.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        inputs.emplace_back(static_cast<uint32_t>(i * 3840), 240, static_cast<uint8_t>(40 + i % 48), 90);
    return inputs;
}

void BM_PlaceBackToBack(benchmark::State& state) {
    const auto inputs = backToBack(state.range(0));
    for (auto _ : state) {
        Track track;
        benchmark::DoNotOptimize(NoteEditor::addNotes(inputs, track, {}, true));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlaceBackToBack)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

void BM_PlaceApart(benchmark::State& state) {
    const auto inputs = apart(state.range(0));
    for (auto _ : state) {
        Track track;
        benchmark::DoNotOptimize(NoteEditor::addNotes(inputs, track, {}, false));
        state.PauseTiming();
        track = Track();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlaceApart)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

// A batch added to a track that already holds eight times as many notes in blocks of its own.
void BM_PlaceIntoFullTrack(benchmark::State& state) {
    Track full;
    NoteEditor::addNotes(apart(state.range(0) * 8), full, {}, false);
    auto inputs = apart(state.range(0));
    for (auto& input : inputs) input.tick += 1920;
    for (auto _ : state) {
        state.PauseTiming();
        Track track = full;
        state.ResumeTiming();
        benchmark::DoNotOptimize(NoteEditor::addNotes(inputs, track, {}, false));
        state.PauseTiming();
        track = Track();  // its blocks go outside the timing too
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlaceIntoFullTrack)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

void BM_SortPeer(benchmark::State& state) {
    std::vector<MIDINote> notes;
    for (const auto& input : backToBack(state.range(0)))
        notes.emplace_back(input.note, input.vel, static_cast<uint32_t>((input.tick * 7919u) % 1000003u), input.dur);
    for (auto _ : state) {
        std::vector<MIDINote> copy = notes;
        std::stable_sort(copy.begin(), copy.end(), [](const MIDINote& a, const MIDINote& b) {
            if (a.startTick != b.startTick) return a.startTick < b.startTick;
            return a.note < b.note;
        });
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortPeer)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
