// Category forests from outside files: one long parent chain, one long cycle, and a broad tree,
// beside a floor: the index of identifiers and the sort by order and identifier that any builder
// of the forest needs, written out by hand over the same list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/catalogue/PresetCategoryTree.h"

namespace {

using qarn::PresetCategory;

// Entry i names entry i - 1 as its parent, so an open chain of n entries has one root, c0, and is
// n levels deep. With closed set, c0 names the last entry instead: for n = 3 the parents are c0 to
// c2, c1 to c0 and c2 to c1, and no entry is without a parent.
std::vector<PresetCategory> chain(size_t n, bool closed) {
    std::vector<PresetCategory> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i)
        list.push_back(PresetCategory{"c" + std::to_string(i),
                                      i ? std::optional("c" + std::to_string(i - 1))
                                        : (closed ? std::optional("c" + std::to_string(n - 1)) : std::nullopt),
                                      "Category " + std::to_string(i), int64_t(i % 7)});
    return list;
}

// Parents follow (i - 1) / 8: entries 1 to 8 sit under c0 and 9 to 16 under c1, so depth grows
// with the logarithm of n. Sort values repeat every five entries, so siblings such as c1 and c6
// tie and need the identifier to order them.
std::vector<PresetCategory> broad(size_t n) {
    std::vector<PresetCategory> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i)
        list.push_back(PresetCategory{"c" + std::to_string(i),
                                      i ? std::optional("c" + std::to_string((i - 1) / 8)) : std::nullopt,
                                      "Category " + std::to_string(i), int64_t(i % 5)});
    return list;
}

void BM_BuildChain(benchmark::State& state) {
    auto list = chain(size_t(state.range(0)), false);
    // The list is made once before the loop, so only building the forest is timed.
    for (auto _ : state) benchmark::DoNotOptimize(qarn::PresetCategoryTree::buildRoots(list));
    // Hands the list length to the complexity fit that Complexity() asks for at registration.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildChain)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

void BM_BuildCycle(benchmark::State& state) {
    auto list = chain(size_t(state.range(0)), true);
    for (auto _ : state) benchmark::DoNotOptimize(qarn::PresetCategoryTree::buildRoots(list));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildCycle)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

void BM_BuildBroad(benchmark::State& state) {
    auto list = broad(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qarn::PresetCategoryTree::buildRoots(list));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildBroad)->RangeMultiplier(10)->Range(100, 1000000)->Complexity();

void BM_FloorIndexAndSortBroad(benchmark::State& state) {
    auto list = broad(size_t(state.range(0)));
    for (auto _ : state) {
        // The keys are views into the identifiers held by the list, which must stay unchanged
        // while the index is in use.
        std::unordered_map<std::string_view, size_t> index;
        index.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i) index.emplace(list[i].id, i);
        std::vector<size_t> order(list.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Sorts positions, so no category is moved. Ties compare identifiers as text: entries 5
        // and 10 both have sort 0, and "c10" comes before "c5".
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (list[a].sort != list[b].sort) return list[a].sort < list[b].sort;
            return list[a].id < list[b].id;
        });
        benchmark::DoNotOptimize(index);
        benchmark::DoNotOptimize(order.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FloorIndexAndSortBroad)->RangeMultiplier(10)->Range(100, 1000000)->Complexity();

void BM_DisplayPathOfChainTail(benchmark::State& state) {
    auto list = chain(size_t(state.range(0)), false);
    // The last entry is the deepest one, with n - 1 ancestors above it up to c0.
    std::string tail = list.back().id;
    for (auto _ : state) benchmark::DoNotOptimize(qarn::PresetCategoryTree::displayPath(tail, list));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DisplayPathOfChainTail)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

}  // namespace
