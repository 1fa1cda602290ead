// The assistant engine's hot paths against floors measured in the same run:
// - a batch of 8 read-parallel calls (width 4, answered at once) against starting and joining
//   six plain threads in two rounds of three, which is what its two waves need;
// - the result budget cutting a 1 MiB CJK result against copying the bytes it keeps;
// - the token estimator and meter over a 2,000-message history against one byte scan;
// - micro compaction plus the token meter over 500 and 2,000 rounds (a 4 KiB tool result each)
//   against copying the same history; the 2,000-round cost should stay near four times the 500.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/engine/AIContextCompactionPolicy.h"
#include "ai/engine/AIContextTokenMeter.h"
#include "ai/engine/AIResultBudget.h"
#include "ai/engine/AIToolScheduler.h"
#include "ai/engine/AIUsageLedger.h"

using namespace qarn;

namespace {

AIToolContract readContract() { return *AIToolContractTable::contract("getTrackNotes"); }

void BM_ReadLaneBatchOf8(benchmark::State& state) {
    std::vector<AIEngineToolCall> calls;
    std::vector<std::optional<AIToolContract>> contracts;
    for (int i = 0; i < 8; ++i) {
        calls.push_back({std::to_string(i), "getTrackNotes", "{}"});
        contracts.push_back(readContract());
    }
    auto run = [](const AIEngineToolCall& call) { return call.id; };
    for (auto _ : state) benchmark::DoNotOptimize(AIToolScheduler::execute(calls, contracts, 4, run));
}
BENCHMARK(BM_ReadLaneBatchOf8)->UseRealTime();

void BM_Floor_SixThreadsInTwoRounds(benchmark::State& state) {
    std::string slots[8];
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            std::thread threads[3];
            for (int i = 0; i < 3; ++i)
                threads[i] = std::thread([&, i] { slots[round * 4 + i + 1] = std::to_string(i); });
            slots[round * 4] = "0";
            for (auto& t : threads) t.join();
        }
        benchmark::DoNotOptimize(slots);
    }
}
BENCHMARK(BM_Floor_SixThreadsInTwoRounds)->UseRealTime();

// Keeps nothing: the benchmark measures the cut, not a copy of the archive.
class CountingStore final : public AIResultArtifactStoring {
public:
    std::optional<std::string> store(const std::string& fullResult, const std::string&) override {
        bytes += fullResult.size();
        return "/archive/result.txt";
    }
    size_t bytes = 0;
};

const std::string& cjkMebibyte() {
    static const std::string text = [] {
        std::string out;
        const char* pieces[] = {"音", "符", "和", "弦", "，", "轨"};
        for (size_t i = 0; out.size() < (1u << 20); ++i) out += pieces[i % 6];
        return out;
    }();
    return text;
}

void BM_ResultBudgetCut1MiB(benchmark::State& state) {
    const std::string& text = cjkMebibyte();
    CountingStore store;
    for (auto _ : state) benchmark::DoNotOptimize(AIResultBudgetApplier::apply("getTrackNotes", text, &store));
}
BENCHMARK(BM_ResultBudgetCut1MiB);

void BM_Floor_CopyKeptBytes(benchmark::State& state) {
    const std::string& text = cjkMebibyte();
    for (auto _ : state) {
        std::string kept(text.data(), 4096 - 4096 % 3);
        benchmark::DoNotOptimize(kept);
    }
}
BENCHMARK(BM_Floor_CopyKeptBytes);

const std::vector<AIEngineMessage>& history() {
    static const std::vector<AIEngineMessage> messages = [] {
        std::vector<AIEngineMessage> out;
        for (int i = 0; i < 2000; ++i) {
            switch (i % 3) {
                case 0:
                    out.push_back(AIEngineMessage::user("请把第 " + std::to_string(i) +
                                                        " 小节的贝斯改成 walking bass，保持和弦进行"));
                    break;
                case 1:
                    out.push_back(AIEngineMessage::assistant(
                        "好的，我先查看音符。",
                        std::vector<AIEngineToolCall>{{"call-" + std::to_string(i), "getTrackNotes",
                                                       R"({"track":"bass","fromBar":4,"toBar":8})"}},
                        "The user wants a walking bass line over the chord track."));
                    break;
                default:
                    out.push_back(AIEngineMessage::tool(
                        "call-" + std::to_string(i - 1),
                        R"({"notes":[{"note":40,"velocity":90,"startTick":0,"durationTicks":480}],"totalNotes":12,"truncated":false})"));
                    break;
            }
        }
        return out;
    }();
    return messages;
}

void BM_TokenMeterOver2000Messages(benchmark::State& state) {
    AIContextTokenMeter meter;
    for (auto _ : state) benchmark::DoNotOptimize(meter.estimate(history()));
}
BENCHMARK(BM_TokenMeterOver2000Messages);

void BM_TokenEstimatorOver2000Messages(benchmark::State& state) {
    for (auto _ : state) {
        int64_t total = 0;
        for (const auto& m : history()) {
            if (m.content) total += AITokenEstimator::estimateTokens(*m.content);
            if (m.reasoningContent) total += AITokenEstimator::estimateTokens(*m.reasoningContent);
            if (m.toolCalls)
                for (const auto& call : *m.toolCalls)
                    total += AITokenEstimator::estimateTokens(call.name) +
                             AITokenEstimator::estimateTokens(call.arguments);
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_TokenEstimatorOver2000Messages);

// One pass over the same bytes the meter reads: count the bytes that start a character.
void BM_Floor_ByteScanOf2000Messages(benchmark::State& state) {
    for (auto _ : state) {
        uint64_t starts = 0;
        auto scan = [&](const std::string& text) {
            for (unsigned char c : text) starts += (c & 0xC0) != 0x80;
        };
        for (const auto& m : history()) {
            if (m.content) scan(*m.content);
            if (m.reasoningContent) scan(*m.reasoningContent);
            if (m.toolCalls)
                for (const auto& call : *m.toolCalls) {
                    scan(call.name);
                    scan(call.arguments);
                }
        }
        benchmark::DoNotOptimize(starts);
    }
}
BENCHMARK(BM_Floor_ByteScanOf2000Messages);

// The rounds of a long chat: a request, a call of a read tool, and its 4 KiB result.
const std::vector<AIEngineMessage>& longChat(int rounds) {
    static std::map<int, std::vector<AIEngineMessage>> made;
    auto& messages = made[rounds];
    if (!messages.empty()) return messages;
    std::string result;
    for (int i = 0; result.size() < 4096; ++i)
        result += R"({"note":)" + std::to_string(40 + i % 24) + R"(,"velocity":90,"startTick":)" +
                  std::to_string(i * 480) + R"(,"durationTicks":480},)";
    result.resize(4096);
    messages = {AIEngineMessage::system("你是编曲助手。"), AIEngineMessage::user("写一首歌"),
                AIEngineMessage::assistant("好的", std::nullopt)};
    for (int i = 0; i < rounds; ++i) {
        const std::string id = "call-" + std::to_string(i);
        messages.push_back(AIEngineMessage::user("看看第 " + std::to_string(i) + " 小节"));
        messages.push_back(AIEngineMessage::assistant(
            std::nullopt, std::vector<AIEngineToolCall>{{id, "getTrackNotes", R"({"track":"bass"})"}}));
        messages.push_back(AIEngineMessage::tool(id, result));
    }
    return messages;
}

void BM_MicroCompactionWithMeter(benchmark::State& state) {
    const auto& messages = longChat(static_cast<int>(state.range(0)));
    const int64_t size = AIContextTokenMeter::localEstimate(messages);
    // A window in which the chat sits between the micro and the auto threshold.
    AIContextCompactionPolicy policy({size * 100 / 75, 0.72, 0.8, 5, 6, 256, 600, 3}, nullptr, nullptr);
    AIContextTokenMeter meter;
    for (auto _ : state) {
        auto compacted = policy.compactIfNeeded(messages, meter.estimate(messages));
        if (!compacted) state.SkipWithError("nothing was compacted");
        benchmark::DoNotOptimize(compacted);
    }
}
BENCHMARK(BM_MicroCompactionWithMeter)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_Floor_CopyLongChat(benchmark::State& state) {
    const auto& messages = longChat(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<AIEngineMessage> copy = messages;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Floor_CopyLongChat)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
