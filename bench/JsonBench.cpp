#include <benchmark/benchmark.h>
// Filled in with the JSON layer.
static void BM_Nothing(benchmark::State& state) { for (auto _ : state) benchmark::DoNotOptimize(0); }
BENCHMARK(BM_Nothing);
