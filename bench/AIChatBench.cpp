// Budgeting and pruning the chat history before a request (the estimate of every message, then
// the trim to the budget with the removed messages collected for the summary), against copying
// the same history in the same run. Goals: at most 4x the copy, and 5,000 messages at most 11x the
// cost of 500.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ai/chat/AIContextBudget.h"
#include "ai/transport/AIServiceMessage.h"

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

}  // namespace
