/*
 * Checks how ZFXProcessor turns a list of effect slots into a plan of engine chains and hosted
 * units, and how later control calls find their way by slot position. The engine calls go to a
 * shared CallLog and the hosted units are fakes, so the tests read back what was sent and in which
 * order. Construction itself fills the log, so a test clears it before looking at later calls.
 * Blocks are processed on a separate thread, while construction and control calls stay on the
 * test's thread.
 */
#include "audio/mix/ZFXProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "audio/mix/EffectTestSupport.h"
#include "foundation/Logger.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

using testing::builtinSlot;
using testing::CallLog;
using testing::EngineCall;
using testing::FakeHosts;
using testing::hostedSlot;
using testing::retiredSlot;

// The CallLog is shared by the whole process, so it is emptied on both sides of a test.
class ZFXProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { CallLog::shared().clear(); }
    void TearDown() override { CallLog::shared().clear(); }

    std::unique_ptr<ZFXProcessor> make(const std::vector<EffectSlot>& slots) {
        return std::make_unique<ZFXProcessor>(48000, 512, slots, hosts, testing::watchedEngine());
    }

    // Runs one block on a thread of its own: a thread that processes becomes an audio thread for
    // life, and the test's thread must stay a control thread.
    static void processOnAudioThread(const ZFXProcessor& processor, std::int64_t frames) {
        // At least one sample is allocated, because a count of −5 would turn into a huge size. The
        // processor still receives the original count.
        std::vector<float> left(static_cast<std::size_t>(std::max<std::int64_t>(frames, 1)), 0.25f), right = left;
        std::thread audio([&] { processor.process(left.data(), right.data(), frames); });
        // The join makes the audio thread's log entries visible to the test before it reads them.
        audio.join();
    }

    std::shared_ptr<FakeHosts> hosts = std::make_shared<FakeHosts>();
};

// The order of the plan as one processed block shows it: "zfx#N" for the N-th chain created,
// "ext:FINGERPRINT" for a hosted unit.
std::vector<std::string> planOrder(const std::vector<EngineCall>& calls) {
    // Chains are numbered in the order of their creation. A failed create has no chain and takes
    // no number.
    std::vector<zfx_chain*> chains;
    for (const EngineCall& call : calls)
        if (call.name == "create" && call.chain) chains.push_back(call.chain);
    std::vector<std::string> order;
    for (const EngineCall& call : calls) {
        if (call.name == "process") {
            // A block longer than the chain's 512 frames would list the chain once per slice, so
            // callers process a short block.
            const auto at = std::find(chains.begin(), chains.end(), call.chain) - chains.begin();
            order.push_back("zfx#" + std::to_string(at));
        } else if (call.name.rfind("render ", 0) == 0) {
            // Skips the seven characters of "render " to leave the fingerprint.
            order.push_back("ext:" + call.name.substr(7));
        }
    }
    return order;
}

TEST_F(ZFXProcessorTest, BuildsThePlanFromTheSlotList) {
    struct Case {
        const char* name;
        std::vector<EffectSlot> slots;
        std::set<std::string> failing;
        std::vector<std::string> plan;  // one block of 100 frames
        // Slot position → (chain ordinal, module index); positions missing are not routed.
        std::map<std::int64_t, std::pair<int, int>> routes;
        bool firstIsChain;
        std::int64_t latency;
    };
    // Neighbouring built-in slots share a chain, and a retired slot between them does not split
    // it. A hosted slot does split it, even one that fails to load: gain, broken, delay still
    // gives two chains, with delay as module 0 of the second. Routes are keyed by the position in
    // the slot list, so positions after a left-out slot do not shift.
    const std::vector<Case> cases{
        {"built-in, retired, built-in",
         {builtinSlot(EffectType::gain), retiredSlot(), builtinSlot(EffectType::eq)},
         {},
         {"zfx#0"},
         {{0, {0, 0}}, {2, {0, 1}}},
         true,
         0},
        {"built-in, hosted, built-in",
         {builtinSlot(EffectType::gain), hostedSlot("vst3:a"), builtinSlot(EffectType::delay)},
         {},
         {"zfx#0", "ext:vst3:a", "zfx#1"},
         {{0, {0, 0}}, {2, {1, 0}}},
         true,
         64},
        {"built-in, failed hosted, built-in",
         {builtinSlot(EffectType::gain), hostedSlot("vst3:broken"), builtinSlot(EffectType::delay)},
         {"vst3:broken"},
         {"zfx#0", "zfx#1"},
         {{0, {0, 0}}, {2, {1, 0}}},
         true,
         0},
        {"hosted, built-in",
         {hostedSlot("vst3:a"), builtinSlot(EffectType::reverb)},
         {},
         {"ext:vst3:a", "zfx#0"},
         {{1, {0, 0}}},
         false,
         64},
        {"disabled built-in slots are built",
         {builtinSlot(EffectType::gain, false), builtinSlot(EffectType::eq, false)},
         {},
         {"zfx#0"},
         {{0, {0, 0}}, {1, {0, 1}}},
         true,
         0},
        {"two hosted units",
         {hostedSlot("vst3:a"), hostedSlot("vst3:b")},
         {},
         {"ext:vst3:a", "ext:vst3:b"},
         {},
         false,
         64 + 7},
        {"empty", {}, {}, {}, {}, false, 0},
    };
    // The latencies of the hosted units add up, 64 + 7 = 71 when both are in the plan. A unit that
    // fails to load adds nothing.
    hosts->latencies = {{"vst3:a", 64}, {"vst3:b", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallLog::shared().clear();
        hosts->failing = c.failing;
        auto processor = make(c.slots);
        // Kept as a copy, because the log is cleared again for each position below.
        const auto created = CallLog::shared().calls("create");
        processOnAudioThread(*processor, 100);
        EXPECT_EQ(planOrder(CallLog::shared().calls()), c.plan);
        EXPECT_EQ(processor->chain() != nullptr, c.firstIsChain);
        if (c.firstIsChain) {
            // chain() is the first segment's chain, not merely the first chain in the plan: with a
            // hosted unit in front it is null, although a chain follows.
            EXPECT_EQ(processor->chain(), created.front().chain);
        }
        EXPECT_EQ(processor->externalLatencySamples(), c.latency);
        EXPECT_EQ(processor->hasExternalSegments(), !processor->auUnitsByUI().empty());
        // Chains are made for the processor's block limit of 512 frames, not for the 100 frames
        // processed here.
        for (const EngineCall& call : created) EXPECT_EQ(call.frames, 512);

        // Every position answers a parameter through its route, and only routed positions reach
        // the engine.
        for (std::int64_t ui = 0; ui <= static_cast<std::int64_t>(c.slots.size()); ++ui) {
            CallLog::shared().clear();
            processor->pushParam(ui, "gain_db", 1.0f);
            const auto pushes = CallLog::shared().calls("pushParam");
            const auto route = c.routes.find(ui);
            // Covers retired and hosted positions as well as the one past the end.
            if (route == c.routes.end()) {
                EXPECT_TRUE(pushes.empty()) << ui;
                continue;
            }
            ASSERT_EQ(pushes.size(), 1u) << ui;
            EXPECT_EQ(pushes[0].chain, created.at(static_cast<std::size_t>(route->second.first)).chain) << ui;
            EXPECT_EQ(pushes[0].slot, route->second.second) << ui;
        }
    }
}

TEST_F(ZFXProcessorTest, ConstructionSendsStoredValuesUnclampedButNotMixOrTheLinkSwitch) {
    // The slot has its own mix of 0.4 next to a stored "mix" parameter of 0.2. The slot's value
    // goes out through setMix, and the stored one is not sent at all.
    EffectSlot delay(EffectType::delay, EffectParamMap{{"feedback", 5.0f}, {"mix", 0.2f}, {"time_link", 1.0f}}, 0.4f);
    delay.isEnabled = false;
    auto processor = make({delay});
    const auto pushes = CallLog::shared().calls("pushParam");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].key, "feedback");
    // The stored 5.0 arrives unchanged; the clamping tested next belongs to pushParam calls made
    // after construction.
    EXPECT_EQ(pushes[0].value, 5.0f);
    const auto bypasses = CallLog::shared().calls("setBypass");
    ASSERT_EQ(bypasses.size(), 1u);
    // The disabled slot is built all the same and then bypassed, with 1.0 standing for true.
    EXPECT_EQ(bypasses[0].value, 1.0f);
    const auto mixes = CallLog::shared().calls("setMix");
    ASSERT_EQ(mixes.size(), 1u);
    EXPECT_EQ(mixes[0].value, 0.4f);
}

TEST_F(ZFXProcessorTest, PushParamClampsBuiltInValuesWithNaNToTheMinimum) {
    struct Case {
        const char* key;
        float value;
        float sent;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // gain_db is limited to −60 to 24, and the infinities land on those ends. NaN compares false
    // with both limits, so it needs a rule of its own and becomes −60.
    const std::vector<Case> cases{
        {"gain_db", 100.0f, 24.0f},         {"gain_db", -100.0f, -60.0f}, {"gain_db", 3.5f, 3.5f},
        {"gain_db", std::nanf(""), -60.0f}, {"gain_db", inf, 24.0f},      {"gain_db", -inf, -60.0f},
        {"unknown_key", 1e9f, 1e9f},  // no definition: sent as is (the engine ignores the key)
    };
    auto processor = make({builtinSlot(EffectType::gain)});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        CallLog::shared().clear();
        // Created anew for each case, so a warning from one key cannot answer for the next.
        testing::LogCapture log;
        processor->pushParam(0, c.key, c.value);
        const auto pushes = CallLog::shared().calls("pushParam");
        ASSERT_EQ(pushes.size(), 1u);
        EXPECT_EQ(pushes[0].value, c.sent);
        EXPECT_EQ(log.contains("[ZFXProcessor] pushParam 无参数定义（未 clamp）: ui=0 unknown_key"),
                  std::string(c.key) == "unknown_key");
    }
}

TEST_F(ZFXProcessorTest, HostedSlotsTakeNumericParameterKeysOnly) {
    auto processor = make(
        {builtinSlot(EffectType::gain),
         hostedSlot("vst3:a", EffectParamMap{{"7", 0.5f}, {"gain", 0.1f}, {"4294967296", 0.2f}}, false, 0.3f)});
    ASSERT_EQ(hosts->made.size(), 1u);
    const auto& unit = *hosts->made[0];
    // Only "7" is a valid ID. "gain" is not a number, and "4294967296" is 2^32, one more than an
    // unsigned 32-bit ID can hold.
    EXPECT_EQ(unit.parameters, (std::vector<std::pair<std::uint32_t, float>>{{7, 0.5f}}));
    EXPECT_EQ(unit.mixes, std::vector<float>{0.3f});
    // The slot is disabled, so the unit starts out bypassed.
    EXPECT_EQ(unit.bypasses, std::vector<bool>{true});
    // Hosted units are prepared for blocks of up to 8192 frames, although the processor's chains
    // are made for 512.
    EXPECT_EQ(hosts->lastMaxFrames, 8192);
    EXPECT_EQ(hosts->lastSampleRate, 48000);

    // Starts after construction, so the keys skipped there do not show up in the warnings counted
    // below.
    testing::LogCapture log;
    processor->pushParam(1, "12", 0.75f);
    processor->pushParam(1, "gain", 0.75f);
    processor->pushParam(1, "", 0.75f);
    processor->pushParam(1, "13", std::nanf(""));  // never reaches the plug-in
    processor->setMix(1, 0.6f);
    processor->setBypass(1, false);
    EXPECT_EQ(unit.parameters, (std::vector<std::pair<std::uint32_t, float>>{{7, 0.5f}, {12, 0.75f}}));
    EXPECT_EQ(unit.mixes, (std::vector<float>{0.3f, 0.6f}));
    EXPECT_EQ(unit.bypasses, (std::vector<bool>{true, false}));
    // "gain" and the empty key each leave a warning. The NaN for "13" is dropped without one,
    // since its key is valid.
    EXPECT_EQ(log.messages(LogLevel::warn), (std::vector<std::string>{"[ZFXProcessor] AU 段参数键非数值 ID: ui=1 gain",
                                                                      "[ZFXProcessor] AU 段参数键非数值 ID: ui=1 "}));
    EXPECT_TRUE(CallLog::shared().calls("pushParam").empty());
}

TEST_F(ZFXProcessorTest, ProcessSlicesBuiltInSegmentsAndGivesHostedUnitsTheWholeBlock) {
    struct Case {
        std::int64_t frames;
        std::vector<std::int32_t> slices;
    };
    auto processor = make({builtinSlot(EffectType::gain), hostedSlot("vst3:a")});
    // 1300 frames reach the chain as 512 + 512 + 276. With zero or negative counts the chain gets
    // no call.
    for (const Case& c : std::vector<Case>{{1300, {512, 512, 276}}, {512, {512}}, {1, {1}}, {0, {}}, {-5, {}}}) {
        SCOPED_TRACE(c.frames);
        CallLog::shared().clear();
        processOnAudioThread(*processor, c.frames);
        std::vector<std::int32_t> slices;
        for (const EngineCall& call : CallLog::shared().calls("process")) slices.push_back(call.frames);
        EXPECT_EQ(slices, c.slices);
        // The hosted unit receives the count unsliced, 1300 in one call, and also sees 0 and −5 as
        // they are.
        EXPECT_EQ(hosts->made[0]->lastCount, c.frames);
    }
}

TEST_F(ZFXProcessorTest, ControlCallsWithoutAModuleDoNothing) {
    auto processor = make({retiredSlot(), builtinSlot(EffectType::gain)});
    CallLog::shared().clear();
    // Position 0 is the retired slot; the other three lie outside the list.
    for (std::int64_t ui : {-1, 0, 2, 1000}) {
        processor->pushParam(ui, "gain_db", 1);
        processor->setMix(ui, 0.5f);
        processor->setBypass(ui, true);
    }
    EXPECT_TRUE(CallLog::shared().calls().empty());
    // The same calls do reach the engine for position 1, so the empty log above is due to the
    // positions and not to a processor that sends nothing.
    processor->setMix(1, 0.5f);
    processor->setBypass(1, true);
    EXPECT_EQ(CallLog::shared().calls().size(), 2u);
}

TEST_F(ZFXProcessorTest, LogsThePlanAndEachLeftOutSlot) {
    testing::ScopedEnv debug("QARN_DEBUG", "1");
    // "vst3:bad" fails to load and is on the blacklist too, which adds the second message naming
    // the plug-in and the reason.
    hosts->failing = {"vst3:bad"};
    hosts->blacklist["vst3:bad"] = {"Bad Verb", "renderCrash"};
    hosts->latencies["vst3:good"] = 128;
    // The engine still makes the chain for Reverb but refuses the module. That chain counts as a
    // segment, which is why the last line reports three: Gain, the one without Reverb, and EQ.
    CallLog::shared().refusedModule = "Reverb";
    testing::LogCapture log;
    auto processor = make({builtinSlot(EffectType::gain), hostedSlot("vst3:bad"), retiredSlot(),
                           builtinSlot(EffectType::reverb), hostedSlot("vst3:good"), builtinSlot(EffectType::eq)});
    // The plan names every slot in list order, including those that are left out afterwards.
    const std::string plan = "Gain → ext:vst3:bad → retiredCustom → Reverb → ext:vst3:good → EQ";
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[ZFXProcessor] 创建效果链: " + plan,
                                  "[ZFXProcessor] 第三方效果槽位加载失败（旁通降级）: ui=1 vst3:bad",
                                  "[ZFXProcessor] 已隔离插件加载受阻: Bad Verb（renderCrash）",
                                  "[ZFXProcessor] 已退役效果槽位旁通: ui=2",
                                  "[ZFXProcessor] zfx_chain_add_module 失败: type=Reverb idx=-1",
                                  "[ZFXProcessor] 外部段挂载[vst3]: ui=4 vst3:good latency=128",
                                  "[ZFXProcessor] 混合链段数=4（zfx 段 3+外部段 1）",
                              }));
    EXPECT_EQ(log.messages(LogLevel::warn).size(), 2u);

    log.clear();
    processor->pushParam(0, "gain_db", 0.5f);
    processor->setMix(5, 0.25f);
    processor->setBypass(5, true);
    // The number after "chain=" is the module's index within its chain. EQ at position 5 sits in
    // the third chain but is the first module there, hence 0.
    EXPECT_EQ(log.messages(LogLevel::debug),
              (std::vector<std::string>{"[ZFXProcessor] pushParam ui=0 chain=0 gain_db=0.5",
                                        "[ZFXProcessor] setMix ui=5 chain=0 mix=0.25",
                                        "[ZFXProcessor] setBypass ui=5 chain=0 true"}));
}

TEST_F(ZFXProcessorTest, AChainTheEngineCannotMakeLeavesTheSlotOutAndTheNextTriesAgain) {
    CallLog::shared().failCreate = true;
    testing::LogCapture log;
    auto processor = make({builtinSlot(EffectType::gain), builtinSlot(EffectType::eq)});
    // With no chain made for the first slot, the second has none to join and asks for one again.
    // Had the first create succeeded, both would have shared it.
    EXPECT_EQ(CallLog::shared().calls("create").size(), 2u);
    EXPECT_EQ(processor->chain(), nullptr);
    // The slots are left out without a warning.
    EXPECT_TRUE(log.messages(LogLevel::warn).empty());
    CallLog::shared().clear();
    processor->pushParam(1, "gain_db", 1);
    EXPECT_TRUE(CallLog::shared().calls().empty());
}

TEST_F(ZFXProcessorTest, EveryChainIsDestroyedWithTheProcessor) {
    auto processor = make({builtinSlot(EffectType::gain), hostedSlot("vst3:a"), builtinSlot(EffectType::eq)});
    std::set<zfx_chain*> created;
    // The hosted slot in the middle splits the built-in ones, so there are two chains to account
    // for.
    for (const EngineCall& call : CallLog::shared().calls("create")) created.insert(call.chain);
    processor.reset();
    std::set<zfx_chain*> destroyed;
    for (const EngineCall& call : CallLog::shared().calls("destroy")) destroyed.insert(call.chain);
    EXPECT_EQ(created.size(), 2u);
    // Comparing the sets catches a chain that was left over as well as one that was never created.
    // The order of destruction is left open.
    EXPECT_EQ(destroyed, created);
}

TEST_F(ZFXProcessorTest, TheDefaultFactoryHostsNothing) {
    // Removes any factory that was installed earlier, so the constructor below, which is given
    // neither hosts nor an engine, runs on its defaults.
    ExternalHostUnitFactory::setShared(nullptr);
    testing::LogCapture log;
    ZFXProcessor processor(48000, 512, {hostedSlot("vst3:0123"), builtinSlot(EffectType::gain)});
    EXPECT_FALSE(processor.hasExternalSegments());
    // The hosted slot is left out, and the built-in one behind it still gets its chain.
    EXPECT_NE(processor.chain(), nullptr);
    EXPECT_TRUE(log.contains("[ZFXProcessor] 第三方效果槽位加载失败（旁通降级）: ui=0 vst3:0123"));
    // The message about isolated plug-ins belongs to blacklisted ones; a plain failure to load
    // must not produce it.
    EXPECT_FALSE(log.contains("已隔离插件加载受阻"));
}

}  // namespace
}  // namespace qarn
