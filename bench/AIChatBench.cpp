// Budgeting and pruning the chat history before a request (the estimate of every message, then
// the trim to the budget with the removed messages collected for the summary), against copying
// the same history in the same run. Goals: at most 4x the copy, and 5,000 messages at most 11x the
// cost of 500.
//
// An assistant note write of 2,000 notes through the command dispatch (argument parsing, the
// write, the coverage answer of the edited track) on a 100,000-note project, against the
// arranger's own write of the same notes. Goal: at most 1.5x.
//
// The same 2,000 notes streamed as an addNotes call arriving in 20-byte fragments, each fragment
// handed to the streaming route with the whole text so far and the final call reconciled, against
// the command dispatch's one write in the same run. Goal: at most 3x; work that grew with the whole
// text per fragment would show as quadratic growth.
//
// A broken stream taken back on the same project: 2,000 notes streamed onto its first track, then
// 1, 20 or 100 agent steps each editing one of them (or, in the marker variants, each adding a
// timeline marker), then the next model request takes the stream back (deciding per step what the
// agent wrote last). Against its floor in the same run: taking the stream's writes out of each
// state the history holds by their values alone, once, which any take-back must do; the rest is
// what judging by who wrote each element last costs. Goal: at most 3x the floor at every step
// count, for either kind of step: work that grew with the project's size per state would show.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "LargeProject.h"
#include "ai/chat/AIContextBudget.h"
#include "ai/chat/AISession.h"
#include "ai/transport/AIServiceMessage.h"
#include "arranger/Arranger.h"
#include "edit/NoteChanges.h"
#include "foundation/AppPaths.h"
#include "library/SoundLibraryStore.h"
#include "model/document/ArrangementRevert.h"
#include "model/settings/SettingsStore.h"

// Messages are written with designated initializers, leaving the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace qarn;
using AIService::AIToolCall;
using AIService::Message;

// Rounds of a user request, a tool call with its result and an answer, with mixed text.
std::vector<Message> history(int64_t count) {
    std::vector<Message> messages;
    messages.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; static_cast<int64_t>(messages.size()) < count; ++i) {
        const std::string n = std::to_string(i);
        messages.push_back(Message{.role = "user", .content = "第 " + n + " 轮：把副歌的鼓加重一点 and keep the bass"});
        if (static_cast<int64_t>(messages.size()) + 3 > count) continue;
        messages.push_back(
            Message{.role = "assistant",
                    .toolCalls = std::vector<AIToolCall>{
                        {"call-" + n, "writeNotes", R"({"trackId":"t)" + n + R"(","notes":[[0,60,1]]})"}}});
        messages.push_back(Message{
            .role = "tool", .content = "已写入 1 个音符到轨道 t" + n, .name = "writeNotes", .toolCallID = "call-" + n});
        messages.push_back(Message{.role = "assistant", .content = "好的，第 " + n + " 轮完成。Done with round " + n});
    }
    return messages;
}

void BM_HistoryCopy(benchmark::State& state) {
    const auto messages = history(state.range(0));
    for (auto _ : state) {
        std::vector<Message> copy = messages;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryCopy)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_BudgetAndPrune(benchmark::State& state) {
    const auto messages = history(state.range(0));
    const int64_t budget = AIContextBudget::estimate(messages) / 2;
    for (auto _ : state) {
        const int64_t total = AIContextBudget::estimate(messages);
        auto shrunk = AIContextBudget::prune(messages, budget);
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(shrunk);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BudgetAndPrune)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

// An empty application-support folder of its own, so no user sound is read.
void privateHome() {
    static const bool done = [] {
        char folder[] = "/tmp/qb-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        setenv("QARN_APP_SUPPORT_HOME", folder, 1);
        AppPaths::resetForTesting();
        (void)SoundLibraryStore::shared().allSounds();
        return true;
    }();
    (void)done;
}

constexpr int writtenNotes = 2000;

Json noteObjects() {
    Json notes = Json::array();
    for (int n = 0; n < writtenNotes; ++n)
        notes.push_back({{"note", 40 + n % 48}, {"tick", n * 120}, {"dur", 110}, {"vel", 90}});
    return notes;
}

// The arranger over the large project; the first track is the one written to.
struct NoteWriteFixture {
    Arranger arranger;
    const Arrangement project = bench::largeProject();
    std::string trackID;

    NoteWriteFixture() {
        privateHome();
        reset();
        trackID = project.tracks[0].id.string();
    }
    void reset() { arranger.replaceArrangement(project); }
};

void BM_ArrangerAddNotes(benchmark::State& state) {
    NoteWriteFixture fixture;
    std::vector<NoteEditor::NoteInput> inputs;
    for (const Json& object : noteObjects()) inputs.push_back(*NoteEditor::NoteInput::fromJson(object));
    for (auto _ : state) {
        state.PauseTiming();
        fixture.reset();
        state.ResumeTiming();
        auto result = fixture.arranger.addNotes(fixture.trackID, inputs);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * writtenNotes);
}
BENCHMARK(BM_ArrangerAddNotes)->Unit(benchmark::kMillisecond);

void BM_SessionAddNotesCommand(benchmark::State& state) {
    NoteWriteFixture fixture;
    SettingsStore store{AppSettings{}};
    const auto session = AISession::make(fixture.arranger, nullptr, store);
    const AICommand command("addNotes", Json{{"track", "1"}, {"notes", noteObjects()}});
    for (auto _ : state) {
        state.PauseTiming();
        fixture.reset();
        state.ResumeTiming();
        auto outcome = session->applyCommandCore(command);
        if (!outcome.success) state.SkipWithError("the write failed");
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations() * writtenNotes);
}
BENCHMARK(BM_SessionAddNotesCommand)->Unit(benchmark::kMillisecond);

// Range 0: the keys in sorted order, so the track arrives after the notes, which wait for it;
// range 1: the track first, so each completed note is written as it arrives.
void BM_StreamedAddNotes(benchmark::State& state) {
    NoteWriteFixture fixture;
    SettingsStore store{AppSettings{}};
    const auto session = AISession::make(fixture.arranger, nullptr, store);
    const Json args = Json{{"track", "1"}, {"notes", noteObjects()}};
    const std::string text = state.range(0) == 0 ? args.dump()
                                                 : R"({"track":"1","notes":)" + args["notes"].dump() + "}";
    constexpr size_t fragment = 20;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.reset();
        session->streaming = AISession::StreamingState{};
        // The transport grows one text and reports it; nothing here copies it per fragment.
        AIToolCall call{"call-1", "addNotes", std::string()};
        call.arguments.reserve(text.size());
        state.ResumeTiming();
        for (size_t at = 0; at < text.size(); at += fragment) {
            call.arguments.append(text, at, fragment);
            session->handleStreamingToolCall(call);
        }
        auto answer = session->handleStreamedExecute("addNotes", call.id, args);
        if (!answer) state.SkipWithError("the stream wrote nothing");
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations() * writtenNotes);
}
BENCHMARK(BM_StreamedAddNotes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What each agent step of a broken stream writes.
enum class AgentStep : int64_t { noteVelocity, marker };

// The large project with 2,000 notes streamed onto its first track and `steps` agent edits (each
// one streamed note's velocity, or a timeline marker), the stream never completed.
struct BrokenStream {
    std::unique_ptr<Arranger> arranger = std::make_unique<Arranger>();
    SettingsStore store{AppSettings{}};
    std::shared_ptr<AISession> session;
    // The document before and after the stream's writes.
    Arrangement before, after;

    BrokenStream(const Arrangement& project, int64_t steps, AgentStep kind) {
        arranger->replaceArrangement(project);
        arranger->undoStack().reset();
        session = AISession::make(*arranger, nullptr, store);
        session->ensureAITurn();
        session->beginModelRequest();
        const std::string text = R"({"track":"1","notes":)" + noteObjects().dump() + "}";
        AIToolCall call{"call-1", "addNotes", text.substr(0, text.size() - 2)};
        before = arranger->arrangement();
        session->handleStreamingToolCall(call);
        after = arranger->arrangement();
        const std::string trackID = arranger->arrangement().tracks[0].id.string();
        std::vector<std::string> streamed;
        for (const Block& block : arranger->arrangement().tracks[0].blocks)
            for (const MIDINote& note : block.notes) streamed.push_back(note.id.string());
        for (int64_t step = 0; step < steps; ++step) {
            Arranger::OutsideEditScope outside(*arranger);
            Arranger::EditScope edit(*arranger);
            if (kind == AgentStep::marker) {
                arranger->addTimelineMarker(static_cast<double>(step) * 1920, "M" + std::to_string(step));
            } else {
                NoteEditor::NoteChanges changes;
                changes.vel = static_cast<uint8_t>(20 + step);
                arranger->updateNotes(trackID,
                                      NoteEditor::NoteIDs{streamed[static_cast<size_t>(step * 97) % streamed.size()]},
                                      std::nullopt, changes);
            }
            edit.finish();
        }
    }
};

// Runs `work` on a fresh broken stream per iteration; the stream is made and dropped untimed.
template <class Work> void eachBrokenStream(benchmark::State& state, Work work) {
    privateHome();
    const Arrangement project = bench::largeProject();
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<BrokenStream> broken;
        broken.emplace(project, state.range(0), static_cast<AgentStep>(state.range(1)));
        state.ResumeTiming();
        work(*broken);
        state.PauseTiming();
        broken.reset();
        state.ResumeTiming();
    }
}

void BM_TakeBackOfABrokenStream(benchmark::State& state) {
    eachBrokenStream(state, [&](BrokenStream& broken) {
        broken.session->beginModelRequest();
        if (broken.arranger->undoStack().depth() < static_cast<size_t>(state.range(0)))
            state.SkipWithError("an agent step went");
    });
}
// Range 0: the agent's steps; range 1: what each writes (`AgentStep`).
void takeBackSteps(benchmark::internal::Benchmark* bench) {
    for (const AgentStep kind : {AgentStep::noteVelocity, AgentStep::marker})
        for (const int64_t steps : {1, 20, 100}) bench->Args({steps, static_cast<int64_t>(kind)});
    bench->ArgNames({"steps", "marker"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TakeBackOfABrokenStream)->Apply(takeBackSteps);

void BM_TakeBackFloor(benchmark::State& state) {
    eachBrokenStream(state, [](BrokenStream& broken) {
        const UndoStack& stack = broken.arranger->undoStack();
        for (size_t i = 0; i <= stack.depth(); ++i) {
            Arrangement document = i == stack.depth() ? broken.arranger->arrangement() : stack.snapshotAt(i);
            revertChange(document, broken.before, broken.after);
            benchmark::DoNotOptimize(document);
        }
    });
}
BENCHMARK(BM_TakeBackFloor)->Apply(takeBackSteps);

}  // namespace
