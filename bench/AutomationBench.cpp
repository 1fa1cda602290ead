#include <benchmark/benchmark.h>

#include <vector>

#include "model/mixer/AutomationSampler.h"

namespace {

using qarn::AutomationPoint;

std::vector<AutomationPoint> lane(std::size_t count) {
    std::vector<AutomationPoint> points;
    points.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        points.push_back({i * 120, static_cast<float>(i % 11) / 10.0f,
                          i % 4 == 0 ? AutomationPoint::Interpolation::step : AutomationPoint::Interpolation::linear});
    }
    return points;
}

// One lane read per control-rate tick of playback, sweeping the whole lane.
void BM_SampleLane(benchmark::State& state) {
    const auto points = lane(static_cast<std::size_t>(state.range(0)));
    const std::uint32_t end = points.back().tick + 240;
    std::uint32_t tick = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qarn::AutomationSampler::sample(points, tick, true));
        tick = tick + 37 < end ? tick + 37 : 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleLane)->Arg(2)->Arg(64)->Arg(4096)->Arg(262144);

}  // namespace
