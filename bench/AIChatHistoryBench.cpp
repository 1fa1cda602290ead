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

namespace {

using namespace qarn;
namespace store = AIChatHistoryStore;
namespace fs = std::filesystem;

store::HistoryPayload longReplies(int turns) {
    using namespace sessionevents;
    const std::string reply(3u << 20, 'x');
    store::HistoryPayload payload = store::emptyPayload();
    for (int turn = 0; turn < turns; ++turn) {
        const std::string turnId = UUID::random().string();
        const std::string request = "第 " + std::to_string(turn) + " 段";
        const SessionEventPayload events[] = {UserInput{request, std::nullopt, std::nullopt},
                                              TurnStarted{"deepseek-chat", "high"},
                                              Request{1, 1, "deepseek-chat", 2 + 2 * turn},
                                              UsageReport{"mainTurn", 2206, 1048576, 1},
                                              AssistantDelta{reply, std::nullopt},
                                              TurnEnded{"noToolCall", 1, 0, std::nullopt, "stop", false}};
        for (const SessionEventPayload& event : events)
            payload.events.push_back({static_cast<int64_t>(payload.events.size()), payload.traceId, payload.sessionId,
                                      turnId, kindOf(event), UUID::random().string(), std::nullopt, event,
                                      Date::now()});
        for (const bool isUser : {true, false})
            payload.cards.push_back({UUID::random(), isUser, isUser ? request : reply, std::nullopt, "auto",
                                     isUser ? "" : UUID::random().string(), false, false,
                                     isUser ? std::nullopt : std::optional<int64_t>(1050782), std::nullopt, false,
                                     std::nullopt, std::vector<std::string>{turnId}, std::nullopt});
    }
    return payload;
}

const fs::path& folder() {
    static const fs::path made = [] {
        char name[] = "/tmp/qb-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        return fs::path(name);
    }();
    return made;
}

void BM_SaveAfterTenTurns(benchmark::State& state) {
    const store::HistoryPayload payload = longReplies(10);
    for (auto _ : state) store::save(payload, folder());
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(folder() / store::fileName));
}
BENCHMARK(BM_SaveAfterTenTurns)->Unit(benchmark::kMillisecond);

void BM_EncodeTenTurnsWhole(benchmark::State& state) {
    const store::HistoryPayload payload = longReplies(10);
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
    const store::HistoryPayload payload = longReplies(10);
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
