/*
 * Runs the real-time audio path on a render thread while the test thread, acting as the control
 * side, replaces the chains, analyzers, label and pan that path reads. The holders hand replaced
 * objects to a RetireQueue, which releases them on the main loop; here that loop is pumped by the
 * test thread through drain and runUntil. One test checks over hundreds of swaps that the render
 * thread neither allocates, frees nor blocks. The other holds a single block open and checks that
 * a replaced processor outlives it and then dies on the loop's thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "audio/mix/EffectTestSupport.h"
#include "audio/sources/DebugLabelBox.h"
#include "audio/sources/DebugOscillationGuard.h"
#include "audio/sources/EffectChainHolder.h"
#include "audio/sources/EqualPowerPan.h"
#include "audio/sources/SpectrumAnalyzerHolder.h"
#include "foundation/LockedBox.h"
#include "platform/MainLoop.h"
#include "platform/RenderThread.h"
#include "platform/RetireQueue.h"
#include "platform/Thread.h"
#include "support/AllocationProbe.h"
#include "support/LogCapture.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::builtinSlot;
using testing::hostedSlot;

// The hosted unit's bookkeeping is static and would carry over between tests, so it is set again
// for each one. The test thread is the home thread because it is the one that pumps the main loop.
class RenderPathStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        testing::FakeHostedUnit::homeThread() = std::this_thread::get_id();
        testing::FakeHostedUnit::destroyedAway() = 0;
    }
    void TearDown() override {
        testing::FakeHostedUnit::homeThread() = std::thread::id();
        MainLoop::resetForTesting();
    }
};

// The slot lists the control side cycles through: built-in only (the render side runs the raw
// chain), hosted in the middle (the processor runs the block), and none.
std::vector<std::vector<EffectSlot>> stressChains() {
    return {
        {builtinSlot(EffectType::eq), builtinSlot(EffectType::gain), builtinSlot(EffectType::stereoWiden)},
        {builtinSlot(EffectType::compressor), hostedSlot("vst3:a"), builtinSlot(EffectType::delay)},
        {hostedSlot("vst3:b")},
        {},
    };
}

TEST_F(RenderPathStressTest, TheRenderSideNeverAllocatesFreesOrBlocksWhileTheControlSideSwapsEverything) {
    // Declared before the holders that refer to it, so it is destroyed after them.
    RetireQueue queue(MainLoop::shared());
    auto hosts = std::make_shared<testing::FakeHosts>();
    hosts->logRenders = false;
    hosts->keepMade = false;
    EffectChainHolder chainHolder(queue);
    SpectrumAnalyzerHolder analyzerHolder(queue);
    DebugLabelBox label(queue);
    DebugOscillationGuard guard;
    LockedBox<float> pan(0.5f);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<bool> finite{true};
    std::atomic<bool> flushing{false};
    // Lives outside the probe's scope, because the counts are compared after the probe is gone.
    testing::RenderThreadCounts counts;
    {
        testing::AllocationProbe probe;
        Thread render("render", [&] {
            // The fixed seed repeats the same block lengths and noise on each run; the
            // interleaving of the two threads still varies.
            std::mt19937 random(1);
            std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
            // Allocated before RenderThread::enter, so the buffers do not count against the render
            // thread. 2048 frames are enough for the longest block of 1500.
            std::vector<float> left(2048), right(2048);
            double clock = 1000;
            RenderThread::enter();
            // Read between enter and leave on this very thread, since denormal flushing is a
            // per-thread setting.
            flushing = RenderThread::flushesDenormals();
            while (!stop) {
                // Gives 1 to 1500 frames, so blocks fall on both sides of the 512 the processors
                // are built with.
                const auto frames = static_cast<std::int64_t>(1 + random() % 1500);
                for (std::int64_t i = 0; i < frames; ++i) {
                    left[static_cast<std::size_t>(i)] = noise(random);
                    right[static_cast<std::size_t>(i)] = noise(random);
                }
                // Held to the end of the iteration, so a swap by the control side cannot take the
                // processor away while apply runs.
                const auto lease = chainHolder.lease();
                lease.apply(left.data(), right.data(), frames);
                float peak = 0;
                for (std::int64_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(left[std::size_t(i)]));
                guard.update(peak, 0.5f, clock += 0.01);
                analyzerHolder.feed(left.data(), right.data(), frames);
                EqualPowerPan::at(pan.withLock([](float p) { return p; })).apply(left.data(), right.data(), frames);
                const auto name = label.label();
                // The flag is only ever lowered, so one bad block among thousands still fails the
                // test at the end.
                if (!std::isfinite(left[0]) || !std::isfinite(right[0]) || !name) finite = false;
                ++blocks;
            }
            // Comes before the lambda returns, so freeing the two vectors is not counted.
            RenderThread::leave();
        });

        const auto chains = stressChains();
        std::shared_ptr<SpectrumAnalyzer> analyzer;
        testing::LogCapture log;  // the processors' and the guard's lines stay out of the output
        for (int round = 0; round < 400; ++round) {
            // The four chains rotate with the round: round 6 takes index 2, the lone hosted slot.
            // Assigning the next processor drops the control side's own reference, leaving the
            // holder and any running lease.
            auto processor = std::make_shared<ZFXProcessor>(48000, 512, chains[std::size_t(round) % chains.size()],
                                                            hosts);
            // Sent in each round whatever the chain holds, including the empty one, which has no
            // slot 0.
            processor->pushParam(0, "gain_db", -3);
            processor->setMix(0, 0.8f);
            chainHolder.setEffectChain(processor->chain(), processor);
            if (round % 3 == 0) {
                analyzer = std::make_shared<SpectrumAnalyzer>(2048);
                analyzer->setActive(true);
                analyzerHolder.setAnalyzer(analyzer);
            }
            if (round % 7 == 0) label.setLabel("track " + std::to_string(round));
            if (round % 5 == 0) pan.withLock([&](float& p) { p = float(round % 11) / 10.0f; });
            // Runs on the control side while the render thread may be feeding the same analyzer.
            if (analyzer) analyzer->computeSpectrum(48000);
            if (round % 20 == 0) guard.report(label);
            // Let the render side catch up now and then, so swaps land mid-block too.
            if (round % 16 == 0) {
                // Waits until at least one more block has finished; without this the control loop
                // could complete many rounds between two blocks.
                const long seen = blocks;
                while (blocks == seen) std::this_thread::yield();
            }
            // Releases retired objects here, on the home thread that the hosted units expect.
            MainLoop::shared().drain();
        }
        while (blocks < 500) std::this_thread::yield();
        // The render thread must be joined before its counts are read, so that they are final.
        stop = true;
        render.join();
        counts = probe.renderThreadCounts();
    }
    // Default-made counts stand for no allocation, no free and no blocking call.
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
    EXPECT_TRUE(finite);
    EXPECT_TRUE(flushing);

    // Everything retired goes on the main loop, after the render thread let go of it.
    chainHolder.setEffectChain(nullptr);
    analyzerHolder.setAnalyzer(nullptr);
    // With the render thread joined no lease is left, so the queue has to empty; the time limit
    // turns an object held for ever into a failure.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return queue.pendingCount() == 0; }, testing::kPatience));
    EXPECT_EQ(testing::FakeHostedUnit::destroyedAway().load(), 0);
}

TEST_F(RenderPathStressTest, AProcessorReplacedMidBlockDiesOnTheMainLoopAfterTheBlock) {
    RetireQueue queue(MainLoop::shared());
    auto hosts = std::make_shared<testing::FakeHosts>();
    hosts->logRenders = false;
    // The fake hosts live until the test ends, so they must not keep the unit they make, or it
    // would never be destroyed while the test waits for it.
    hosts->keepMade = false;
    EffectChainHolder holder(queue);
    // A default id names no thread and serves as the mark for "not destroyed yet".
    std::thread::id unitDestroyedOn;
    {
        auto processor = std::make_shared<ZFXProcessor>(48000, 512, std::vector<EffectSlot>{hostedSlot("vst3:a")},
                                                        hosts);
        std::static_pointer_cast<testing::FakeHostedUnit>(processor->auUnitsByUI().at(0))->destroyedOn =
            &unitDestroyedOn;
        // The local processor reference ends with this scope, so the holder alone decides how long
        // it lives until the render thread takes a lease.
        holder.setEffectChain(processor->chain(), processor);
    }
    std::atomic<bool> inBlock{false}, endBlock{false};
    std::thread::id renderId;
    Thread render("render", [&] {
        RenderThread::enter();
        renderId = std::this_thread::get_id();
        std::vector<float> left(64), right(64);
        // Lives until the lambda returns, which is after endBlock: this lease is what keeps the
        // processor alive during the swap.
        const auto lease = holder.lease();
        lease.apply(left.data(), right.data(), 64);
        inBlock = true;
        while (!endBlock) std::this_thread::yield();
    });
    while (!inBlock) std::this_thread::yield();
    holder.setEffectChain(nullptr);  // the engine drops the processor while the block runs
    MainLoop::shared().drain();
    // The loop has run, yet the unit is still there, because the open block holds its lease.
    EXPECT_EQ(unitDestroyedOn, std::thread::id());
    endBlock = true;
    render.join();
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return unitDestroyedOn != std::thread::id(); }, testing::kPatience));
    EXPECT_EQ(unitDestroyedOn, std::this_thread::get_id());
    // renderId is written by the other thread and can be read here because that thread has been
    // joined.
    EXPECT_NE(unitDestroyedOn, renderId);
}

}  // namespace
}  // namespace qarn
