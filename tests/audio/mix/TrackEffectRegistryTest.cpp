/*
 * Checks the registry that maps a track id to its effect processor and its spectrum analyser.
 * createProcessor swaps in a new processor only when the slot list has an enabled effect, whereas
 * replaceProcessorChain takes the old one out in either case and hands it to the caller as
 * retired. Mix, bypass and spectrum requests are then routed by track id, and an unknown id has no
 * effect. Fake hosts record what reaches a hosted effect, and captured log lines confirm which
 * path ran.
 */
#include "audio/mix/TrackEffectRegistry.h"

#include <gtest/gtest.h>

#include "audio/mix/EffectTestSupport.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

using testing::builtinSlot;
using testing::hostedSlot;

// The registry's own lines, without the processors'.
std::vector<std::string> registryLines(const testing::LogCapture& log) {
    std::vector<std::string> lines;
    // rfind from position 0 matches only at the start of the line, so a message that merely
    // mentions the tag further on is left out.
    for (std::string& line : log.messages(LogLevel::debug))
        if (line.rfind("[TrackEffectRegistry]", 0) == 0) lines.push_back(std::move(line));
    return lines;
}

class TrackEffectRegistryTest : public ::testing::Test {
protected:
    // Declared before the registry, whose initialiser uses it; members are initialised in
    // declaration order.
    std::shared_ptr<testing::FakeHosts> hosts = std::make_shared<testing::FakeHosts>();
    TrackEffectRegistry registry{hosts};
    // One enabled slot makes the list active, even with a disabled one in front of it.
    const std::vector<EffectSlot> active{builtinSlot(EffectType::gain, false), builtinSlot(EffectType::eq)};
    const std::vector<EffectSlot> allDisabled{builtinSlot(EffectType::gain, false)};
};

TEST_F(TrackEffectRegistryTest, CreateReplacesOnlyWithAnActiveList) {
    testing::ScopedEnv debug("QARN_DEBUG", "1");
    testing::LogCapture log;
    auto first = registry.createProcessor("t1", 48000, active);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(registry.processor("t1"), first);
    EXPECT_NE(first->chain(), nullptr);

    // A list without enabled effects returns null but leaves the registered processor in place, so
    // a null result does not mean that the track has none.
    EXPECT_EQ(registry.createProcessor("t1", 48000, allDisabled), nullptr);
    EXPECT_EQ(registry.createProcessor("t1", 48000, {}), nullptr);
    EXPECT_EQ(registry.processor("t1"), first);

    auto second = registry.createProcessor("t1", 48000, active);
    // first still holds the old processor, so its address cannot be reused and the comparison is
    // meaningful.
    EXPECT_NE(second, first);
    EXPECT_EQ(registry.processor("t1"), second);
    EXPECT_EQ(registry.processor("t2"), nullptr);
    // The two refused calls log nothing, and the removal is logged before the creation that
    // replaces it. The texts are compared exactly, so rewording a log message breaks this test.
    EXPECT_EQ(registryLines(log), (std::vector<std::string>{
                                      "[TrackEffectRegistry] 创建 processor: trackID=t1",
                                      "[TrackEffectRegistry] 销毁旧 processor: trackID=t1 (chain 将随 ARC deinit 释放)",
                                      "[TrackEffectRegistry] 创建 processor: trackID=t1"}));
}

TEST_F(TrackEffectRegistryTest, ReplaceAlwaysTakesTheOldProcessorOut) {
    struct Case {
        const char* name;
        bool hadProcessor;
        std::vector<EffectSlot> slots;
        // Processor and chain are expected separately: with a hosted effect first there is a new
        // processor whose chain() is null, so newChain has to be tested on its own.
        bool expectNew;
        bool expectChain;
        const char* logLine;
    };
    const std::vector<Case> cases{
        {"active list", true, active, true, true,
         "[TrackEffectRegistry] 热替换准备: trackID=t → 新 chain 已创建（旧链随 retired 交调用方）"},
        {"all disabled", true, allDisabled, false, false,
         "[TrackEffectRegistry] 热替换准备: trackID=t → 无效果（旧链随 retired 交调用方）"},
        {"no processor before", false, active, true, true,
         "[TrackEffectRegistry] 热替换准备: trackID=t → 新 chain 已创建（旧链随 retired 交调用方）"},
        {"hosted first",
         true,
         {hostedSlot("vst3:a"), builtinSlot(EffectType::gain)},
         true,
         false,
         "[TrackEffectRegistry] 热替换准备: trackID=t → 新 chain 已创建（旧链随 retired 交调用方）"},
    };
    testing::ScopedEnv debug("QARN_DEBUG", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackEffectRegistry fresh(hosts);
        std::shared_ptr<ZFXProcessor> before = c.hadProcessor ? fresh.createProcessor("t", 48000, active) : nullptr;
        // Capturing starts after the initial createProcessor, so its log line is not counted and
        // exactly one line is expected.
        testing::LogCapture log;
        const auto replacement = fresh.replaceProcessorChain("t", 48000, c.slots);
        // The old processor is handed over even if no new one takes its place; it is null when the
        // track had none.
        EXPECT_EQ(replacement.retired, before);
        EXPECT_EQ(replacement.newProcessor != nullptr, c.expectNew);
        EXPECT_EQ(fresh.processor("t"), replacement.newProcessor);
        EXPECT_EQ(replacement.newChain != nullptr, c.expectChain);
        if (replacement.newProcessor) {
            EXPECT_EQ(replacement.newChain, replacement.newProcessor->chain());
        }
        EXPECT_EQ(registryLines(log), std::vector<std::string>{c.logLine});
    }
}

TEST_F(TrackEffectRegistryTest, MixAndBypassReachOnlyARegisteredProcessor) {
    auto processor = registry.createProcessor("t1", 48000, {hostedSlot("vst3:a")});
    ASSERT_EQ(hosts->made.size(), 1u);
    registry.setMix("t1", 0, 0.5f);
    registry.setBypass("t1", 0, true);
    registry.setMix("other", 0, 0.1f);
    registry.setBypass("other", 0, false);
    // The leading 1.0 was sent when the processor was created, and 0.5 is the call above. Bypass
    // has just one entry, so creation sends none, and the calls for the unregistered track leave
    // no trace.
    EXPECT_EQ(hosts->made[0]->mixes, (std::vector<float>{1.0f, 0.5f}));
    EXPECT_EQ(hosts->made[0]->bypasses, std::vector<bool>{true});
}

TEST_F(TrackEffectRegistryTest, GetSpectrumActivatesTheTracksAnalyzer) {
    EXPECT_TRUE(registry.getSpectrum("t1", 48000).empty());
    auto analyzer = std::make_shared<SpectrumAnalyzer>(1024);
    registry.analyzers["t1"] = analyzer;
    EXPECT_TRUE(registry.getSpectrum("t2", 48000).empty());
    EXPECT_FALSE(analyzer->isActive());

    // This first request is what switches the analyser on. Samples fed before it would be dropped,
    // so the order of request, feed, request matters here.
    EXPECT_TRUE(registry.getSpectrum("t1", 48000).empty());  // nothing fed yet
    EXPECT_TRUE(analyzer->isActive());
    std::vector<float> left(1024, 0.5f), right(1024, 0.5f);
    analyzer->feed(left.data(), right.data(), 1024);
    EXPECT_EQ(registry.getSpectrum("t1", 48000).size(), 200u);
}

}  // namespace
}  // namespace qarn
