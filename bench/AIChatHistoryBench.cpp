// The chat-history file of a conversation whose replies are 3 MiB each, with the events and cards
// a session keeps of a text reply, as the host writes it after each turn and reads it at start.
// Texts past the stored limit are cut, so the file and its work grow by a small step per turn.
//
// A save after ten turns, against encoding the same history whole in the same run (what every
// save wrote before the limit). Goal: at most a twentieth of it.
//
// Loading the ten-turn file, against loading a file that an older version wrote with every text
// whole, which is cut as it is read. Goal: at most a twentieth of the older file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ai/chat/AIChatHistoryStore.h"
#include "platform/Files.h"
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

void BM_SaveAfterTenTurns(benchmark::State& state) {
    const store::HistoryPayload payload = testing::longReplies(10);
    for (auto _ : state) store::save(payload, folder());
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(folder() / store::fileName));
}
BENCHMARK(BM_SaveAfterTenTurns)->Unit(benchmark::kMillisecond);

void BM_EncodeTenTurnsWhole(benchmark::State& state) {
    const store::HistoryPayload payload = testing::longReplies(10);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string encoded = store::encode(payload);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.counters["fileBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeTenTurnsWhole)->Unit(benchmark::kMillisecond);

// Range 0: 1 reads the file a save wrote, 0 a file with every text whole.
void BM_LoadTenTurns(benchmark::State& state) {
    const store::HistoryPayload payload = testing::longReplies(10);
    const fs::path file = folder() / (state.range(0) ? "saved.json" : "whole.json");
    if (state.range(0)) store::saveToFile(payload, file);
    else writeFileAtomically(file, store::encode(payload), 0600);
    for (auto _ : state) {
        store::HistoryPayload loaded = store::loadFile(file);
        benchmark::DoNotOptimize(loaded.events.data());
    }
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_LoadTenTurns)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
