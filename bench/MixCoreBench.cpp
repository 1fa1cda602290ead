// The block mixer at 512 frames: 64 entries with constant-writing sources (so only the mixer is
// measured) over 8 buses without chains, one post-fader send per entry, half the entries and buses
// at a gain other than 1. Time per iteration is one mixed block.
//
// Floors in the same run: BM_SumFloor, a plain loop that sums the 64 entries' stereo buffers into
// one stereo pair (the least any mix of them must do), for the serial mix; BM_BarrierRound, one
// phase of a std::barrier over the pool's workers and the caller, for one pool round (BM_PoolRound,
// whose work does nothing). Goals: serial within 1.5× of the sum floor, a pool round within 2× of
// the barrier round and below about 25 µs at 8 workers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/mix/MixCore.h"
#include "audio/mix/ParallelRenderPool.h"
#include "audio/sources/SamplerBackend.h"
#include "platform/EventLoop.h"
#include "platform/RetireQueue.h"

namespace {

constexpr std::int64_t kFrames = 512;
constexpr int kEntries = 64;
constexpr int kBuses = 8;

// Writes its constant into every frame, in runs of eight that the compiler turns into vector stores.
class ConstantBenchSource : public qarn::SamplerBackend {
public:
    explicit ConstantBenchSource(float value) : value_(value) {}
    LoadResult loadSound(const qarn::Sound&, const URLResolver&) override { return {}; }
    void noteOn(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void noteOff(std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void cc(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void pitchBend(std::uint8_t, std::uint16_t, std::uint32_t) override {}
    void setPan(float) override {}
    void allNotesOff() override {}
    void setEffectChain(zfx_chain*) override {}
    void setEffectChain(zfx_chain*, std::shared_ptr<const qarn::ZFXProcessor>) override {}
    void setAnalyzer(std::shared_ptr<qarn::SpectrumAnalyzer>) override {}
    void setGain(float) override {}
    std::string debugLabel() const override { return {}; }
    void setDebugLabel(std::string) override {}
    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        const float value = value_;  // a local, so the stores cannot be taken to change it
        std::int64_t i = 0;
        for (; i + 8 <= frames; i += 8) {
            for (std::int64_t j = 0; j < 8; ++j) left[i + j] = value;
            for (std::int64_t j = 0; j < 8; ++j) right[i + j] = -value;
        }
        for (; i < frames; ++i) {
            left[i] = value;
            right[i] = -value;
        }
    }

private:
    float value_;
};

// The mixer's objects are released through a retire queue on a loop of their own that never runs.
struct Bench {
    qarn::EventLoop loop;
    qarn::RetireQueue queue{loop};
    qarn::MixCore mix{kFrames, queue};

    Bench() {
        std::vector<qarn::MixCore::BusEntry> buses;
        for (int b = 0; b < kBuses; ++b)
            buses.push_back({"bus" + std::to_string(b), std::make_shared<qarn::EffectChainHolder>(queue)});
        std::vector<qarn::MixCore::Entry> entries;
        qarn::MixCore::GainState gains;
        for (int e = 0; e < kEntries; ++e) {
            const std::string id = "track" + std::to_string(e);
            std::optional<std::string> bus;
            if (e % 4 != 0) bus = "bus" + std::to_string(e % kBuses);
            entries.push_back({id,
                               id,
                               std::make_shared<ConstantBenchSource>(0.001f * float(e + 1)),
                               nullptr,
                               false,
                               bus,
                               {{"bus" + std::to_string((e + 3) % kBuses), 0.25f}}});
            if (e % 2 == 0) gains.gains[id] = 0.8f;
        }
        for (int b = 0; b < kBuses; b += 2) gains.gains["bus" + std::to_string(b)] = 0.9f;
        mix.entriesBox.set(std::move(entries), std::move(buses), kFrames);
        mix.setGains(std::move(gains));
    }
};

// Both sums over one block, in one pass. The pointers do not overlap, which the compiler is told,
// so the loop is vectorised at every optimisation level's cost model, as the mixer's own loops are.
void addBlocks(float* __restrict sumL, float* __restrict sumR, const float* __restrict left,
               const float* __restrict right) {
    for (std::int64_t i = 0; i < kFrames; ++i) {
        sumL[i] += left[i];
        sumR[i] += right[i];
    }
}

void BM_SumFloor(benchmark::State& state) {
    std::vector<std::vector<float>> left(kEntries, std::vector<float>(kFrames, 0.01f));
    std::vector<std::vector<float>> right(kEntries, std::vector<float>(kFrames, -0.01f));
    std::vector<float> sumL(kFrames), sumR(kFrames);
    for (auto _ : state) {
        std::fill(sumL.begin(), sumL.end(), 0.0f);
        std::fill(sumR.begin(), sumR.end(), 0.0f);
        for (int e = 0; e < kEntries; ++e)
            addBlocks(sumL.data(), sumR.data(), left[std::size_t(e)].data(), right[std::size_t(e)].data());
        benchmark::DoNotOptimize(sumL.data());
        benchmark::DoNotOptimize(sumR.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SumFloor);

void BM_MixSerial(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        const auto result = bench.mix.renderQuantum(kFrames, {});
        benchmark::DoNotOptimize(result.masterPeakL);
    }
}
BENCHMARK(BM_MixSerial);

void BM_MixParallel(benchmark::State& state) {
    Bench bench;
    qarn::ParallelRenderPool pool(state.range(0), kEntries, kFrames);
    for (auto _ : state) {
        const auto result = bench.mix.renderBlockParallel(kFrames, {}, {}, pool);
        benchmark::DoNotOptimize(result.masterPeakL);
    }
}
BENCHMARK(BM_MixParallel)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

void BM_PoolRound(benchmark::State& state) {
    qarn::ParallelRenderPool pool(state.range(0), kEntries, kFrames);
    const auto nothing = [](std::int64_t, std::int64_t) {};
    for (auto _ : state) pool.fanOut(kFrames, nothing);
}
BENCHMARK(BM_PoolRound)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// Takes the owner's stop request into the phase it ends, so no worker can see it a phase early.
struct LatchStop {
    const std::atomic<bool>* requested;
    std::atomic<bool>* stopped;
    void operator()() noexcept { stopped->store(requested->load()); }
};

void BM_BarrierRound(benchmark::State& state) {
    const auto workers = static_cast<int>(state.range(0));
    std::atomic<bool> requested{false};
    std::atomic<bool> stopped{false};
    std::barrier barrier(workers + 1, LatchStop{&requested, &stopped});
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            do {
                barrier.arrive_and_wait();
            } while (!stopped.load());
        });
    }
    for (auto _ : state) barrier.arrive_and_wait();
    requested.store(true);
    barrier.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
}
BENCHMARK(BM_BarrierRound)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
