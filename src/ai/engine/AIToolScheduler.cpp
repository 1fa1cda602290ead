/*
 * Scans a round's calls from left to right and cuts each stretch of parallel reads into waves.
 * Every result goes into the slot with its call's index, so finishing order does not affect the
 * returned order. A wave is joined before the scan moves on, so a write never overlaps an earlier
 * read.
 */
#include "ai/engine/AIToolScheduler.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Thread.h"

namespace qarn::AIToolScheduler {
namespace {

// A call without a contract counts as serial.
bool isReadParallel(const std::optional<AIToolContract>& contract) {
    return contract && contract->schedulerLane() == AIToolSchedulerLane::readParallel;
}

// Each call writes only its own slot; `run` catches its own failures.
void runWave(const std::vector<AIEngineToolCall>& calls, size_t begin, size_t end,
             const std::function<std::string(const AIEngineToolCall&)>& run,
             std::vector<std::optional<std::string>>& slots) {
    std::vector<Thread> helpers;
    // begin must be below end, or this subtraction wraps around.
    helpers.reserve(end - begin - 1);
    // Started in index order; the caller takes the first call itself.
    for (size_t i = begin + 1; i < end; ++i) {
        try {
            // The index is captured by value because the loop changes it; the captured references
            // stay valid until the joins below.
            helpers.emplace_back("ai-read-lane", [&, i] { slots[i] = run(calls[i]); });
        } catch (const ThreadError&) {
            slots[i] = run(calls[i]);  // no thread to spare: the call still gets its result
        }
    }
    slots[begin] = run(calls[begin]);
    for (auto& helper : helpers) helper.join();
}

}  // namespace

std::vector<std::string> execute(const std::vector<AIEngineToolCall>& calls,
                                 const std::vector<std::optional<AIToolContract>>& contracts, int64_t readLaneLimit,
                                 const std::function<std::string(const AIEngineToolCall&)>& run) {
    if (contracts.size() != calls.size()) {
        std::fprintf(stderr, "AIToolScheduler: %zu contracts for %zu calls\n", contracts.size(), calls.size());
        std::abort();
    }
    const size_t n = calls.size();
    // A limit below 1 becomes 1, since a width of zero would keep the wave loop from advancing.
    const size_t width = readLaneLimit < 1 ? 1 : static_cast<size_t>(readLaneLimit);
    std::vector<std::optional<std::string>> slots(n);
    size_t i = 0;
    while (i < n) {
        if (!isReadParallel(contracts[i])) {
            slots[i] = run(calls[i]);
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < n && isReadParallel(contracts[j])) ++j;
        // Six neighbouring reads with width 4 run as a wave of four and a wave of two.
        for (size_t wave = i; wave < j; wave += std::min(width, j - wave))
            runWave(calls, wave, std::min(j, wave + width), run, slots);
        i = j;
    }
    std::vector<std::string> results;
    results.reserve(n);
    for (auto& slot : slots) results.push_back(slot ? std::move(*slot) : "错误：调度器结果缺席（内部不变量违背）");
    return results;
}

}  // namespace qarn::AIToolScheduler
