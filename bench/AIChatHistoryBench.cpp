// The chat-history file of a conversation of replies of about 3 MB each, as the host writes it
// after each turn and reads it at start. Shape 0: each reply one long text; shape 1: each reply
// 190 tool calls of 15.6 KB of arguments. Texts past the stored limit are cut and each turn is
// kept within its limit, so the file and its work grow by a small step per turn.
//
// A save after ten turns, against two floors in the same run: writing the file it leaves (the
// kept history encoded and written, what any save of it must do; finding what to keep measures
// each kept event and card as written, so goal: at most three times that), and encoding the same
// history whole (what every save wrote before the limits; goal: at most a twentieth of it).
//
// Loading the ten-turn file, against loading a file that an older version wrote with every text
// and event whole, which is cut as it is read. Goal: at most a twentieth of the older file.
//
// A file at its whole bound (1 MiB: many turns, the oldest left out), as it is after a long use of
// the project: the save after one more turn (of 3 MB of tool calls, or of a short text) against
// writing the bytes it leaves, and its load against reading those bytes and parsing them as JSON.
// Goal: a save at most four times its floor, a load at most four times its floor; both stay flat
// however many turns the project had.
//
// What the host's loop spends on that save at a turn's end: the session's export of the history it
// holds (a copy of it, moved into the sink) handed to the writer's queue, which encodes and writes
// it beside the loop (here it only drops it). Against writing the file's bytes, the same run.
// Goal: at most three times that.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "ai/chat/AIChatHistoryStore.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/SerialQueue.h"
#include "support/LongReplyHistory.h"

namespace {

using namespace qarn;
namespace store = AIChatHistoryStore;
namespace fs = std::filesystem;

const fs::path& folder() {
    static const fs::path made = [] {
        char name[] = "/tmp/qb-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        return fs::path(name);
    }();
    return made;
}

store::HistoryPayload tenTurns(int64_t shape) {
    return testing::replies(10, shape ? testing::ReplyShape::toolCalls : testing::ReplyShape::longText);
}

void BM_SaveAfterTenTurns(benchmark::State& state) {
    const store::HistoryPayload payload = tenTurns(state.range(0));
    for (auto _ : state) store::save(payload, folder());
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(folder() / store::fileName));
}
BENCHMARK(BM_SaveAfterTenTurns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteKeptTenTurns(benchmark::State& state) {
    const store::HistoryPayload kept = store::bounded(tenTurns(state.range(0)));
    const fs::path file = folder() / "kept.json";
    for (auto _ : state) writeFileAtomically(file, store::encode(kept), 0600);
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_WriteKeptTenTurns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_EncodeTenTurnsWhole(benchmark::State& state) {
    const store::HistoryPayload payload = tenTurns(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string encoded = store::encode(payload);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.counters["fileBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeTenTurnsWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Ranges: the shape, then 1 to read the file a save wrote, 0 a file with everything whole.
void BM_LoadTenTurns(benchmark::State& state) {
    const store::HistoryPayload payload = tenTurns(state.range(0));
    const fs::path file = folder() / (state.range(1) ? "saved.json" : "whole.json");
    if (state.range(1)) store::saveToFile(payload, file);
    else writeFileAtomically(file, store::encode(payload), 0600);
    for (auto _ : state) {
        store::HistoryPayload loaded = store::loadFile(file);
        benchmark::DoNotOptimize(loaded.events.data());
    }
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_LoadTenTurns)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);

// A history that has filled the file (its saved form, as a session restores it) and one turn more.
// Shape 0: tool calls; 1: short texts.
store::HistoryPayload fullFileAndOneTurn(int64_t shape) {
    const testing::ReplyShape reply = shape ? testing::ReplyShape::shortText : testing::ReplyShape::toolCalls;
    const int turns = shape ? 1200 : 24;
    store::HistoryPayload history = store::bounded(testing::replies(turns, reply));
    testing::addReplies(history, turns, 1, reply);
    return history;
}

void BM_SaveFullFile(benchmark::State& state) {
    const store::HistoryPayload history = fullFileAndOneTurn(state.range(0));
    for (auto _ : state) store::save(history, folder());
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(folder() / store::fileName));
}
BENCHMARK(BM_SaveFullFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteFullFileBytes(benchmark::State& state) {
    const std::string bytes = store::encode(store::bounded(fullFileAndOneTurn(state.range(0))));
    const fs::path file = folder() / "full.json";
    for (auto _ : state) writeFileAtomically(file, bytes, 0600);
    state.counters["fileBytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WriteFullFileBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SaveFullFileFromTheLoop(benchmark::State& state) {
    const store::HistoryPayload history = fullFileAndOneTurn(state.range(0));
    SerialQueue writer("chat-history");
    for (auto _ : state) {
        store::HistoryPayload exported = history;
        auto saved = std::make_shared<const store::HistoryPayload>(std::move(exported));
        writer.post([saved] { benchmark::DoNotOptimize(saved.get()); });
    }
    writer.invoke([] {});
    state.counters["fileBytes"] = static_cast<double>(store::encode(store::bounded(history)).size());
}
BENCHMARK(BM_SaveFullFileFromTheLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadFullFile(benchmark::State& state) {
    const fs::path file = folder() / "full-saved.json";
    store::saveToFile(fullFileAndOneTurn(state.range(0)), file);
    for (auto _ : state) {
        store::HistoryPayload loaded = store::loadFile(file);
        benchmark::DoNotOptimize(loaded.events.data());
    }
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_LoadFullFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseFullFileBytes(benchmark::State& state) {
    const fs::path file = folder() / "full-parsed.json";
    store::saveToFile(fullFileAndOneTurn(state.range(0)), file);
    for (auto _ : state) {
        const Json parsed = json::parse(readFile(file));
        benchmark::DoNotOptimize(parsed.size());
    }
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_ParseFullFileBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
