/*
 * Checks the stages a sampler back-end is built from, each on its own: the effect chain holder and
 * its leases, the analyzer holder, the pan law, the oscillation guard, and the short event calls
 * of the SamplerBackend interface. The chain tests publish a chain or an owner in the holder,
 * process one block through a lease on another thread, and read from a shared call log how the
 * engine was called. Retired objects go through the fixture's queue and are released when the main
 * loop runs. The guard tests feed it levels with explicit times, so no real time passes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/mix/EffectTestSupport.h"
#include "audio/sources/DebugLabelBox.h"
#include "audio/sources/DebugOscillationGuard.h"
#include "audio/sources/EffectChainHolder.h"
#include "audio/sources/EqualPowerPan.h"
#include "audio/sources/SamplerBackend.h"
#include "audio/sources/SpectrumAnalyzerHolder.h"
#include "platform/MainLoop.h"
#include "platform/RetireQueue.h"
#include "support/LogCapture.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::builtinSlot;
using testing::CallLog;
using testing::hostedSlot;

// Gives each test a fresh main loop and an empty call log. Both are shared by the whole process,
// so they are cleared before and after, whatever the previous test left.
class SamplerBackendStagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        CallLog::shared().clear();
    }
    void TearDown() override {
        CallLog::shared().clear();
        MainLoop::resetForTesting();
    }

    // One block through a lease, on a thread of its own (a thread that processes a chain is an
    // audio thread for life); the slices the engine saw.
    std::vector<std::int32_t> sliceBlock(const EffectChainHolder& holder, std::int64_t frames) {
        // Drops what earlier blocks logged, so the returned slices belong to this block alone.
        CallLog::shared().clear();
        std::vector<float> left(static_cast<std::size_t>(frames), 0.5f), right = left;
        std::thread audio([&] { holder.lease().apply(left.data(), right.data(), frames, testing::watchedEngine()); });
        // After the join the log is complete and can be read without a race.
        audio.join();
        std::vector<std::int32_t> slices;
        for (const auto& call : CallLog::shared().calls("process")) slices.push_back(call.frames);
        return slices;
    }

    RetireQueue queue{MainLoop::shared()};
    std::shared_ptr<testing::FakeHosts> hosts = std::make_shared<testing::FakeHosts>();
};

TEST_F(SamplerBackendStagesTest, AChainRunsInSlicesUnlessItsProcessorHostsPlugIns) {
    EffectChainHolder holder(queue);
    // Nothing has been published, so the engine is not called and no slice is logged.
    EXPECT_TRUE(sliceBlock(holder, 1300).empty());  // no chain: the block passes

    auto builtinOnly = std::make_shared<ZFXProcessor>(
        48000, 512, std::vector<EffectSlot>{builtinSlot(EffectType::gain)}, hosts, testing::watchedEngine());
    holder.setEffectChain(builtinOnly->chain(), builtinOnly);
    // 1300 = 512 + 512 + 276: the last slice takes what remains.
    EXPECT_EQ(sliceBlock(holder, 1300), (std::vector<std::int32_t>{512, 512, 276}));
    // Without an owner the holder has just the raw chain; it stays valid because builtinOnly is
    // still alive in this test. One frame over the limit gives a slice of a single frame.
    holder.setEffectChain(builtinOnly->chain());
    EXPECT_EQ(sliceBlock(holder, 513), (std::vector<std::int32_t>{512, 1}));

    // With a hosted segment the processor takes the whole block once and slices its own chains.
    auto mixed = std::make_shared<ZFXProcessor>(
        48000, 512, std::vector<EffectSlot>{hostedSlot("vst3:a"), builtinSlot(EffectType::gain)}, hosts,
        testing::watchedEngine());
    holder.setEffectChain(mixed->chain(), mixed);
    // With a hosted slot there is no single raw chain to run, so the lease has to go through the
    // owner.
    EXPECT_EQ(mixed->chain(), nullptr);
    // These slices come from the built-in gain segment; the hosted unit is checked separately
    // below and sees all 1300 frames in one call.
    EXPECT_EQ(sliceBlock(holder, 1300), (std::vector<std::int32_t>{512, 512, 276}));
    ASSERT_EQ(hosts->made.size(), 1u);
    EXPECT_EQ(hosts->made[0]->renders.load(), 1);
    EXPECT_EQ(hosts->made[0]->lastCount, 1300);
}

TEST_F(SamplerBackendStagesTest, ALeaseKeepsTheOwnerAndAReplacedOwnerIsReleasedOnTheLoop) {
    EffectChainHolder holder(queue);
    // A plain int is enough as owner, since this test is about its lifetime and no block is
    // processed.
    auto owner = std::make_shared<int>(7);
    holder.setEffectChain(nullptr, owner);
    auto lease = holder.lease();
    EXPECT_EQ(lease.owner(), owner);

    holder.setEffectChain(nullptr);  // the holder lets go of the owner; the lease keeps it
    EXPECT_EQ(holder.lease().owner(), nullptr);
    // Running the loop must not release the old state yet, because the lease still refers to it.
    MainLoop::shared().drain();
    EXPECT_EQ(owner.use_count(), 2);  // the test, and the retired state that the lease holds
    // Clearing the lease removes the last hold. The release itself is left to the main loop, hence
    // the wait for the count to fall to the test's own reference.
    lease = {};
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return owner.use_count() == 1; }, qarn::testing::kPatience));
}

TEST_F(SamplerBackendStagesTest, TheAnalyzerHolderFeedsOnlyAnActiveAnalyzer) {
    SpectrumAnalyzerHolder holder(queue);
    std::vector<float> block(1024, 0.5f);
    // Feeding without an analyzer must be accepted, as the render side does not check first.
    holder.feed(block.data(), block.data(), 1024);  // none set
    auto analyzer = std::make_shared<SpectrumAnalyzer>(1024);
    holder.setAnalyzer(analyzer);
    EXPECT_EQ(holder.analyzer(), analyzer);
    holder.feed(block.data(), block.data(), 1024);
    // Computing after an inactive feed shows that the block was discarded rather than saved for
    // later: the spectrum stays empty.
    analyzer->computeSpectrum(48000);
    EXPECT_TRUE(analyzer->spectrum().empty());  // inactive: nothing was kept
    analyzer->setActive(true);
    holder.feed(block.data(), block.data(), 1024);
    analyzer->computeSpectrum(48000);
    // The spectrum has 200 values, not one per sample or per half of the 1024 window.
    EXPECT_EQ(analyzer->spectrum().size(), 200u);
    holder.setAnalyzer(nullptr);
    EXPECT_EQ(holder.analyzer(), nullptr);
}

// Equal power means the squares of both gains add up to about one: at the centre 0.7071 squared is
// 0.5 per side. Exact comparison pins the rounding, which makes the two centre gains differ in
// their last digits.
TEST_F(SamplerBackendStagesTest, ThePanLawUsesTheSinglePrecisionConstant) {
    struct Case {
        float pan;
        float left;
        float right;
    };
    for (const Case& c :
         std::vector<Case>{{0.5f, 0.70710683f, 0.70710677f}, {0.0f, 1.0f, 0.0f}, {1.0f, 7.54979e-8f, 1.0f}}) {
        SCOPED_TRACE(c.pan);
        const EqualPowerPan gains = EqualPowerPan::at(c.pan);
        if (c.pan == 1.0f) {
            // The expected value is written with six digits, so this one is compared with a
            // tolerance far below its own size.
            EXPECT_NEAR(gains.left, c.left, 1e-12);
            EXPECT_GT(gains.left, 0.0f);  // not π: the left channel is not silenced
        } else {
            EXPECT_EQ(gains.left, c.left);
        }
        EXPECT_EQ(gains.right, c.right);
        std::vector<float> left{1.0f, -0.5f}, right{0.25f, 2.0f};
        gains.apply(left.data(), right.data(), 2);
        // The gains are applied in place, each channel with its own and without mixing the two.
        EXPECT_EQ(left, (std::vector<float>{gains.left, -0.5f * gains.left}));
        EXPECT_EQ(right, (std::vector<float>{0.25f * gains.right, 2.0f * gains.right}));
    }
}

TEST_F(SamplerBackendStagesTest, TheOscillationGuardReportsSaturationAndLoudness) {
    struct Block {
        float output;
        float input;
        double at;  // seconds after a clock start far from 0
    };
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::vector<std::string> warnings;  // of the first report
        // Length of the current run of saturated blocks, not the total: 0.995, 0.99, 0.995 leaves
        // 1, because 0.99 ends the run.
        std::int64_t saturatedAfter;
    };
    // A window lasts half a second, so two loud windows read as 1.0s and three as 1.5s. In the
    // first case the peak 1.0 is reported with input 0.5, not with the 0.25 that arrived in the
    // same block. The not-a-number block counts as saturated but does not raise the peak, which
    // therefore reads 0.0.
    const std::vector<Case> cases{
        {"three saturated blocks",
         {{0.995f, 0.5f, 0}, {1.0f, 0.25f, 0.01}, {0.995f, 0.5f, 0.02}},
         {"[音频诊断][monitor] 检测到持续饱和（连续 3 块），峰值 1.0（输入 0.5）"},
         3},
        {"a quiet block resets the count",
         {{0.995f, 0.5f, 0}, {0.99f, 0.5f, 0.01}, {0.995f, 0.5f, 0.02}},
         {"[音频诊断][monitor] 检测到瞬时高电平，峰值 0.995（输入 0.5）"},
         1},
        {"one loud window", {{0.95f, 0.4f, 0}}, {"[音频诊断][monitor] 检测到瞬时高电平，峰值 0.95（输入 0.4）"}, 0},
        {"two loud windows",
         {{0.95f, 0.4f, 0}, {0.96f, 0.4f, 0.5}},
         {"[音频诊断][monitor] 高电平持续约 1.0s，峰值 0.96"},
         0},
        {"three loud windows and a quiet one",
         {{0.95f, 0.4f, 0}, {0.91f, 0.4f, 0.5}, {0.92f, 0.4f, 1.0}, {0.1f, 0.1f, 1.5}},
         {"[音频诊断][monitor] 高电平持续约 1.5s，峰值 0.95"},
         0},
        {"a saturated block within a quiet window",
         {{0.1f, 0.1f, 0}, {0.995f, 0.7f, 0.1}},
         {"[音频诊断][monitor] 检测到瞬时饱和，峰值 0.995（输入 0.7）"},
         1},
        {"quiet", {{0.5f, 0.5f, 0}, {0.6f, 0.5f, 0.6}}, {}, 0},
        {"not a number is saturated",
         {{0.1f, 0.1f, 0}, {std::nanf(""), 0.2f, 0.1}},
         {"[音频诊断][monitor] 检测到瞬时饱和，峰值 0.0（输入 0.2）"},
         1},
    };
    DebugLabelBox label(queue);
    label.setLabel("monitor");
    EXPECT_EQ(label.labelText(), "monitor");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new guard for each case, as it carries its window, run length and pending warnings
        // from block to block.
        DebugOscillationGuard guard;
        const double start = 1000;  // the first window starts at 0, so the first block closes it
        bool firstClosed = false;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            const bool closed = guard.update(c.blocks[i].output, c.blocks[i].input, start + c.blocks[i].at);
            // Just the first result is kept; whether later blocks close a window is judged by the
            // durations in the warnings.
            if (i == 0) firstClosed = closed;
        }
        EXPECT_TRUE(firstClosed);
        EXPECT_EQ(guard.saturatedBlocks(), c.saturatedAfter);
        testing::LogCapture log;
        guard.report(label);
        EXPECT_EQ(log.messages(LogLevel::warn), c.warnings);
        log.clear();
        // Reporting takes the pending warnings out, so a second call without new blocks stays
        // silent.
        guard.report(label);  // nothing pending any more
        EXPECT_TRUE(log.messages().empty());
    }
}

// Records the events it receives as text.
class RecordingBackend : public SamplerBackend {
public:
    LoadResult loadSound(const Sound&, const URLResolver&) override { return {}; }
    void noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) override {
        // std::to_string turns the 8-bit values into ints, so they are written as digits and not
        // as characters. The part after @ is the delay.
        events.push_back("on " + std::to_string(channel) + " " + std::to_string(note) + " " + std::to_string(velocity) +
                         " @" + std::to_string(delay));
    }
    void noteOff(std::uint8_t channel, std::uint8_t note, std::uint32_t delay) override {
        events.push_back("off " + std::to_string(channel) + " " + std::to_string(note) + " @" + std::to_string(delay));
    }
    void cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, std::uint32_t delay) override {
        events.push_back("cc " + std::to_string(channel) + " " + std::to_string(controller) + " " +
                         std::to_string(value) + " @" + std::to_string(delay));
    }
    void pitchBend(std::uint8_t channel, std::uint16_t value, std::uint32_t delay) override {
        events.push_back("bend " + std::to_string(channel) + " " + std::to_string(value) + " @" +
                         std::to_string(delay));
    }
    void setPan(float) override {}
    void allNotesOff() override {}
    void setEffectChain(zfx_chain*) override {}
    void setEffectChain(zfx_chain*, std::shared_ptr<const ZFXProcessor>) override {}
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer>) override {}
    void setGain(float) override {}
    std::string debugLabel() const override { return {}; }
    void setDebugLabel(std::string) override {}
    void renderQuantum(float*, float*, std::int64_t) override {}

    std::vector<std::string> events;
};

TEST_F(SamplerBackendStagesTest, TheShortEventFormsSendAtTheStartOfTheNextBlock) {
    RecordingBackend backend;
    // The calls go through the base type because the overrides in RecordingBackend hide the base's
    // shorter overloads of the same names.
    SamplerBackend& source = backend;
    source.noteOn(1, 60, 100, 17);
    source.noteOff(1, 60);
    source.cc(2, 64, 127);
    source.pitchBend(3, 16383);
    source.noteOff(1, 61, 9);
    // A call without a delay arrives with 0, while an explicit one such as 17 or 9 passes through
    // unchanged.
    EXPECT_EQ(backend.events, (std::vector<std::string>{"on 1 60 100 @17", "off 1 60 @0", "cc 2 64 127 @0",
                                                        "bend 3 16383 @0", "off 1 61 @9"}));
}

}  // namespace
}  // namespace qarn
