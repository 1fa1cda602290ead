/*
 * Exercises the effect chain at two levels: through the C functions on an opaque handle, and on
 * EffectChain directly. Control calls come from the test thread while audio runs on another one.
 * Parameter changes travel through a ring that a block drains, whereas adding modules and setting
 * bypass publish a new snapshot of the slots. Many checks feed a constant signal, so that the last
 * sample shows the settled gain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "ZfxTestSupport.h"
#include "dsp/zfx/EffectChain.h"
#include "dsp/zfx/ZfxChain.h"
#include "dsp/zfx/modules/ModuleFactory.h"

namespace qarn::zfx {
namespace {

using dsp::createModule;
using dsp::EffectChain;
using testing::onAudioThread;
using testing::ProbeModule;
using testing::Stereo;

using qarn::zfx::testing::kNaN;

// Owns the C handle and frees it on scope exit; copying is disabled because two owners would
// destroy the chain twice.
struct ChainHandle {
    zfx_chain* chain;
    explicit ChainHandle(double rate = 48000, int32_t block = 512, int32_t channels = 2)
        : chain(zfx_chain_create(rate, block, channels)) {}
    ~ChainHandle() { zfx_chain_destroy(chain); }
    ChainHandle(const ChainHandle&) = delete;
    ChainHandle& operator=(const ChainHandle&) = delete;

    // Processes the whole signal on a fresh audio thread in blocks of at most `block` frames.
    void run(Stereo& signal, int32_t block = 512) {
        onAudioThread([&] {
            for (std::size_t at = 0; at < signal.frames(); at += static_cast<std::size_t>(block)) {
                // The last block is cut to what remains: 1000 frames in blocks of 333 give 333,
                // 333, 333 and 1.
                const auto n = static_cast<int32_t>(
                    std::min<std::size_t>(static_cast<std::size_t>(block), signal.frames() - at));
                zfx_chain_process(chain, signal.left.data() + at, signal.right.data() + at, n);
            }
        });
    }
};

TEST(ZfxChainInterface, SlotIndicesAndRefusals) {
    ChainHandle h;
    ASSERT_NE(h.chain, nullptr);
    EXPECT_EQ(zfx_chain_add_module(h.chain, "eq"), -1);
    EXPECT_EQ(zfx_chain_add_module(h.chain, "gain"), -1);
    EXPECT_EQ(zfx_chain_add_module(h.chain, ""), -1);
    EXPECT_EQ(zfx_chain_add_module(h.chain, nullptr), -1);
    EXPECT_EQ(zfx_chain_add_module(nullptr, "EQ"), -1);
    EXPECT_EQ(zfx_chain_add_module(h.chain, "EQ"), 0);
    EXPECT_EQ(zfx_chain_add_module(h.chain, "Gain"), 1);
    // A refused name uses up no slot: the module added after it gets index 2.
    EXPECT_EQ(zfx_chain_add_module(h.chain, "Bogus"), -1);
    EXPECT_EQ(zfx_chain_add_module(h.chain, "StereoWiden"), 2);
    EXPECT_EQ(zfx_chain_latency(h.chain), 0);
    EXPECT_EQ(zfx_chain_latency(nullptr), 0);

    // Null handles, pointers and negative slots do nothing.
    float l[4] = {1, 2, 3, 4}, r[4] = {5, 6, 7, 8};
    zfx_chain_set_bypass(nullptr, 0, 1);
    zfx_chain_set_bypass(h.chain, -1, 1);
    zfx_chain_set_bypass(h.chain, 99, 1);
    zfx_chain_set_mix(nullptr, 0, 0.5f);
    zfx_chain_set_mix(h.chain, -1, 0.5f);
    zfx_chain_push_param(nullptr, 1, "gain_db", -60);
    zfx_chain_push_param(h.chain, -1, "gain_db", -60);
    zfx_chain_push_param(h.chain, 1, nullptr, -60);
    zfx_chain_push_param(h.chain, 7, "gain_db", -60);
    zfx_chain_destroy(nullptr);
    onAudioThread([&] { zfx_chain_process(nullptr, l, r, 4); });
    // Exact equality works because the three modules leave this signal untouched at their
    // defaults. Had one of the −60 dB pushes above reached the Gain slot, 0.25 would be falling
    // toward 0.00025.
    Stereo signal(4, 0.25f, -0.5f);
    h.run(signal);
    EXPECT_EQ(signal.left, std::vector<float>(4, 0.25f));
    EXPECT_EQ(signal.right, std::vector<float>(4, -0.5f));
}

TEST(ZfxChainInterface, EmptyChainPassesThroughAndEmptyCallsTouchNothing) {
    ChainHandle h;
    Stereo signal(1000);
    signal.left = testing::sine(100, 48000, 1000);
    signal.right = testing::sine(200, 48000, 1000);
    const Stereo input = signal;
    h.run(signal, 333);
    EXPECT_EQ(signal.left, input.left);
    EXPECT_EQ(signal.right, input.right);

    ASSERT_EQ(zfx_chain_add_module(h.chain, "Gain"), 0);
    zfx_chain_push_param(h.chain, 0, "gain_db", -60);
    // No frames, a negative count or one missing channel each end the call without writing to the
    // channel that is present.
    onAudioThread([&] {
        zfx_chain_process(h.chain, signal.left.data(), signal.right.data(), 0);
        zfx_chain_process(h.chain, signal.left.data(), signal.right.data(), -5);
        zfx_chain_process(h.chain, nullptr, signal.right.data(), 100);
        zfx_chain_process(h.chain, signal.left.data(), nullptr, 100);
    });
    EXPECT_EQ(signal.left, input.left);
    EXPECT_EQ(signal.right, input.right);
    // The change still waits in the ring for the first real block.
    Stereo dc(48000, 1.0f, 1.0f);
    h.run(dc);
    // −60 dB is a factor of 10^(−60/20) = 0.001; one second leaves the gain smoother time to
    // settle.
    EXPECT_NEAR(dc.left.back(), 0.001f, 1e-6f);
}

TEST(ZfxChainInterface, UnusableShapesPassAudioThrough) {
    struct Case {
        double rate;
        int32_t block, channels;
    };
    const Case cases[] = {
        {48000, 512, 1}, {48000, 512, 0}, {48000, 512, -3}, {48000, 0, 2},
        {48000, -1, 2},  {0, 512, 2},     {-48000, 512, 2}, {std::numeric_limits<double>::quiet_NaN(), 512, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.block) + " " + std::to_string(c.channels));
        ChainHandle h(c.rate, c.block, c.channels);
        // Creation succeeds and modules still get their slots, so a caller sees no error; only
        // processing is inert.
        ASSERT_NE(h.chain, nullptr);
        EXPECT_EQ(zfx_chain_add_module(h.chain, "Gain"), 0);
        EXPECT_EQ(zfx_chain_add_module(h.chain, "EQ"), 1);
        zfx_chain_push_param(h.chain, 0, "gain_db", -60);
        zfx_chain_push_param(h.chain, 1, "band3_type", 1);
        Stereo signal(2048, 0.5f, -0.5f);
        h.run(signal, 512);
        EXPECT_EQ(signal.left, std::vector<float>(2048, 0.5f));
        EXPECT_EQ(signal.right, std::vector<float>(2048, -0.5f));
    }

    // Blocks longer than prepared also pass through rather than overrun the scratch buffers.
    ChainHandle h(48000, 64, 2);
    ASSERT_EQ(zfx_chain_add_module(h.chain, "Gain"), 0);
    zfx_chain_push_param(h.chain, 0, "gain_db", -60);
    Stereo longer(65, 1.0f, 1.0f);
    h.run(longer, 65);
    EXPECT_EQ(longer.left, std::vector<float>(65, 1.0f));
    // The gain may still be moving after 64 frames, so the test asks only for some attenuation.
    Stereo fits(64, 1.0f, 1.0f);
    h.run(fits, 64);
    EXPECT_LT(fits.left.back(), 1.0f);
}

TEST(ZfxChainInterface, BypassFadesOutAndBackWithTenMillisecondConstant) {
    ChainHandle h(48000);
    ASSERT_EQ(zfx_chain_add_module(h.chain, "Gain"), 0);
    zfx_chain_push_param(h.chain, 0, "gain_db", -60);
    Stereo settle(48000, 1.0f, 1.0f);
    h.run(settle);
    ASSERT_NEAR(settle.left.back(), 0.001f, 1e-6f);

    // Bypassed, the output fades to the input: out = in + g·(wet − in), with wet = 0.001.
    zfx_chain_set_bypass(h.chain, 0, 1);
    zfx_chain_push_param(h.chain, 0, "gain_db", -20);  // the module keeps running meanwhile
    Stereo fadeOut(48000, 1.0f, 1.0f);
    h.run(fadeOut);
    long below = -1;
    for (std::size_t i = 0; i < fadeOut.frames(); ++i) {
        const float wet = i < 20 ? 0.001f : 0.1f;  // close enough while the gain smoother moves
        // Solves the mixing formula for g: with input 1, out = 1 + g·(wet − 1), so g = (1 −
        // out)/(1 − wet).
        const float g = (1.0f - fadeOut.left[i]) / (1.0f - wet);
        if (i >= 20 && below < 0 && g < 0.01f) below = static_cast<long>(i);
    }
    // A 10 ms constant is 480 samples at 48 kHz, and exp(−n/480) drops under 0.01 at n = 480·ln
    // 100 ≈ 2210. The margin absorbs the rough value used for wet.
    EXPECT_NEAR(below, 2210, 60);
    EXPECT_NEAR(fadeOut.left.back(), 1.0f, 1e-5f);
    EXPECT_EQ(fadeOut.left, fadeOut.right);
    EXPECT_EQ(zfx_chain_latency(h.chain), 0);

    // Released, it fades back in to the module's output, which has meanwhile settled at −20 dB.
    zfx_chain_set_bypass(h.chain, 0, 0);
    Stereo fadeIn(48000, 1.0f, 1.0f);
    h.run(fadeIn);
    const float coeff = std::exp(-1.0f / 480.0f);
    for (std::size_t i : {0u, 100u, 480u, 2210u}) {
        // The gain after i + 1 steps of a one-pole fade: at i = 480, g ≈ 0.633 and the expected
        // sample is about 0.43.
        const float g = 1.0f - std::pow(coeff, static_cast<float>(i + 1));
        EXPECT_NEAR(fadeIn.left[i], 1.0f + g * (0.1f - 1.0f), 2e-3f) << i;
    }
    EXPECT_NEAR(fadeIn.left.back(), 0.1f, 1e-5f);
}

TEST(ZfxChainInterface, ParameterKeysMatchExactly) {
    ChainHandle h;
    ASSERT_EQ(zfx_chain_add_module(h.chain, "StereoWiden"), 0);
    for (const char* key : {"Width", "WIDTH", "width ", "widt", "", "gain_db"})
        zfx_chain_push_param(h.chain, 0, key, 0.0f);
    // With right silent, width 0 folds left to the mean, (1 + 0)/2 = 0.5, while the default width
    // leaves it at 1. A near-miss key that was accepted would therefore show in the first run.
    Stereo signal(48000, 1.0f, 0.0f);
    h.run(signal);
    EXPECT_EQ(signal.left.back(), 1.0f);
    zfx_chain_push_param(h.chain, 0, "width", 0.0f);
    h.run(signal);
    EXPECT_NEAR(signal.left.back(), 0.5f, 1e-5f);
}

// EffectChain with its protected audio-side steps reachable.
struct ChainProbe : EffectChain {
    using EffectChain::drainParamChanges;
    using EffectChain::enqueue;
    using EffectChain::loadCurrent;
    using EffectChain::retiredCount;
};

void processOnce(EffectChain& chain, int frames = 64) {
    Stereo signal(static_cast<std::size_t>(frames), 0.5f, 0.5f);
    onAudioThread([&] { testing::processBlocks(chain, signal); });
}

TEST(ZfxEffectChain, FullRingKeepsTheFirst1023InOrder) {
    EffectChain chain;
    chain.prepare(48000, 512, 2);
    ASSERT_EQ(chain.addModule(createModule("StereoWiden")), 0);
    std::vector<float> pushed;
    // The values are i/512, distinct and exact in a float, so the one read back tells which change
    // got in last: pushed[1022] is 1.99609375. When the ring is full the newest push is lost, not
    // the oldest.
    for (int i = 0; i < 1024; ++i) {
        pushed.push_back(static_cast<float>(i) * (2.0f / 1024.0f));
        chain.pushParam(0, "width", pushed.back());
    }
    EXPECT_EQ(chain.moduleAt(0)->getParameter(1), 1.0f);  // nothing applied before a block
    processOnce(chain);
    EXPECT_EQ(chain.moduleAt(0)->getParameter(1), pushed[1022]);
    processOnce(chain);
    EXPECT_EQ(chain.moduleAt(0)->getParameter(1), pushed[1022]);  // the 1024th was dropped

    // The ring takes changes again once drained.
    chain.pushParam(0, "width", 0.125f);
    processOnce(chain);
    EXPECT_EQ(chain.moduleAt(0)->getParameter(1), 0.125f);
}

TEST(ZfxEffectChain, ChangesApplyInPushOrderAcrossSlots) {
    EffectChain chain;
    chain.prepare(48000, 512, 2);
    auto probe = std::make_unique<ProbeModule>();
    // The chain takes ownership; the raw pointer stays good for as long as the chain keeps the
    // module.
    ProbeModule* first = probe.get();
    ASSERT_EQ(chain.addModule(std::move(probe)), 0);
    ASSERT_EQ(chain.addModule(createModule("EQ")), 1);
    chain.pushParam(0, "factor", 2);
    chain.pushParam(1, "band4_type", 3);
    chain.pushParam(0, "factor", 3);
    chain.pushParam(1, "band4_type", 5);
    chain.pushParam(0, "never", 1);  // id 0xFFFF is never queued
    // A NaN must not replace the 3 queued before it.
    chain.pushParam(0, "factor", kNaN);
    processOnce(chain);
    EXPECT_EQ(first->factor, 3.0f);
    // Five ids per band, so the type of band 4 has id 5·4 + 4 = 24.
    EXPECT_EQ(chain.moduleAt(1)->getParameter(5 * 4 + 4), 5.0f);
}

TEST(ZfxEffectChain, ChangeForASlotTheBlockDoesNotListYetWaits) {
    ChainProbe chain;
    chain.prepare(48000, 512, 2);
    ASSERT_EQ(chain.addModule(createModule("StereoWiden")), 0);
    // The snapshot a block loaded just before the control side added a module.
    const EffectChain::Snapshot* before = chain.loadCurrent();
    ASSERT_EQ(chain.addModule(createModule("StereoWiden")), 1);
    chain.pushParam(1, "width", 0.25f);
    // Slot 0 is in the old snapshot, so this change could apply at once, but it stands behind the
    // one for slot 1; letting it overtake would break push order.
    chain.pushParam(0, "width", 0.5f);

    // Draining against the old snapshot keeps both, so their order holds.
    chain.drainParamChanges(const_cast<EffectChain::Snapshot&>(*before));
    EXPECT_EQ(chain.moduleAt(1)->getParameter(1), 1.0f);
    EXPECT_EQ(chain.moduleAt(0)->getParameter(1), 1.0f);

    // The next block sees the new snapshot and applies them.
    processOnce(chain);
    EXPECT_EQ(chain.moduleAt(1)->getParameter(1), 0.25f);
    EXPECT_EQ(chain.moduleAt(0)->getParameter(1), 0.5f);
}

TEST(ZfxEffectChain, RingEntriesOfEveryKind) {
    ChainProbe chain;
    chain.prepare(48000, 512, 2);
    auto owned = std::make_unique<ProbeModule>();
    ProbeModule* probe = owned.get();
    ASSERT_EQ(chain.addModule(std::move(owned)), 0);
    core::ParamChange mix;
    mix.kind = core::ParamChange::SetMix;
    mix.value = -0.5f;
    ASSERT_TRUE(chain.enqueue(mix));
    // If this entry were held back for the absent slot 40, it would also block the bypass queued
    // behind it.
    core::ParamChange unknown;
    unknown.kind = 9;
    unknown.slot = 40;  // an unknown kind is dropped, never held back
    ASSERT_TRUE(chain.enqueue(unknown));
    core::ParamChange bypass;
    bypass.kind = core::ParamChange::SetBypass;
    bypass.intValue = 1;
    ASSERT_TRUE(chain.enqueue(bypass));
    // 4800 frames are 100 ms, ten fade constants, which leaves about exp(−10) ≈ 0.00005 of the
    // module's share.
    processOnce(chain, 4800);
    EXPECT_EQ(probe->getMix(), 0.0f);
    // Bypassed through the ring, the output fades toward the input (0.5) from the module's 0.25.
    Stereo signal(4800, 0.5f, 0.5f);
    onAudioThread([&] { testing::processBlocks(chain, signal); });
    EXPECT_NEAR(signal.left.back(), 0.5f, 1e-3f);
    // Until the next publish, which restores the slot's own flag.
    chain.setBypass(0, false);
    Stereo again(9600, 0.5f, 0.5f);
    onAudioThread([&] { testing::processBlocks(chain, again); });
    // The probe halves its input. Its mix is 0 by now and the halved signal still comes through,
    // so the chain itself does not blend by the stored mix.
    EXPECT_NEAR(again.left.back(), 0.25f, 1e-4f);
}

TEST(ZfxEffectChain, MixIsClampedAndNonFiniteIgnored) {
    EffectChain chain;
    chain.prepare(48000, 512, 2);
    ASSERT_EQ(chain.addModule(createModule("Gain")), 0);
    struct Case {
        float set;
        float stored;
    };
    // The rows build on one another: NaN and infinity must leave the 0.3 set before them. No block
    // is processed, so setMix takes effect directly and not by way of the ring.
    for (const Case c : {Case{1.5f, 1}, Case{-0.2f, 0}, Case{0.3f, 0.3f}, Case{kNaN, 0.3f},
                         Case{std::numeric_limits<float>::infinity(), 0.3f}}) {
        chain.setMix(0, c.set);
        EXPECT_EQ(chain.moduleAt(0)->getMix(), c.stored) << c.set;
    }
    chain.setMix(5, 0.7f);  // no such slot
    zfx_chain* handle = zfx_chain_create(48000, 512, 2);
    ASSERT_EQ(zfx_chain_add_module(handle, "Gain"), 0);
    zfx_chain_set_mix(handle, 0, 2.0f);
    zfx_chain_set_mix(handle, 3, 0.5f);
    zfx_chain_destroy(handle);
}

TEST(ZfxEffectChain, LatencyCountsBypassedModules) {
    EffectChain chain;
    chain.prepare(48000, 512, 2);
    EXPECT_EQ(chain.outputLatencySamples(), 0);
    auto a = std::make_unique<ProbeModule>();
    a->latency = 64;
    auto b = std::make_unique<ProbeModule>();
    b->latency = 10;
    chain.addModule(std::move(a));
    chain.addModule(createModule("EQ"));
    chain.addModule(std::move(b));
    // 64 + 0 + 10: EQ adds no delay. Counting a bypassed module keeps the reported total steady
    // when bypass is toggled.
    EXPECT_EQ(chain.outputLatencySamples(), 74);
    chain.setBypass(0, true);
    EXPECT_EQ(chain.outputLatencySamples(), 74);
}

TEST(ZfxEffectChain, PrepareReachesEveryModuleAndRestartsFades) {
    EffectChain chain;
    chain.prepare(44100, 256, 2);
    auto owned = std::make_unique<ProbeModule>();
    ProbeModule* probe = owned.get();
    chain.addModule(std::move(owned));
    // A module added to a prepared chain is prepared on the spot; a later prepare on the chain
    // runs it again.
    EXPECT_EQ(probe->prepares, 1);
    chain.setBypass(0, true);
    processOnce(chain, 48000);  // faded out fully: output is the input
    chain.prepare(48000, 512, 2);
    EXPECT_EQ(probe->prepares, 2);
    EXPECT_EQ(chain.sampleRate(), 48000);
    EXPECT_EQ(chain.maxBlockSize(), 512);
    // The fade restarts at full gain, so the first sample is the module's own output again.
    Stereo signal(4, 1.0f, 1.0f);
    onAudioThread([&] { testing::processBlocks(chain, signal); });
    // One step into the fade: 0.5 + 0.5·(1 − exp(−1/480)) ≈ 0.501. Had the finished fade been
    // kept, the sample would be about 1.
    EXPECT_NEAR(signal.left[0], 0.5f + (1.0f - 0.5f) * (1.0f - std::exp(-1.0f / 480.0f)), 1e-4f);
}

TEST(ZfxEffectChain, RetiredSnapshotsFreeOnceNoBlockCanHoldThem) {
    ChainProbe chain;
    chain.prepare(48000, 512, 2);
    auto owned = std::make_unique<ProbeModule>();
    ProbeModule* probe = owned.get();
    chain.addModule(std::move(owned));
    EXPECT_EQ(chain.retiredCount(), 0u);  // the first publish replaced nothing
    // A setBypass publishes a new snapshot even when the flag stays the same, which is why these
    // calls replace three.
    chain.setBypass(0, false);
    chain.setBypass(0, false);
    chain.setBypass(0, false);
    EXPECT_EQ(chain.retiredCount(), 1u);  // with no block running, all but the last replaced are freed

    // The probe parks the audio thread inside its process call. Waiting for entered makes sure the
    // block holds its snapshot before the next publishes.
    probe->holdInProcess = true;
    Stereo signal(64, 1.0f, 1.0f);
    std::thread audio([&] { testing::processBlocks(chain, signal); });
    while (!probe->entered) std::this_thread::yield();
    chain.setBypass(0, false);
    chain.setBypass(0, false);
    EXPECT_EQ(chain.retiredCount(), 3u);  // a block is under way: everything replaced is kept
    // Must come before join, or the parked thread would not end. The retired count is read again
    // only after one more publish, with no block running.
    probe->release = true;
    audio.join();
    chain.setBypass(0, false);
    EXPECT_EQ(chain.retiredCount(), 1u);
    // The held block still completes normally: 1.0 halved by the probe.
    EXPECT_EQ(signal.left[0], 0.5f);
}

}  // namespace
}  // namespace qarn::zfx
