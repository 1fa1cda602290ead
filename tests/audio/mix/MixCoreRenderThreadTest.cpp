/*
 * Stresses rendering on a marked render thread while the test's own thread replaces snapshots,
 * gains and effect chains. stressRender starts the render loop, runs swapEverything on the calling
 * thread, then stops and joins; the two sides share the mixer, the chain holders, the level
 * scratch and a few atomics. An AllocationProbe reports what the marked thread did, once for
 * renderQuantum and once for renderBlockParallel. Both tests finish by dropping the master chain
 * and running the main loop until the retire queue is empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "audio/mix/EffectTestSupport.h"
#include "audio/mix/LevelPublishScratch.h"
#include "audio/mix/MixCore.h"
#include "audio/mix/MixTestSources.h"
#include "audio/mix/ParallelRenderPool.h"
#include "audio/mix/ZFXProcessor.h"
#include "platform/MainLoop.h"
#include "platform/RenderThread.h"
#include "platform/RetireQueue.h"
#include "platform/Thread.h"
#include "support/AllocationProbe.h"
#include "support/LogCapture.h"
#include "support/Patience.h"

namespace qarn {
namespace {

class MixCoreRenderThreadTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }
};

// The built-in chains the control side cycles through on the buses and the master.
std::shared_ptr<ZFXProcessor> stressProcessor(int round) {
    static const std::vector<std::vector<EffectType>> chains{
        {EffectType::eq, EffectType::compressor, EffectType::gain},
        {EffectType::reverb},
        {EffectType::limiter, EffectType::stereoWiden},
        {EffectType::delay, EffectType::chorus},
    };
    // The round picks a chain modulo four, so neighbouring rounds install different effects, and
    // the slots are built anew for each processor.
    std::vector<EffectSlot> slots;
    for (const EffectType type : chains[static_cast<std::size_t>(round) % chains.size()])
        slots.push_back(testing::builtinSlot(type));
    auto processor = std::make_shared<ZFXProcessor>(48000, 512, slots);
    processor->setMix(0, 0.9f);
    return processor;
}

std::vector<MixCore::Entry> stressEntries(int round) {
    std::vector<MixCore::Entry> entries;
    // Between 4 and 12 entries: round 8 gives 12 and round 9 drops back to 4, so the snapshots
    // grow and shrink.
    const int count = 4 + round % 9;
    for (int e = 0; e < count; ++e) {
        const std::string id = "T" + std::to_string(e);
        std::optional<std::string> bus;
        if (e % 3 == 1) bus = "B" + std::to_string(e % 2);
        // Overrides the bus chosen above: entry 4 first gets B0 and then "gone", a name
        // swapEverything gives to no bus. Unknown outputs are thereby part of the load.
        if (e % 5 == 4) bus = "gone";
        entries.push_back({id,
                           id,
                           std::make_shared<testing::NoiseSource>(std::uint32_t(round * 31 + e), 0.3f),
                           nullptr,
                           e % 2 == 0,
                           bus,
                           {{"B" + std::to_string((e + round) % 3), 0.4f}}});
    }
    return entries;
}

// The mix's hooks as the live engine installs them: none allocates.
void installHooks(MixCore& mix, const std::shared_ptr<EffectChainHolder>& master, std::atomic<long>& dispatched) {
    // Relaxed order is enough, as the count guards no other data and is read after the render
    // thread has been joined.
    mix.hooks.dispatch = [&dispatched](const MixCore::Entry&, MixCore::SampleRange range) {
        if (range.end >= range.start) dispatched.fetch_add(1, std::memory_order_relaxed);
    };
    mix.hooks.monitorMix = [](float* l, float* r, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) {
            l[i] += 0.001f;
            r[i] += 0.001f;
        }
    };
    // The hook owns a reference to the holder and takes a fresh lease per call, so a chain swapped
    // in by the control side is picked up without touching the hooks.
    mix.hooks.masterChain = [master] { return master->lease(); };
    mix.hooks.masterGain = [] { return 0.8f; };
    mix.hooks.renderClick = [](float* l, float* r, std::int64_t n) {
        // The click hook overwrites both buffers instead of adding to them; skipping the zeros
        // would leave whatever they held before.
        for (std::int64_t i = 0; i < n; ++i) l[i] = r[i] = i == 0 ? 0.5f : 0.0f;
    };
    mix.hooks.masterTap = [](const float*, const float*, std::int64_t) {};
}

// The control side's swaps: snapshots with and without new buses, gain states, bus and master
// chains, the level scratch's room. Returns after `rounds` rounds and `blocks` rendered blocks.
void swapEverything(MixCore& mix, RetireQueue& queue, const std::shared_ptr<EffectChainHolder>& master,
                    LevelPublishScratch* scratch, std::atomic<long>& blocks, int rounds, long minimumBlocks) {
    testing::LogCapture log;  // the processors' build lines stay out of the output
    std::vector<MixCore::BusEntry> buses;
    for (int round = 0; round < rounds; ++round) {
        if (round % 4 == 0) {
            buses.clear();
            for (int b = 0; b < 3; ++b) {
                buses.push_back({"B" + std::to_string(b), std::make_shared<EffectChainHolder>(queue)});
                auto processor = stressProcessor(round + b);
                buses.back().chain->setEffectChain(processor->chain(), processor);
            }
            // Every eighth round adds a second bus named B1 with its own holder, so duplicate
            // names come and go while blocks are rendered.
            if (round % 8 == 0) buses.push_back({"B1", std::make_shared<EffectChainHolder>(queue)});
            mix.entriesBox.set(stressEntries(round), buses, mix.capacity());
        } else {
            // Passing no buses keeps the ones already in the snapshot, so `buses` still describes
            // what is live in these three of four rounds.
            mix.entriesBox.set(stressEntries(round), std::nullopt, mix.capacity());
        }
        // Room for one level per entry and bus. It is made after the new snapshot is live, so a
        // block rendered in between may find too little room; write then skips it.
        if (scratch) scratch->reserve(mix.entriesBox.load()->entries().size() + buses.size());
        MixCore::GainState gains;
        gains.defaultGain = round % 5 == 0 ? 0.0f : 1.0f;
        // T3 cycles through 0, 0.5 and 1. Entries from T4 up have no key and follow the default
        // gain, which is 0 in every fifth round.
        gains.gains = {{"T0", 0.5f}, {"T1", 1.0f}, {"B0", 0.7f}, {"T3", float(round % 3) / 2}};
        gains.busPans = {{"B2", {0.2f, 0.9f}}};
        mix.setGains(gains);
        if (round % 3 == 0) {
            auto processor = stressProcessor(round);
            master->setEffectChain(processor->chain(), processor);
        }
        if (round % 2 == 0 && !buses.empty()) {
            auto processor = stressProcessor(round + 1);
            // Swaps the chain inside a holder that the live snapshot already refers to, without
            // publishing a new snapshot.
            buses[static_cast<std::size_t>(round) % buses.size()].chain->setEffectChain(processor->chain(), processor);
        }
        if (scratch) {
            // The block may stem from a snapshot that has been replaced since; reading its ids
            // here checks that they are still there.
            if (const auto* block = scratch->latest()) {
                for (std::size_t i = 0; i < block->count; ++i) EXPECT_FALSE(block->id(i).empty());
            }
        }
        // Let the render side catch up now and then, so swaps land mid-block too.
        if (round % 16 == 0) {
            const long seen = blocks;
            while (blocks == seen) std::this_thread::yield();
        }
        // Runs the loop on the control thread in each round, so the work queued there proceeds
        // during the stress and not just after it.
        MainLoop::shared().drain();
    }
    while (blocks < minimumBlocks) std::this_thread::yield();
}

// Renders blocks of a varying length (the powers of `step` modulo `cycle`) on a marked render thread
// through `renderBlock` while the control side swaps everything; returns what the probe saw there.
testing::RenderThreadCounts stressRender(
    MixCore& mix, RetireQueue& queue, const std::shared_ptr<EffectChainHolder>& master, LevelPublishScratch* scratch,
    std::int64_t step, std::int64_t cycle, int rounds, long minimumBlocks,
    const std::function<MixCore::RenderResult(std::int64_t, MixCore::SampleRange)>& renderBlock) {
    std::atomic<long> blocks{0};
    std::atomic<bool> stop{false};
    // Created before the thread starts and read after it is joined, so the counts cover its whole
    // marked stretch.
    testing::AllocationProbe probe;
    Thread render("render", [&] {
        // The marked stretch runs from here to leave, so starting and ending the thread stay
        // outside it.
        RenderThread::enter();
        std::uint64_t position = 0;
        std::int64_t frames = 1;
        while (!stop) {
            // With 7 and 4099 the lengths run 7, 49, 343, 2401, 411 and so on. Step and cycle must
            // have no common factor, otherwise the length could reach 0 and stay there.
            frames = frames * step % cycle;
            const MixCore::SampleRange range{position, position + static_cast<std::uint64_t>(frames)};
            const MixCore::RenderResult result = renderBlock(frames, range);
            // Publishing happens inside the marked stretch, so write is held to the same rules as
            // the mixer.
            if (scratch) scratch->write(result);
            position = range.end;
            blocks.fetch_add(1);
        }
        RenderThread::leave();
    });
    swapEverything(mix, queue, master, scratch, blocks, rounds, minimumBlocks);
    // The flag is read between blocks, so the last block completes. The join must come before this
    // function returns, because the thread's lambda refers to its locals.
    stop = true;
    render.join();
    return probe.renderThreadCounts();
}

TEST_F(MixCoreRenderThreadTest, RenderingNeverAllocatesFreesOrBlocksWhileTheControlSideSwapsEverything) {
    RetireQueue queue(MainLoop::shared());
    auto master = std::make_shared<EffectChainHolder>(queue);
    std::atomic<long> dispatched{0};
    std::atomic<bool> finite{true};
    testing::RenderThreadCounts counts;
    {
        // The mixer and the scratch end with this scope, so what they give up on destruction is
        // already in the queue's hands when it is waited on below.
        MixCore mix(4096, queue);
        installHooks(mix, master, dispatched);
        LevelPublishScratch scratch;
        // Blocks of 1 … 4098 frames: some beyond the capacity.
        counts = stressRender(mix, queue, master, &scratch, 7, 4099, 300, 400,
                              [&](std::int64_t frames, MixCore::SampleRange range) {
                                  auto result = mix.renderQuantum(frames, range);
                                  // A flag is set instead of using an EXPECT, whose failure
                                  // message would allocate on the probed thread.
                                  if (!std::isfinite(result.masterPeakL) || !std::isfinite(result.masterPeakR))
                                      finite = false;
                                  return result;
                              });
    }
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
    EXPECT_TRUE(finite);
    // Proves that the dispatch path ran at all; entries with an even index take part in it.
    EXPECT_GT(dispatched.load(), 0);

    // The holder outlives the mixer and still has a chain. Clearing it lets the queue run empty
    // before it is destroyed.
    master->setEffectChain(nullptr);
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return queue.pendingCount() == 0; }, testing::kPatience));
}

// The offline path: the render thread and the pool's workers allocate and free nothing either. They
// do sleep between rounds, on purpose, so blocking is not counted here.
TEST_F(MixCoreRenderThreadTest, ParallelRenderingAllocatesNothingOnTheRenderThreadOrTheWorkers) {
    RetireQueue queue(MainLoop::shared());
    auto master = std::make_shared<EffectChainHolder>(queue);
    std::atomic<long> dispatched{0};
    testing::RenderThreadCounts counts;
    {
        MixCore mix(512, queue);
        installHooks(mix, master, dispatched);
        // Three workers and 16 slots, enough for the 12 entries a round can have at most. The
        // cycle of 513 below keeps blocks within the 512 frames of capacity, so none is refused
        // for its length.
        ParallelRenderPool pool(3, 16, 512);
        counts = stressRender(mix, queue, master, nullptr, 5, 513, 120, 200,
                              [&](std::int64_t frames, MixCore::SampleRange range) {
                                  return mix.renderBlockParallel(frames, range, {}, pool);
                              });
    }
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.frees, 0u);

    master->setEffectChain(nullptr);
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return queue.pendingCount() == 0; }, testing::kPatience));
}

}  // namespace
}  // namespace qarn
