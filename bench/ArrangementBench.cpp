// Loading and saving a large project: 200 tracks, 100,000 notes, with controller data.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "LargeProject.h"
#include "model/document/Arrangement.h"

namespace {

using namespace qarn;

using qarn::bench::largeProject;

// Each pass builds the JSON tree and the text anew from the same project, so the size kept from
// the last pass holds for all of them.
void BM_ArrangementWrite(benchmark::State& state) {
    Arrangement a = largeProject();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = json::write(a.toJson(), json::Style::pretty);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
    // The size of one document, not a rate: 25,000,000 bytes shows as 25.
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ArrangementWrite)->Unit(benchmark::kMillisecond);

// The text is made once, before the loop, so only the parse and fromJson are timed.
void BM_ArrangementRead(benchmark::State& state) {
    std::string text = json::write(largeProject().toJson(), json::Style::pretty);
    for (auto _ : state) {
        Arrangement a = Arrangement::fromJson(json::parse(text));
        benchmark::DoNotOptimize(a);
    }
    state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_ArrangementRead)->Unit(benchmark::kMillisecond);

// The two sides are equal, so the comparison meets no difference at which it could stop early.
void BM_ArrangementCopyAndCompare(benchmark::State& state) {
    Arrangement a = largeProject();
    for (auto _ : state) {
        Arrangement copy = a;
        benchmark::DoNotOptimize(copy == a);
    }
}
BENCHMARK(BM_ArrangementCopyAndCompare)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// Leaves out the text step of BM_ArrangementWrite; the gap between the two is the cost of
// json::write.
void BM_ArrangementToJsonOnly(benchmark::State& state) {
    Arrangement a = largeProject();
    for (auto _ : state) benchmark::DoNotOptimize(a.toJson());
}
BENCHMARK(BM_ArrangementToJsonOnly)->Unit(benchmark::kMillisecond);
}  // namespace
