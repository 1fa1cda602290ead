// The effect processor's render path at 48 kHz against its floor, the bare engine chain with the
// same modules called in 512-frame slices by hand. Blocks of 512 and 2048 frames (four slices);
// the processor cases run `ZFXProcessor::process` and a sound source's lease of the chain through
// its holder. Counter: ns per stereo frame ("ns/frame", shown in seconds).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/mix/ZFXProcessor.h"
#include "audio/sources/EffectChainHolder.h"
#include "dsp/zfx/ZfxChain.h"
#include "dsp/zfx/core/AudioThreadGuard.h"
#include "platform/EventLoop.h"
#include "platform/RetireQueue.h"

namespace {

constexpr double kRate = 48000.0;
// The same four effects in the same order as slots() builds them. A change to one list has to be
// made in the other, or the floor would measure a different chain.
const char* const kModules[] = {"EQ", "Compressor", "Gain", "StereoWiden"};

// Holds the input twice: a source that stays unchanged and working buffers that the effects
// overwrite in place.
struct Block {
    std::vector<float> sourceLeft, sourceRight, left, right;
    explicit Block(std::size_t frames) : sourceLeft(frames), sourceRight(frames), left(frames), right(frames) {
        for (std::size_t i = 0; i < frames; ++i) {
            // The two channels carry different tones, about 382 and 535 Hz at 48 kHz, so there is
            // a real difference between left and right for the stereo effect.
            sourceLeft[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
            sourceRight[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
        }
    }
    // Without this the chain would process its own output again and again and the signal would
    // drift away from the test tone. The copy is timed, but equally in all three cases.
    void refill() {
        std::memcpy(left.data(), sourceLeft.data(), left.size() * sizeof(float));
        std::memcpy(right.data(), sourceRight.data(), right.size() * sizeof(float));
    }
};

std::vector<qarn::EffectSlot> slots() {
    return {qarn::EffectSlot(qarn::EffectType::eq), qarn::EffectSlot(qarn::EffectType::compressor),
            qarn::EffectSlot(qarn::EffectType::gain), qarn::EffectSlot(qarn::EffectType::stereoWiden)};
}

// The inverted rate is time per frame: 1,000 iterations of 512 frames in 10.24 ms give 20 ns.
void setFrameCounter(benchmark::State& state, std::size_t frames) {
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * double(frames),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floor: the engine chain itself, sliced by hand.
void BM_BareChain(benchmark::State& state) {
    // Each case resets the guard before it builds its chain, and again after the loop before the
    // chain is torn down.
    qarn::zfx::core::AudioThreadGuard::resetForTesting();
    zfx_chain* chain = zfx_chain_create(kRate, 512, 2);
    for (const char* module : kModules) zfx_chain_add_module(chain, module);
    const auto frames = static_cast<std::size_t>(state.range(0));
    Block block(frames);
    for (auto _ : state) {
        block.refill();
        for (std::size_t offset = 0; offset < frames; offset += 512) {
            // Limits the last slice when the block is not a multiple of 512: 700 frames would run
            // as 512 and 188. The sizes used here, 512 and 2048, divide evenly into one and four
            // slices.
            const std::size_t n = std::min<std::size_t>(512, frames - offset);
            zfx_chain_process(chain, block.left.data() + offset, block.right.data() + offset, static_cast<int>(n));
        }
        benchmark::DoNotOptimize(block.left.data());
    }
    setFrameCounter(state, frames);
    qarn::zfx::core::AudioThreadGuard::resetForTesting();
    zfx_chain_destroy(chain);
}
BENCHMARK(BM_BareChain)->Arg(512)->Arg(2048);

void BM_ProcessorProcess(benchmark::State& state) {
    qarn::zfx::core::AudioThreadGuard::resetForTesting();
    const qarn::ZFXProcessor processor(kRate, 512, slots());
    const auto frames = static_cast<std::size_t>(state.range(0));
    Block block(frames);
    for (auto _ : state) {
        block.refill();
        // The whole block goes in with one call, even at 2048 frames where the processor was made
        // for 512, so any splitting is part of the time measured.
        processor.process(block.left.data(), block.right.data(), static_cast<std::int64_t>(frames));
        benchmark::DoNotOptimize(block.left.data());
    }
    setFrameCounter(state, frames);
    qarn::zfx::core::AudioThreadGuard::resetForTesting();
}
BENCHMARK(BM_ProcessorProcess)->Arg(512)->Arg(2048);

void BM_HolderLease(benchmark::State& state) {
    qarn::zfx::core::AudioThreadGuard::resetForTesting();
    // The queue is built on the loop and the holder on the queue, so they are declared in that
    // order and destroyed in reverse.
    qarn::EventLoop loop;
    qarn::RetireQueue queue(loop);
    auto processor = std::make_shared<qarn::ZFXProcessor>(kRate, 512, slots());
    auto holder = std::make_unique<qarn::EffectChainHolder>(queue);
    holder->setEffectChain(processor->chain(), processor);
    const auto frames = static_cast<std::size_t>(state.range(0));
    Block block(frames);
    for (auto _ : state) {
        block.refill();
        // The lease is taken anew for every block, so taking and releasing it is measured too. The
        // temporary lives until the end of this statement and so covers the whole apply call.
        holder->lease().apply(block.left.data(), block.right.data(), static_cast<std::int64_t>(frames));
        benchmark::DoNotOptimize(block.left.data());
    }
    setFrameCounter(state, frames);
    qarn::zfx::core::AudioThreadGuard::resetForTesting();
    // The holder goes first, while the queue and loop still exist, and the loop is drained
    // afterwards so that work left on it by the holder's end is run before the loop is destroyed.
    holder.reset();
    loop.drain();
}
BENCHMARK(BM_HolderLease)->Arg(512)->Arg(2048);

}  // namespace
