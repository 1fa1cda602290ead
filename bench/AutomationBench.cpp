/*
 * Times automation reading at three depths: one lane sampled at a tick, a whole engine step, and
 * the resolver on its own. The single-lane benchmark uses a synthetic lane. The other two each
 * build the same automated project and walk the same playhead over it, so their times can be set
 * side by side. Set-up stays outside the timed loops, and each loop wraps its position to zero at
 * the end, so it can run for as many iterations as the library asks.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "LargeProject.h"
#include "audio/playback/AggregateAutomationResolver.h"
#include "audio/playback/AutomationEngine.h"
#include "model/mixer/AutomationSampler.h"
#include "platform/EventLoop.h"

namespace {

using qarn::AutomationPoint;

std::vector<AutomationPoint> lane(std::size_t count) {
    std::vector<AutomationPoint> points;
    points.reserve(count);
    // Points lie 120 ticks apart with values cycling from 0.0 to 1.0. Every fourth point is a step
    // and the rest are linear, so a sweep meets both kinds of segment.
    for (std::uint32_t i = 0; i < count; ++i) {
        points.push_back({i * 120, static_cast<float>(i % 11) / 10.0f,
                          i % 4 == 0 ? AutomationPoint::Interpolation::step : AutomationPoint::Interpolation::linear});
    }
    return points;
}

// One lane read per control-rate tick of playback, sweeping the whole lane.
void BM_SampleLane(benchmark::State& state) {
    const auto points = lane(static_cast<std::size_t>(state.range(0)));
    // The sweep runs past the last point, so reads beyond the lane's end are timed too. back()
    // needs at least one point; the smallest argument is 2, which gives 120 + 240 = 360.
    const std::uint32_t end = points.back().tick + 240;
    std::uint32_t tick = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qarn::AutomationSampler::sample(points, tick, true));
        // 37 shares no factor with the 120-tick spacing, so reads land at varying offsets between
        // points. With two points the ticks run 0, 37, up to 333, then 370 passes 360 and wraps to
        // 0.
        tick = tick + 37 < end ? tick + 37 : 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleLane)->Arg(2)->Arg(64)->Arg(4096)->Arg(262144);

}  // namespace

// The live control step on the 200-track project with a volume and a pan lane on every track, and
// the resolver alone over the same lanes at the same ticks (the floor it stays near). The playhead
// moves 0.02 s per step and every lane moves with it, so every step sends every value.
namespace {

using namespace qarn;

struct NullDispatcher : AutomationDispatching {
    std::int64_t sent = 0;
    float currentVolume(const std::string&) override { return 0; }
    float currentPan(const std::string&) override { return 0; }
    void applyAutomationVolume(float, const std::string&) override { ++sent; }
    void applyAutomationPan(float, const std::string&) override { ++sent; }
    void applyAutomationEffectParam(const std::string&, std::int64_t, const std::string&, float) override { ++sent; }
    void applyAutomationEffectMix(const std::string&, std::int64_t, float) override { ++sent; }
};

Arrangement automatedProject() {
    Arrangement project = bench::largeProject();
    for (const Track& track : project.tracks) {
        AutomationLane volume, pan;
        volume.target = AutomationTarget::volume();
        pan.target = AutomationTarget::pan();
        // Bar 40 is included, giving 41 points, so the playhead, which stays below bar 40, has a
        // point on both sides.
        for (std::uint32_t bar = 0; bar <= 40; ++bar) {
            volume.points.push_back(
                {bar * 1920, -30.0f + static_cast<float>(bar % 7) * 4.0f, AutomationPoint::Interpolation::linear});
            pan.points.push_back(
                {bar * 1920, static_cast<float>(bar % 5) / 4.0f, AutomationPoint::Interpolation::linear});
        }
        project.automation[track.id.string()] = {volume, pan};
    }
    return project;
}

constexpr double stepBars = 0.01;  // 0.02 s at 120 BPM in 4/4
constexpr double songBars = 40;

void BM_ControlStep(benchmark::State& state) {
    const Arrangement project = automatedProject();
    EventLoop loop;
    NullDispatcher dispatcher;
    double bar = 0;
    // The engine reads the playhead and project through references to these locals, so they are
    // declared before it and outlive it.
    AutomationEngine engine([&bar] { return bar; }, [&project]() -> const Arrangement& { return project; }, &dispatcher,
                            &loop);
    engine.setMode(AutomationMode::read);
    engine.setPlaying(true);
    for (auto _ : state) {
        engine.tick();
        bar = bar + stepBars < songBars ? bar + stepBars : 0;
    }
    benchmark::DoNotOptimize(dispatcher.sent);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlStep);

void BM_ResolveFloor(benchmark::State& state) {
    const Arrangement project = automatedProject();
    const auto layers = AggregateAutomationResolver::aggregateLayerMap(project);
    const auto volumes = AggregateAutomationResolver::manualVolumeMap(project);
    const auto pans = AggregateAutomationResolver::manualPanMap(project);
    double bar = 0;
    for (auto _ : state) {
        // At 1920 ticks per bar, the first step of 0.01 bar is 19.2 and rounds to tick 19.
        const auto tick = static_cast<std::uint32_t>(std::llround(bar * 1920));
        benchmark::DoNotOptimize(
            AggregateAutomationResolver::resolve(project.automation, layers, volumes, pans, tick, true, {}));
        bar = bar + stepBars < songBars ? bar + stepBars : 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveFloor);

}  // namespace
