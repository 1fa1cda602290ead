// An agent edit request on the large project: through the executor, which holds the request in an
// edit scope (a copy of the document at its first store, compared with the document at its end),
// against the same change made straight on the arranger (its own undo push and edit) as the floor.
// The no-change request pushes a step that the scope's end drops again; with a redo waiting it
// pays for no look at the notes of the project.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "LargeProject.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "agent/protocol/AgentAPIToolTable.h"
#include "arranger/Arranger.h"

namespace {

using qarn::AgentAPIMethod;
using qarn::AgentCommandExecutor;
using Value = qarn::AgentJSONValue;

// The arranger with the large project, an executor over it and the note edited by id.
struct Workbench {
    std::shared_ptr<qarn::Arranger> arranger = std::make_shared<qarn::Arranger>();
    AgentCommandExecutor executor;
    qarn::AgentClient client;
    std::string trackID, noteID;

    Workbench()
        : executor(
              arranger, nullptr, [] { return std::optional<std::filesystem::path>(); },
              [] { return qarn::Date(760000000); }, [] { return uint64_t{42}; },
              AgentCommandExecutor::TransportBridgeProvider{}, nullptr) {
        arranger->setArrangement(qarn::bench::largeProject());
        const qarn::Track& track = arranger->arrangement().tracks[100];
        trackID = track.id.string();
        noteID = track.blocks[5].notes[25].id.string();
    }
    void request(AgentAPIMethod method, const std::optional<Value>& params) {
        benchmark::DoNotOptimize(executor.execute(method, params, client).result);
    }
    std::optional<Value> velocityChange(int velocity) const {
        return Value::object({{"track", Value::string(trackID)},
                              {"ids", Value::strings({noteID})},
                              {"set", Value::object({{"velocity", Value::int64(velocity)}})}});
    }
};

void BM_AgentSetTempo(benchmark::State& state) {
    Workbench bench;
    const std::optional<Value> tempos[] = {Value::object({{"bpm", Value::number(120)}}),
                                           Value::object({{"bpm", Value::number(121)}})};
    int step = 0;
    for (auto _ : state) bench.request(AgentAPIMethod::setTempo, tempos[step++ % 2]);
}
BENCHMARK(BM_AgentSetTempo)->Unit(benchmark::kMicrosecond);

// The floor; `scoped` holds the same edit in an edit scope, which tells the scope's share apart
// from the request's reading and answering.
void BM_ArrangerSetTempo(benchmark::State& state, bool scoped) {
    Workbench bench;
    int step = 0;
    for (auto _ : state) {
        std::optional<qarn::Arranger::EditScope> scope;
        if (scoped) scope.emplace(*bench.arranger);
        bench.arranger->addTempoChange(0, step++ % 2 ? 121 : 120);
    }
}
BENCHMARK_CAPTURE(BM_ArrangerSetTempo, floor, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ArrangerSetTempo, scoped, true)->Unit(benchmark::kMicrosecond);

// The tempo it already has: a step pushed and dropped again, the document unchanged.
void BM_AgentSetSameTempo(benchmark::State& state) {
    Workbench bench;
    const double tempo = bench.arranger->arrangement().tempos.front().tempo;
    const std::optional<Value> same = Value::object({{"bpm", Value::number(tempo)}});
    for (auto _ : state) bench.request(AgentAPIMethod::setTempo, same);
}
BENCHMARK(BM_AgentSetSameTempo)->Unit(benchmark::kMicrosecond);

// The same with a redo waiting (a marker added and undone): an edit that changes nothing leaves
// the redo waiting, and must cost about what it costs with none. Goal: at most 1.5x
// BM_AgentSetSameTempo.
void BM_AgentSetSameTempoWithRedoWaiting(benchmark::State& state) {
    Workbench bench;
    bench.request(AgentAPIMethod::addMarker,
                  Value::object({{"name", Value::string("Drop")}, {"bar", Value::number(8)}}));
    bench.request(AgentAPIMethod::undo, Value::object({}));
    const double tempo = bench.arranger->arrangement().tempos.front().tempo;
    const std::optional<Value> same = Value::object({{"bpm", Value::number(tempo)}});
    for (auto _ : state) bench.request(AgentAPIMethod::setTempo, same);
    if (!bench.arranger->undoStack().canRedo()) state.SkipWithError("the redo went");
}
BENCHMARK(BM_AgentSetSameTempoWithRedoWaiting)->Unit(benchmark::kMicrosecond);

void BM_AgentUpdateNoteVelocity(benchmark::State& state) {
    Workbench bench;
    const std::optional<Value> changes[] = {bench.velocityChange(90), bench.velocityChange(91)};
    int step = 0;
    for (auto _ : state) bench.request(AgentAPIMethod::updateNotes, changes[step++ % 2]);
}
BENCHMARK(BM_AgentUpdateNoteVelocity)->Unit(benchmark::kMicrosecond);

void BM_ArrangerUpdateNoteVelocity(benchmark::State& state, bool scoped) {
    Workbench bench;
    const qarn::NoteEditor::NoteIDs ids{bench.noteID};
    const qarn::NoteEditor::NoteChanges changes[] = {
        qarn::NoteEditor::NoteChanges(std::nullopt, uint8_t(90), std::nullopt, std::nullopt),
        qarn::NoteEditor::NoteChanges(std::nullopt, uint8_t(91), std::nullopt, std::nullopt)};
    int step = 0;
    for (auto _ : state) {
        std::optional<qarn::Arranger::EditScope> scope;
        if (scoped) scope.emplace(*bench.arranger);
        benchmark::DoNotOptimize(bench.arranger->updateNotes(bench.trackID, ids, std::nullopt, changes[step++ % 2]));
    }
}
BENCHMARK_CAPTURE(BM_ArrangerUpdateNoteVelocity, floor, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ArrangerUpdateNoteVelocity, scoped, true)->Unit(benchmark::kMicrosecond);

// The key check of an add_notes request of 1,000 notes, against its floor in the same run: a walk
// over the same request that looks every key up in a table of the keys a note takes. A path is
// written out only for a refusal, so the check stays near the walk.
std::optional<Value> thousandNotes() {
    std::vector<Value> notes;
    for (int n = 0; n < 1000; ++n)
        notes.push_back(Value::object({{"tick", Value::int64(n * 120)},
                                       {"duration", Value::int64(110)},
                                       {"note", Value::int64(40 + n % 48)},
                                       {"velocity", Value::int64(90)}}));
    return Value::object({{"track", Value::string("T")}, {"notes", Value::array(std::move(notes))}});
}

void BM_AddNotesKeyCheck(benchmark::State& state) {
    const std::optional<Value> params = thousandNotes();
    for (auto _ : state) qarn::AgentAPIToolTable::checkParameterKeys(AgentAPIMethod::addNotes, params);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AddNotesKeyCheck)->Unit(benchmark::kMicrosecond);

size_t walkKeys(const Value& value, const std::set<std::string, std::less<>>& known) {
    size_t found = 0;
    if (const Value::Object* object = value.objectValue()) {
        for (const auto& [key, member] : *object) found += known.count(key) + walkKeys(member, known);
    } else if (const Value::Array* elements = value.arrayValue()) {
        for (const Value& element : *elements) found += walkKeys(element, known);
    }
    return found;
}

void BM_AddNotesKeyWalkFloor(benchmark::State& state) {
    const std::optional<Value> params = thousandNotes();
    const std::set<std::string, std::less<>> known{"track", "notes", "tick", "duration", "note", "velocity"};
    for (auto _ : state) benchmark::DoNotOptimize(walkKeys(*params, known));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AddNotesKeyWalkFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
