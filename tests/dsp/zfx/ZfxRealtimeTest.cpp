// The real-time contract of the effect chain: the audio side never allocates, control calls made
// on an audio thread are refused and reported, denormals are flushed while processing, and a
// control thread publishing and pushing while another thread processes is safe. Run these under
// scripts/sanitize thread and address as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZfxTestSupport.h"
#include "dsp/zfx/EffectChain.h"
#include "dsp/zfx/ZfxChain.h"
#include "dsp/zfx/core/AudioThreadGuard.h"
#include "dsp/zfx/modules/ModuleFactory.h"
#include "support/AllocationProbe.h"

namespace qarn::zfx {
namespace {

using core::AudioThreadGuard;
using dsp::createModule;
using dsp::EffectChain;
using testing::onAudioThread;
using testing::Stereo;

// A module type and the parameter keys the stress tests push to it. Key order matters: the
// concurrent stress test pushes keys[0] right after adding a module and checks keys.back() at the
// end, so a new entry needs at least one key and a last key whose read-back that test handles.
struct ModuleKeys {
    const char* type;
    std::vector<std::string> keys;
};

// Entries 0 to 2 line up with slots 0 to 2 of AudioThreadNeverAllocates, which indexes this table
// by slot. Reordering them would push keys to the wrong module type.
const std::vector<ModuleKeys>& stressModules() {
    static const std::vector<ModuleKeys> modules{
        {"EQ", {"band0_type", "band0_freq", "band0_gain", "band0_q", "band5_type", "band5_gain", "band9_enabled"}},
        {"Gain", {"gain_db"}},
        {"StereoWiden", {"width"}},
    };
    return modules;
}

// Values spanning each key's range and beyond, so clamping is exercised too.
float stressValue(const std::string& key, std::mt19937& random) {
    // u lies in [0, 1), so a type runs from -1 to just under 7 and a gain from -70 to just under
    // 30; u = 0.5 gives type 3 and gain -20.
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float u = unit(random);
    if (key.ends_with("_type")) return u * 8.0f - 1.0f;
    if (key.ends_with("_freq")) return 10.0f + u * 25000.0f;
    if (key.ends_with("_gain") || key == "gain_db") return u * 100.0f - 70.0f;
    if (key.ends_with("_q")) return u * 30.0f;
    if (key.ends_with("_enabled")) return u;
    // Reached by "width" and by the "mix" that the concurrent test passes in; both run from 0 to
    // just under 2.5.
    return u * 2.5f;
}

// One thread processes under an allocation probe while this one pushes parameters and publishes
// snapshots. Only the processing thread is measured, so the control side is free to allocate.
TEST(ZfxRealtime, AudioThreadNeverAllocates) {
    EffectChain chain;
    chain.prepare(48000, 512, 2);
    for (const char* type : {"EQ", "Gain", "StereoWiden", "EQ"}) ASSERT_GE(chain.addModule(createModule(type)), 0);
    // Slots 0 and 3 hold the two EQs. Giving each of their 16 bands a type from 1 to 6 (band 0
    // gets 1, band 5 gets 6, band 6 gets 1 again) puts many filters to work.
    for (unsigned long slot : {0ul, 3ul}) {
        for (int band = 0; band < 16; ++band)
            chain.pushParam(slot, ("band" + std::to_string(band) + "_type").c_str(), 1 + band % 6);
    }

    std::atomic<bool> controlDone{false};
    std::atomic<int> blocksDone{0};
    // Starts at a value that fails the check, so the test cannot pass unless the audio thread
    // stores its count. A plain variable is enough because it is read only after join().
    std::size_t allocations = 99;
    bool finite = true;
    std::thread audio([&] {
        Stereo signal(512);
        signal.left = testing::sine(440, 48000, 512);
        signal.right = testing::sine(660, 48000, 512);
        // Created after the signal buffers are filled, so their allocations are not counted.
        qarn::testing::AllocationProbe probe;
        // At least 200 blocks, and on until the control side has finished.
        for (int block = 0; block < 200 || !controlDone; ++block) {
            // Block lengths vary from 1 to 512: block 0 has 1 frame, block 1 has 38, block 14 has
            // 7. As 37 and 512 share no factor, 512 blocks in a row cover each length once.
            const int n = 1 + (block * 37) % 512;
            float* channels[2] = {signal.left.data(), signal.right.data()};
            const core::AudioBlock in{channels, 2, n};
            // The copy shares the channel pointers, so processing is in place and each result
            // becomes input to a later block.
            core::AudioBlock out = in;
            chain.process(in, out, nullptr);
            // Must run before the clamp below, which would turn an infinity into 1 or -1 and hide
            // it.
            for (int i = 0; i < n; ++i)
                finite = finite && std::isfinite(signal.left[i]) && std::isfinite(signal.right[i]);
            for (int i = 0; i < n; ++i) {  // keep the level up so filters stay busy
                signal.left[i] = std::clamp(signal.left[i], -1.0f, 1.0f);
                signal.right[i] = std::clamp(signal.right[i], -1.0f, 1.0f);
            }
            ++blocksDone;
        }
        allocations = probe.count();
    });

    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        const auto slot = static_cast<unsigned long>(i % 4);
        // Slot 3 is the second EQ, so it uses entry 0. The Gain modules appended later land in
        // slots 4 and up and get no parameter changes here.
        const ModuleKeys& module = stressModules()[slot == 3 ? 0 : slot];
        const std::string& key = module.keys[static_cast<std::size_t>(i) % module.keys.size()];
        chain.pushParam(slot, key.c_str(), stressValue(key, random));
        // i is a multiple of 4 here, so this switches slot 0: off at 0, on at 100, off at 200.
        if (i % 100 == 0) chain.setBypass(slot, (i / 100) % 2 == 1);  // publishes a snapshot
        if (i % 50 == 0) chain.setMix(slot, 0.5f);
        if (i % 500 == 0) chain.addModule(createModule("Gain"));  // publishes a larger snapshot
        if (i % 64 == 0) {
            // Let the audio side catch up now and then, so changes also land mid-stream.
            const int seen = blocksDone;
            while (blocksDone == seen) std::this_thread::yield();
        }
    }
    // The audio loop runs until this is set, so it has to come before join(). The waits above rely
    // on the same loop still counting blocks.
    controlDone = true;
    audio.join();
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(finite);

    // The probe sees allocations on its own thread.
    onAudioThread([&] {
        // Proves the zero above means something: a probe that counted nothing would fail here. The
        // result reuses the same variable, so the earlier check has to come first.
        qarn::testing::AllocationProbe probe;
        EffectChain fresh;
        fresh.prepare(48000, 64, 2);
        allocations = probe.count();
    });
    EXPECT_GT(allocations, 0u);
}

TEST(ZfxRealtime, ConcurrentControlAndProcessingStress) {
    EffectChain chain;
    chain.prepare(48000, 512, 2);
    // Touched by the control thread alone, so it needs no lock. Its size equals the number of
    // slots, which is how the expected index of the next module is known.
    std::vector<std::size_t> kinds;  // index into stressModules() of each slot

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<bool> allFinite{true};
    std::thread audio([&] {
        std::mt19937 random(11);
        Stereo signal(512);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        while (!stop) {
            const int n = 1 + static_cast<int>(random() % 512);
            for (int i = 0; i < n; ++i) {
                signal.left[static_cast<std::size_t>(i)] = noise(random);
                signal.right[static_cast<std::size_t>(i)] = noise(random);
            }
            float* channels[2] = {signal.left.data(), signal.right.data()};
            const core::AudioBlock in{channels, 2, n};
            core::AudioBlock out = in;
            chain.process(in, out, nullptr);
            for (int i = 0; i < n; ++i) {
                if (!std::isfinite(signal.left[static_cast<std::size_t>(i)]) ||
                    !std::isfinite(signal.right[static_cast<std::size_t>(i)]))
                    allFinite = false;
            }
            ++blocks;
        }
    });

    std::mt19937 random(5);
    for (int i = 0; i < 6000; ++i) {
        // Adds a module at i = 0, 200, 400 and so on up to the 24th at i = 4600, leaving the last
        // 1400 rounds to run on the full chain.
        if (kinds.size() < 24 && i % 200 == 0) {
            const std::size_t kind = kinds.size() % stressModules().size();
            ASSERT_EQ(chain.addModule(createModule(stressModules()[kind].type)), static_cast<int>(kinds.size()));
            kinds.push_back(kind);
            // Set right after the module is added, while blocks run.
            chain.pushParam(kinds.size() - 1, stressModules()[kind].keys[0].c_str(), 1.0f);
        }
        if (kinds.empty()) continue;
        const std::size_t slot = random() % kinds.size();
        const ModuleKeys& module = stressModules()[kinds[slot]];
        const std::string& key = module.keys[random() % module.keys.size()];
        chain.pushParam(slot, key.c_str(), stressValue(key, random));
        if (i % 7 == 0) chain.setBypass(slot, random() % 3 == 0);
        if (i % 11 == 0) chain.setMix(slot, stressValue("mix", random));
        if (i % 13 == 0) {
            EXPECT_EQ(chain.outputLatencySamples(), 0);
        }
        if (i % 17 == 0) {
            std::vector<std::pair<std::string, float>> dump;
            chain.moduleAt(slot)->dumpParams(dump);
            EXPECT_EQ(dump.size(), chain.moduleAt(slot)->params().size());
        }
    }
    // One block may already be under way when the count is read. Waiting for two ensures at least
    // one starts after the last control call.
    const long before = blocks;
    while (blocks < before + 2) std::this_thread::yield();
    stop = true;
    audio.join();
    EXPECT_TRUE(allFinite);
    EXPECT_GT(blocks.load(), 2);

    // Empty the ring, then set one last value per slot: each must arrive.
    auto drainOnce = [&] {
        Stereo one(16, 0.1f, 0.1f);
        onAudioThread([&] { testing::processBlocks(chain, one); });
    };
    // The audio thread has been joined, so only one thread at a time processes the chain.
    drainOnce();
    for (std::size_t slot = 0; slot < kinds.size(); ++slot) {
        chain.pushParam(slot, stressModules()[kinds[slot]].keys.back().c_str(), 0.75f);
    }
    drainOnce();
    for (std::size_t slot = 0; slot < kinds.size(); ++slot) {
        const auto& descriptors = chain.moduleAt(slot)->params();
        const std::string& key = stressModules()[kinds[slot]].keys.back();
        for (const auto& d : descriptors) {
            if (d.key != key) continue;
            const float got = chain.moduleAt(slot)->getParameter(d.id);
            // An enabled flag pushed as 0.75 reads back as 1. The gain is compared with a small
            // tolerance, the width exactly. Slots may still be bypassed from the random calls
            // above, and their values must arrive all the same.
            if (key == "band9_enabled") {
                EXPECT_EQ(got, 1.0f) << slot;
            } else if (key == "gain_db") {
                EXPECT_NEAR(got, 0.75f, 1e-4f) << slot;
            } else {
                EXPECT_EQ(got, 0.75f) << slot;
            }
        }
    }
}

// Records refusals reported by the guard.
std::atomic<int> reportedRefusals{0};
// Latches to false on the first wrong message and is not set back, so one mismatch among many
// refusals is enough to fail.
std::atomic<bool> reportedMessageMatches{true};
// The reporter is a plain function pointer and cannot capture, so its results live in these
// namespace-level atomics.
void recordRefusal(const char*, const char* message) {
    ++reportedRefusals;
    if (std::strcmp(message, AudioThreadGuard::kRefusalMessage) != 0) reportedMessageMatches = false;
}

TEST(ZfxRealtime, ControlCallsOnAnAudioThreadAreRefusedAndReported) {
    AudioThreadGuard& guard = AudioThreadGuard::instance();
    guard.setReporter(&recordRefusal);
    reportedRefusals = 0;
    // The guard is shared by the whole process and other tests may have raised its count, so only
    // the difference is checked.
    const uint64_t refusalsBefore = guard.refusalCount();

    zfx_chain* chain = zfx_chain_create(48000, 512, 2);
    ASSERT_EQ(zfx_chain_add_module(chain, "Gain"), 0);
    EXPECT_FALSE(guard.isAudioThread());
    std::vector<const char*> lastRefused;
    int32_t added = 0, latency = -1;
    // Each flag starts opposite to its expected value, so a step that never ran shows up as a
    // failure.
    bool wasAudio = false, stillAudio = false, afterReset = true;
    onAudioThread([&] {
        float l[8] = {1, 1, 1, 1, 1, 1, 1, 1}, r[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        // Processing is what marks the thread as an audio thread; the control calls below are
        // refused because this comes first.
        zfx_chain_process(chain, l, r, 8);
        wasAudio = guard.isAudioThread();
        added = zfx_chain_add_module(chain, "EQ");
        lastRefused.push_back(guard.lastRefused());
        zfx_chain_set_bypass(chain, 0, 1);
        lastRefused.push_back(guard.lastRefused());
        zfx_chain_set_mix(chain, 0, 0.5f);
        lastRefused.push_back(guard.lastRefused());
        // The refusal is reported as "moduleAt", not under a name of its own, as the checks below
        // expect.
        zfx_chain_push_param(chain, 0, "gain_db", -60);
        lastRefused.push_back(guard.lastRefused());
        latency = zfx_chain_latency(chain);  // no check
        // Processing another chain does not lift it; only the test hook does.
        zfx_chain* other = zfx_chain_create(48000, 512, 2);
        zfx_chain_process(other, l, r, 8);
        zfx_chain_destroy(other);
        stillAudio = guard.isAudioThread();
        AudioThreadGuard::resetForTesting();
        afterReset = guard.isAudioThread();
    });
    // Removes the test's reporter from the shared guard so it does not stay installed for later
    // tests.
    guard.setReporter(nullptr);
    EXPECT_TRUE(wasAudio);
    EXPECT_TRUE(stillAudio);
    EXPECT_FALSE(afterReset);
    EXPECT_EQ(added, -1);
    EXPECT_EQ(latency, 0);
    ASSERT_EQ(lastRefused.size(), 4u);
    EXPECT_STREQ(lastRefused[0], "addModule");
    EXPECT_STREQ(lastRefused[1], "setBypass");
    EXPECT_STREQ(lastRefused[2], "setMix");
    EXPECT_STREQ(lastRefused[3], "moduleAt");
    EXPECT_EQ(reportedRefusals, 4);
    EXPECT_TRUE(reportedMessageMatches);
    EXPECT_EQ(guard.refusalCount(), refusalsBefore + 4);

    // None of the refused calls took effect: no new slot, no bypass, no parameter.
    EXPECT_EQ(zfx_chain_add_module(chain, "EQ"), 1);
    // Ten blocks of 480 frames, 100 ms in all, give a wrongly accepted change time to glide in. A
    // gain of -60 dB would bring the last sample near 0.001 instead of exactly 1.
    Stereo signal(4800, 1.0f, 1.0f);
    onAudioThread([&] {
        zfx_chain_process(chain, signal.left.data(), signal.right.data(), 4800 / 10);
        for (int b = 1; b < 10; ++b)
            zfx_chain_process(chain, signal.left.data() + b * 480, signal.right.data() + b * 480, 480);
    });
    EXPECT_EQ(signal.left.back(), 1.0f);
    zfx_chain_destroy(chain);
}

TEST(ZfxRealtime, DenormalsFlushWhileProcessingOnly) {
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    EffectChain chain;
    chain.prepare(48000, 512, 2);
    auto owned = std::make_unique<testing::ProbeModule>();
    // Taken before ownership moves into the chain; valid only while the chain keeps the module.
    testing::ProbeModule* probe = owned.get();
    chain.addModule(std::move(owned));
    bool flushedAfter = true;
    onAudioThread([&] {
        Stereo signal(16, 1.0f, 1.0f);
        testing::processBlocks(chain, signal);
        // 1e-40 is below the smallest normal float, about 1.2e-38. The volatile variables force
        // the multiplication to happen at run time, under the thread's current floating-point
        // mode, so a zero product means flushing is still on.
        volatile float tiny = 1e-40f;
        volatile float product = tiny * 1.0f;
        flushedAfter = product == 0.0f;
    });
    EXPECT_TRUE(probe->denormalsFlushed);
    EXPECT_FALSE(flushedAfter);  // the thread's own mode is restored
#else
    GTEST_SKIP() << "no flush-to-zero control on this processor";
#endif
}

}  // namespace
}  // namespace qarn::zfx
