// Every module's render path under the allocation probe, with its parameters swept over and beyond
// their ranges between blocks, as ring entries would arrive.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ZfxTestSupport.h"
#include "dsp/zfx/EffectChain.h"
#include "dsp/zfx/modules/ModuleFactory.h"
#include "support/AllocationProbe.h"

namespace qarn::zfx {
namespace {

// Each name goes to createModule as it stands, so a new module type is covered here only once its
// name is added.
const char* const kSweptModules[] = {"Compressor", "OptoCompressor", "Limiter", "Delay",  "Distortion",
                                     "Tremolo",    "Chorus",         "Flanger", "Reverb", "Phaser"};

TEST(ZfxModuleRealtime, ParameterSweepsNeverAllocateAndStayFinite) {
    for (const bool bypassed : {false, true}) {
        for (const char* type : kSweptModules) {
            SCOPED_TRACE(type);
            dsp::EffectChain chain;
            chain.prepare(48000, 512, 2);
            // Index 0 is what setBypass and moduleAt use below; any other result ends the whole
            // test.
            ASSERT_EQ(chain.addModule(dsp::createModule(type)), 0);
            chain.setBypass(0, bypassed);  // the bypass fade mixes the delayed input back in
            dsp::IEffectModule* module = chain.moduleAt(0);
            std::vector<std::pair<unsigned, float>> changes;
            // The fixed seed restarts for each module and bypass state, so a failing sequence of
            // settings and noise repeats.
            std::mt19937 random(3);
            for (int round = 0; round < 60; ++round) {
                for (const auto& p : module->params()) {
                    const float span = p.maxValue - p.minValue;
                    // Widens the range by a fifth of its span on both sides: 0 to 1 is drawn from
                    // -0.2 to 1.2.
                    std::uniform_real_distribution<float> value(p.minValue - 0.2f * span, p.maxValue + 0.2f * span);
                    changes.emplace_back(p.id, value(random));
                }
            }
            // Starts nonzero so that the check fails if the callback never stores a count.
            std::size_t allocations = 99;
            bool finite = true;
            testing::onAudioThread([&] {
                testing::Stereo signal(512);
                std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
                // Starts after the signal buffers and the list of changes are built, so their own
                // allocations are not counted.
                qarn::testing::AllocationProbe probe;
                std::size_t next = 0;
                for (int block = 0; block < 400; ++block) {
                    // Up to three changes per block; once the list is used up, the last settings
                    // stay.
                    for (int k = 0; k < 3 && next < changes.size(); ++k, ++next)
                        module->setParameter(changes[next].first, changes[next].second);
                    // The mix steps through 0, 1 and 0.5 at blocks 0, 50 and 100, then repeats.
                    if (block % 50 == 0) module->setMix(static_cast<float>(block % 3) * 0.5f);
                    // Lengths stay within 1 to the prepared 512: block 1 gives 38, block 14 gives
                    // 7.
                    const int n = 1 + (block * 37) % 512;
                    for (int i = 0; i < n; ++i) {
                        // Every seventh block drives the left channel up to four times full scale.
                        signal.left[static_cast<std::size_t>(i)] = noise(random) * (block % 7 == 0 ? 4.0f : 0.5f);
                        signal.right[static_cast<std::size_t>(i)] = noise(random) * 0.5f;
                    }
                    float* channels[2] = {signal.left.data(), signal.right.data()};
                    const core::AudioBlock in{channels, 2, n};
                    core::AudioBlock out = in;
                    chain.process(in, out, nullptr);
                    for (int i = 0; i < n; ++i) {
                        // One bad sample keeps the flag false, and the expectation waits until the
                        // probe has been read.
                        finite = finite && std::isfinite(signal.left[static_cast<std::size_t>(i)]) &&
                                 std::isfinite(signal.right[static_cast<std::size_t>(i)]);
                    }
                }
                allocations = probe.count();
            });
            EXPECT_EQ(allocations, 0u);
            EXPECT_TRUE(finite);
        }
    }
}

}  // namespace
}  // namespace qarn::zfx
