#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/MIDIInputMonitor.h"
#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"
#include "platform/VirtualMidiInputBackend.h"

namespace {

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(fraction * double(samples.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& toHub, const std::vector<double>& toMain) {
    state.counters["hub_p50_us"] = percentile(toHub, 0.5);
    state.counters["hub_p99_us"] = percentile(toHub, 0.99);
    if (!toMain.empty()) {
        state.counters["main_p50_us"] = percentile(toMain, 0.5);
        state.counters["main_p99_us"] = percentile(toMain, 0.99);
    }
}

// One note-on from the virtual source: to the hub's handler on the input thread, and on to the
// monitor's main-loop callback.
void BM_VirtualSourceToHubAndMainLoop(benchmark::State& state) {
    qarn::MainLoop::resetForTesting();
    auto backend = std::make_shared<qarn::VirtualMidiInputBackend>();
    auto hub = std::make_shared<qarn::MIDIRealtimeHub>();
    std::atomic<std::uint64_t> hubAt{0};
    hub->setHandler([&](const qarn::MIDIRealtimeHub::Event&) { hubAt.store(qarn::MonotonicClock::nowNanos()); });
    auto monitor = qarn::MIDIInputMonitor::create(backend, hub, 3600);
    std::uint64_t mainAt = 0;
    monitor->onNoteEvent = [&](std::uint8_t, bool, std::uint8_t, std::uint8_t) {
        mainAt = qarn::MonotonicClock::nowNanos();
    };
    auto source = backend->addSource("Bench", 1);
    monitor->start(std::nullopt);
    std::vector<double> toHub, toMain;
    for (auto _ : state) {
        hubAt = 0;
        mainAt = 0;
        const std::uint64_t sentAt = qarn::MonotonicClock::nowNanos();
        backend->send(source, {{0x90, 60, 100}});
        qarn::MainLoop::shared().runUntil([&] { return mainAt != 0; }, 5);
        toHub.push_back(double(hubAt.load() - sentAt) / 1000.0);
        toMain.push_back(double(mainAt - sentAt) / 1000.0);
    }
    report(state, toHub, toMain);
    monitor.reset();
    qarn::MainLoop::resetForTesting();
}
BENCHMARK(BM_VirtualSourceToHubAndMainLoop)->Iterations(2000)->UseRealTime();

// The floor: a bare hand-off to another thread through a mutex and condition variable, the way
// the virtual source wakes its input thread.
void BM_ThreadHandOffFloor(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable wake;
    bool pending = false, stopping = false;
    std::atomic<std::uint64_t> wokeAt{0};
    std::thread other([&] {
        std::unique_lock guard(lock);
        for (;;) {
            wake.wait(guard, [&] { return pending || stopping; });
            if (stopping) return;
            pending = false;
            wokeAt.store(qarn::MonotonicClock::nowNanos());
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        wokeAt = 0;
        const std::uint64_t sentAt = qarn::MonotonicClock::nowNanos();
        {
            std::lock_guard guard(lock);
            pending = true;
        }
        wake.notify_one();
        while (wokeAt.load() == 0) std::this_thread::yield();
        samples.push_back(double(wokeAt.load() - sentAt) / 1000.0);
    }
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_one();
    other.join();
    report(state, samples, {});
}
BENCHMARK(BM_ThreadHandOffFloor)->Iterations(2000)->UseRealTime();

}  // namespace
