// The 64-track bench project (MixBenchProject.h) rendered offline with MixdownRenderer::render.
//
// Arguments: workers (1 is the serial render). Counters: "x_realtime" (180 s divided by the
// render's wall time), "speedup" against the serial render of the same run, and "identical"
// (1 when every sample equals the serial render's). Run the serial case first (the default order).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "MixBenchProject.h"
#include "audio/mix/MixdownRenderer.h"

namespace {

using namespace qarn;

constexpr double kSongSeconds = bench::mix_project_detail::kSongSeconds;

// The project, built once per process, with the serial render of the run.
struct BenchProject : bench::MixBenchProject {
    std::vector<std::vector<float>> serial;
    double serialSeconds = 0;
};

BenchProject& project() {
    static BenchProject p;
    return p;
}

void BM_MixdownRender(benchmark::State& state) {
    BenchProject& p = project();
    const std::int64_t workers = state.range(0);
    if (workers > 1 && p.serial.empty()) {
        // Run alone: the serial reference is rendered first, outside the timing.
        MixdownRenderer::setParallelRenderEnabled(false);
        p.serial = MixdownRenderer::render(p.request).buffer.channels;
    }
    MixdownRenderer::setParallelRenderEnabled(workers > 1);
    MixdownRenderer::setWorkerCountForTesting(workers);
    double seconds = 0;
    bool identical = true;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        MixdownResult result = MixdownRenderer::render(p.request);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (workers == 1) {
            p.serial = result.buffer.channels;
            p.serialSeconds = seconds;
        } else {
            identical = p.serial == result.buffer.channels;
        }
        benchmark::DoNotOptimize(result.peak);
    }
    state.counters["x_realtime"] = kSongSeconds / seconds;
    if (p.serialSeconds > 0) state.counters["speedup"] = p.serialSeconds / seconds;
    state.counters["identical"] = identical ? 1 : 0;
    if (!identical) state.SkipWithError("output differs from the serial render");
}

BENCHMARK(BM_MixdownRender)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
