// Included ahead of every source of qarn-bench (bench/CMakeLists.txt): a benchmark is named after
// its file, "JsonBench/BM_Parse" for BM_Parse in JsonBench.cpp, so that
// --benchmark_filter=^JsonBench/ runs the benchmarks of one file, as its own program did before.
#pragma once
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

namespace qarn::bench {

// "<file name without folder and extension>/<name>".
inline std::string groupedName(std::string_view file, std::string_view name) {
    if (const auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (const auto dot = file.find('.'); dot != std::string_view::npos) file = file.substr(0, dot);
    std::string grouped(file);
    grouped += '/';
    grouped += name;
    return grouped;
}

}  // namespace qarn::bench

#define QARN_BENCH_CONCAT2(a, b) a##b
#define QARN_BENCH_CONCAT(a, b) QARN_BENCH_CONCAT2(a, b)
#define QARN_BENCH_REGISTRATION \
    [[maybe_unused]] static ::benchmark::internal::Benchmark* QARN_BENCH_CONCAT(qarnBench_, __COUNTER__)

#undef BENCHMARK
#define BENCHMARK(...)                                        \
    QARN_BENCH_REGISTRATION = ::benchmark::RegisterBenchmark( \
        ::qarn::bench::groupedName(__FILE__, #__VA_ARGS__).c_str(), &__VA_ARGS__)

#undef BENCHMARK_CAPTURE
#define BENCHMARK_CAPTURE(func, test_case_name, ...)                             \
    QARN_BENCH_REGISTRATION = ::benchmark::RegisterBenchmark(                    \
        ::qarn::bench::groupedName(__FILE__, #func "/" #test_case_name).c_str(), \
        [](::benchmark::State& state) { func(state, __VA_ARGS__); })

// The other registration macros would give names outside any group: not available here.
#undef BENCHMARK_TEMPLATE
#undef BENCHMARK_TEMPLATE1
#undef BENCHMARK_TEMPLATE2
#undef BENCHMARK_F
#undef BENCHMARK_DEFINE_F
#undef BENCHMARK_TEMPLATE_F
#undef BENCHMARK_TEMPLATE_DEFINE_F
#undef BENCHMARK_REGISTER_F
#undef BENCHMARK_MAIN
