/*
 * Pins down how a block is mixed: entries render and are scaled, go to a bus or the master and to
 * their sends, buses apply chain, gain and pan, and the master hooks follow. A test publishes
 * entries and buses through entriesBox.set and gains through setGains, renders, then reads the
 * sums and the snapshot's peaks, which describe the latest block. The last tests render random
 * plans serially, in parallel and pipelined and demand equal results. Sources and chains carry
 * state, so each of those renders builds its own.
 */
#include "audio/mix/MixCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "audio/mix/EffectTestSupport.h"
#include "audio/mix/MixTestSources.h"
#include "audio/mix/ParallelRenderPool.h"
#include "audio/mix/ZFXProcessor.h"
#include "platform/MainLoop.h"
#include "support/LogCapture.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::ConstantSource;
using testing::NoiseSource;

// A thread that processes an effect chain becomes an audio thread for life; the test's thread must
// stay a control thread, so every render runs on a thread of its own.
void onAudioThread(const std::function<void()>& body) {
    // Joining at once lets the body capture locals by reference and makes its results visible to
    // the caller.
    std::thread audio(body);
    audio.join();
}

// The same string serves as track id and gain key, so tests can address an entry's gain by its id.
MixCore::Entry entryOf(const std::string& id, std::shared_ptr<SamplerBackend> source,
                       std::optional<std::string> bus = std::nullopt, std::vector<MixCore::Send> sends = {}) {
    return MixCore::Entry{id, id, std::move(source), nullptr, false, std::move(bus), std::move(sends)};
}

class MixCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop and the call log are shared by the whole process, so they are cleared on both
        // sides of a test.
        MainLoop::resetForTesting();
        testing::CallLog::shared().clear();
    }
    void TearDown() override {
        // Released objects release others (a snapshot its buses' chain holders), so the queue is
        // emptied on the loop before it goes.
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return queue.pendingCount() == 0; }, testing::kPatience));
        MainLoop::resetForTesting();
        testing::CallLog::shared().clear();
    }

    std::vector<MixCore::BusEntry> busesOf(const std::vector<std::string>& ids) {
        std::vector<MixCore::BusEntry> buses;
        // Holders start without a chain. Names are taken as given, and a repeated one gets a
        // second, independent bus.
        for (const std::string& id : ids) buses.push_back({id, std::make_shared<EffectChainHolder>(queue)});
        return buses;
    }

    // A processor whose hosted unit multiplies the block by `scale`.
    std::shared_ptr<ZFXProcessor> scalingProcessor(float scale) {
        hosts->logRenders = false;
        auto processor = std::make_shared<ZFXProcessor>(48000, 512, std::vector<EffectSlot>{testing::hostedSlot("s")},
                                                        hosts);
        // The processor has a single slot, so its unit sits at index 0. The cast relies on
        // FakeHosts having made that unit.
        std::static_pointer_cast<testing::FakeHostedUnit>(processor->auUnitsByUI().at(0))->scale = scale;
        return processor;
    }

    RetireQueue queue{MainLoop::shared()};
    std::shared_ptr<testing::FakeHosts> hosts = std::make_shared<testing::FakeHosts>();
};

// What the hooks were called with.
struct HookLog {
    std::vector<std::string> calls;
    std::vector<std::int64_t> frames;

    // The hooks capture `this`, so the log must stay where it is for as long as the mixer renders
    // with them.
    MixCore::Hooks hooks(float masterGain) {
        MixCore::Hooks h;
        h.dispatch = [this](const MixCore::Entry& entry, MixCore::SampleRange range) {
            calls.push_back("dispatch " + entry.trackID + " " + std::to_string(range.start) + "-" +
                            std::to_string(range.end));
        };
        h.isPlaying = [this] {
            calls.push_back("isPlaying");
            return playing;
        };
        h.monitorMix = [this](float*, float*, std::int64_t n) { note("monitorMix", n); };
        h.masterChain = [this] {
            calls.push_back("masterChain");
            // An empty lease stands for no master chain, so the sum passes unprocessed.
            return ChainLease();
        };
        h.masterGain = [this, masterGain] {
            calls.push_back("masterGain");
            return masterGain;
        };
        h.renderClick = [this](float* l, float* r, std::int64_t n) {
            note("renderClick", n);
            // Zeros are written rather than left out because the hook has to fill the buffers; the
            // click then adds silence.
            for (std::int64_t i = 0; i < n; ++i) l[i] = r[i] = 0;
        };
        h.masterTap = [this](const float*, const float*, std::int64_t n) { note("masterTap", n); };
        return h;
    }
    void note(const std::string& name, std::int64_t n) {
        calls.push_back(name);
        frames.push_back(n);
    }
    bool playing = true;
};

TEST_F(MixCoreTest, AnEmptyMixIsSilenceAndStillRunsEveryMasterHook) {
    MixCore mix(64, queue);
    HookLog log;
    mix.hooks = log.hooks(1.0f);
    const auto result = mix.renderQuantum(64, {0, 64});
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"monitorMix", "masterChain", "masterGain", "renderClick", "masterTap"}));
    // Three entries for five calls: masterChain and masterGain receive no frame count, so they log
    // just their names.
    EXPECT_EQ(log.frames, (std::vector<std::int64_t>{64, 64, 64}));
    for (std::int64_t i = 0; i < 64; ++i) ASSERT_EQ(mix.sumL()[i] + mix.sumR()[i], 0.0f);
    EXPECT_EQ(result.masterPeakL, 0.0f);
    EXPECT_EQ(result.masterPeakR, 0.0f);
    // Without entries or buses the peak arrays still have one element each.
    EXPECT_EQ(result.snapshot->peakL().size(), 1u);
    EXPECT_EQ(result.snapshot->busPeakL().size(), 1u);
}

TEST_F(MixCoreTest, ZeroFramesCallEveryHookWithZeroAndReportZeroPeaks) {
    MixCore mix(64, queue);
    auto source = std::make_shared<ConstantSource>(0.5f, 0.5f);
    auto entry = entryOf("T", source, "B");
    entry.dispatchesMIDI = true;
    mix.entriesBox.set({entry}, busesOf({"B"}), 64);
    HookLog log;
    mix.hooks = log.hooks(1.0f);
    // A full block first leaves peaks above zero, so the zeros below show that an empty block
    // resets them.
    mix.renderQuantum(64, {0, 64});
    log.calls.clear();
    log.frames.clear();

    // The empty range 64-64 is still dispatched and the source is still called, which makes its
    // second render. Nothing is skipped for a block of zero frames.
    const auto result = mix.renderQuantum(0, {64, 64});
    EXPECT_EQ(log.calls, (std::vector<std::string>{"isPlaying", "dispatch T 64-64", "monitorMix", "masterChain",
                                                   "masterGain", "renderClick", "masterTap"}));
    EXPECT_EQ(log.frames, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(source->renders.load(), 2);
    EXPECT_EQ(result.snapshot->peakL()[0], 0.0f);
    EXPECT_EQ(result.snapshot->busPeakL()[0], 0.0f);
    EXPECT_EQ(result.masterPeakL, 0.0f);
}

TEST_F(MixCoreTest, ABlockLargerThanTheCapacityMixesNothingAndReportsZeroPeaks) {
    MixCore mix(64, queue);
    auto source = std::make_shared<ConstantSource>(0.5f, 0.5f);
    mix.entriesBox.set({entryOf("T", source, "B")}, busesOf({"B"}), 64);
    HookLog log;
    mix.hooks = log.hooks(1.0f);
    // This block sets nonzero peaks and brings the render count to 1; the refused blocks must
    // clear the former and leave the latter alone.
    ASSERT_GT(mix.renderQuantum(64, {}).snapshot->peakL()[0], 0.0f);
    log.calls.clear();

    // One frame too many, far too many, and a negative count are all refused before any hook or
    // source is called.
    for (const std::int64_t frames : {65, 4096, -1}) {
        const auto result = mix.renderQuantum(frames, {});
        EXPECT_TRUE(log.calls.empty()) << frames;
        EXPECT_EQ(source->renders.load(), 1);
        EXPECT_EQ(result.snapshot->peakL()[0], 0.0f);
        EXPECT_EQ(result.snapshot->busPeakR()[0], 0.0f);
        EXPECT_EQ(result.masterPeakL, 0.0f);
    }
    // Bus buffers are as long as the snapshot was built for, even when the mixer's are longer.
    MixCore wide(128, queue);
    wide.entriesBox.set({entryOf("T", source, "B")}, busesOf({"B"}), 64);
    // 100 frames fit the mixer's 128 but not the snapshot's 64, so the smaller limit decides and
    // the block is refused.
    EXPECT_EQ(wide.renderQuantum(100, {}).masterPeakL, 0.0f);
    EXPECT_EQ(source->renders.load(), 1);
}

TEST_F(MixCoreTest, RoutingSendsGainsAndPans) {
    // A bus without a pan of its own is scaled by the centre pan, so this factor appears in the
    // expected sums even at unity gain.
    const float panL = MixCore::BusPan::center.panL;
    struct Case {
        const char* name;
        std::vector<MixCore::Entry> entries;
        std::vector<std::string> buses;
        MixCore::GainState gains;
        float sumL;
        std::vector<float> peaksL;
        std::vector<float> busPeaksL;
    };
    // Makes a new source per call, since the check at the end expects each entry's source to have
    // rendered exactly once.
    const auto half = [] { return std::make_shared<ConstantSource>(0.5f, 0.5f); };
    MixCore::GainState unity;
    MixCore::GainState silentDefault;
    silentDefault.defaultGain = 0;
    // With these gains an entry at 0.5 becomes 0.25. Through the bus the left side is 2 × 0.25 ×
    // 0.25 = 0.125. In the post-fader case the master gets 0.25 directly and the bus gets 0.5 ×
    // 0.25 = 0.125, scaled by 0.5 to 0.0625, so the sum is 0.3125.
    MixCore::GainState keyed;
    keyed.defaultGain = 0;
    keyed.gains = {{"T", 0.5f}, {"B", 2.0f}};
    keyed.busPans = {{"B", {0.25f, 1.0f}}};
    // Expected values are compared exactly, so each product is grouped on purpose; regrouping may
    // change the last bit. For the entry that also sends to its own bus, the bus holds 0.5 + 0.5 ×
    // 0.5 = 0.75 before the centre pan.
    const std::vector<Case> cases{
        {"an unknown output bus goes to the master", {entryOf("T", half(), "X")}, {"B"}, unity, 0.5f, {0.5f}, {0}},
        {"a send to the entry's own bus adds it again",
         {entryOf("T", half(), "B", {{"B", 0.5f}})},
         {"B"},
         unity,
         panL * (0.5f + 0.5f * 0.5f),
         {0.5f},
         {panL * 0.75f}},
        {"a send to an unknown bus is dropped",
         {entryOf("T", half(), std::nullopt, {{"X", 1}})},
         {"B"},
         unity,
         0.5f,
         {0.5f},
         {0}},
        {"two buses of one name: only the later one is fed",
         {entryOf("T", half(), "B", {{"B", 1}})},
         {"B", "B"},
         unity,
         panL * 1.0f,
         {0.5f},
         {0, panL * 1.0f}},
        {"default gain 0 silences entries without a key",
         {entryOf("T", half()), entryOf("U", half(), "B")},
         {"B"},
         silentDefault,
         0,
         {0, 0},
         {0}},
        {"keyed track and bus gains with a bus pan",
         {entryOf("T", half(), "B")},
         {"B"},
         keyed,
         (2.0f * 0.25f) * 0.25f,
         {0.25f},
         {(2.0f * 0.25f) * 0.25f}},
        {"sends are post-fader",
         {entryOf("T", half(), std::nullopt, {{"B", 0.5f}})},
         {"B"},
         keyed,
         0.25f + (2.0f * 0.25f) * (0.5f * 0.25f),
         {0.25f},
         {(2.0f * 0.25f) * (0.5f * 0.25f)}},
    };
    for (const Case& c : cases) {
        MixCore mix(32, queue);
        mix.entriesBox.set(c.entries, busesOf(c.buses), 32);
        mix.setGains(c.gains);
        const auto result = mix.renderQuantum(32, {});
        // The sources are constant, so the last frame stands for the block and also shows that
        // mixing reached its end.
        EXPECT_EQ(mix.sumL()[31], c.sumL) << c.name;
        EXPECT_EQ(result.masterPeakL, std::fabs(c.sumL)) << c.name;
        EXPECT_EQ(result.snapshot->peakL(), c.peaksL) << c.name;
        EXPECT_EQ(result.snapshot->busPeakL(), c.busPeaksL) << c.name;
        for (const auto& entry : c.entries)  // every entry renders, audible or not
            EXPECT_EQ(std::static_pointer_cast<ConstantSource>(entry.backend)->renders.load(), 1) << c.name;
    }
}

TEST_F(MixCoreTest, UnityGainPassesBitExactAndTheSinkSeesThePostFaderBlock) {
    MixCore mix(256, queue);
    mix.entriesBox.set(
        {entryOf("A", std::make_shared<NoiseSource>(7, 0.9f)), entryOf("B", std::make_shared<NoiseSource>(8, 0.9f))},
        std::nullopt, 256);
    MixCore::GainState gains;
    // One gain of exactly 1 and one that is not: the first must leave the samples' bits alone, the
    // second must match a plain multiplication.
    gains.gains = {{"A", 1.0f}, {"B", 0.3f}};
    mix.setGains(gains);
    std::map<std::string, std::vector<float>> seen;
    const auto sink = [&](const std::string& id, const float* left, const float*, std::int64_t frames) {
        // Copies the samples, because the pointers lead into buffers the sink does not own.
        seen[id].assign(left, left + frames);
    };
    mix.renderQuantum(200, {}, sink);

    // Twins with the same seed and level yield the same noise as the sources in the mix, provided
    // they are asked for the same 200 frames from their start.
    NoiseSource twinA(7, 0.9f), twinB(8, 0.9f);
    std::vector<float> left(200), right(200), otherLeft(200), otherRight(200);
    twinA.renderQuantum(left.data(), right.data(), 200);
    twinB.renderQuantum(otherLeft.data(), otherRight.data(), 200);
    ASSERT_EQ(seen["A"].size(), 200u);
    // Compares bytes rather than values, so even a changed sign of zero would be noticed.
    EXPECT_EQ(std::memcmp(seen["A"].data(), left.data(), 200 * sizeof(float)), 0);
    for (std::size_t i = 0; i < 200; ++i) {
        ASSERT_EQ(seen["B"][i], otherLeft[i] * 0.3f);
        ASSERT_EQ(mix.sumL()[i], left[i] + otherLeft[i] * 0.3f);
    }
}

TEST_F(MixCoreTest, DispatchReachesOnlyMidiEntriesWhileTheTransportPlays) {
    MixCore mix(16, queue);
    auto midi = entryOf("M", std::make_shared<ConstantSource>(0, 0));
    // Both entries are silent and alike except for this flag, so it alone explains why the other
    // one is not dispatched.
    midi.dispatchesMIDI = true;
    mix.entriesBox.set({midi, entryOf("A", std::make_shared<ConstantSource>(0, 0))}, std::nullopt, 16);
    HookLog log;
    mix.hooks = log.hooks(1.0f);
    mix.renderQuantum(16, {100, 116});
    log.playing = false;
    mix.renderQuantum(16, {116, 132});
    std::vector<std::string> dispatches;
    // Keeps just the transport question and the dispatches; the master hooks log into the same
    // list.
    for (const auto& call : log.calls)
        if (call.rfind("dispatch", 0) == 0 || call == "isPlaying") dispatches.push_back(call);
    // The transport is asked once per block, ahead of any dispatch. In the second block it answers
    // no, so the question stands alone.
    EXPECT_EQ(dispatches, (std::vector<std::string>{"isPlaying", "dispatch M 100-116", "isPlaying"}));
}

TEST_F(MixCoreTest, TheClickFollowsTheMasterChainAndBothTakeTheMasterGain) {
    auto processor = scalingProcessor(2.0f);
    auto masterHolder = std::make_shared<EffectChainHolder>(queue);
    masterHolder->setEffectChain(processor->chain(), processor);
    for (const bool withClick : {true, false}) {
        MixCore mix(64, queue);
        mix.entriesBox.set({entryOf("T", std::make_shared<ConstantSource>(0.3f, -0.2f))}, std::nullopt, 64);
        mix.hooks.masterChain = [masterHolder] { return masterHolder->lease(); };
        mix.hooks.masterGain = [] { return 0.5f; };
        if (withClick) {
            mix.hooks.renderClick = [](float* l, float* r, std::int64_t n) {
                for (std::int64_t i = 0; i < n; ++i) l[i] = r[i] = 0.1f;
            };
        }
        MixCore::RenderResult result;
        onAudioThread([&] { result = mix.renderQuantum(64, {}); });
        // Left with click: 0.3 doubled by the chain and halved by the gain, plus 0.5 × 0.1, makes
        // 0.35. A click mixed in ahead of the chain would be doubled too and give 0.4. Right comes
        // to -0.15, whose peak is 0.15.
        const float expectedL = withClick ? 0.5f * (0.3f * 2.0f) + 0.5f * 0.1f : 0.3f * 2.0f * 0.5f;
        const float expectedR = withClick ? 0.5f * (-0.2f * 2.0f) + 0.5f * 0.1f : -0.2f * 2.0f * 0.5f;
        EXPECT_EQ(mix.sumL()[63], expectedL) << withClick;
        EXPECT_EQ(mix.sumR()[63], expectedR) << withClick;
        EXPECT_EQ(result.masterPeakL, std::fabs(expectedL));
        EXPECT_EQ(result.masterPeakR, std::fabs(expectedR));
    }
}

TEST_F(MixCoreTest, BusChainsRunOnTheirBusBeforeItsGainAndADuplicateStillRunsOnSilence) {
    // Different factors tell the two chains apart in the result.
    auto early = scalingProcessor(3.0f);
    auto late = scalingProcessor(2.0f);
    auto buses = busesOf({"B", "B"});
    buses[0].chain->setEffectChain(early->chain(), early);
    buses[1].chain->setEffectChain(late->chain(), late);
    MixCore mix(32, queue);
    mix.entriesBox.set({entryOf("T", std::make_shared<ConstantSource>(0.5f, 0.5f), "B")}, buses, 32);
    MixCore::RenderResult result;
    onAudioThread([&] { result = mix.renderQuantum(32, {}); });
    auto unit = [](const std::shared_ptr<ZFXProcessor>& p) {
        return std::static_pointer_cast<testing::FakeHostedUnit>(p->auUnitsByUI().at(0));
    };
    // Both units render once, although the first bus of that name receives no input.
    EXPECT_EQ(unit(early)->renders.load(), 1);
    EXPECT_EQ(unit(late)->renders.load(), 1);
    // The later bus gets 0.5, doubled by its chain to 1.0, then the centre pan. Through the
    // earlier chain it would have been 1.5.
    EXPECT_EQ(result.snapshot->busPeakL(), (std::vector<float>{0, MixCore::BusPan::center.panL * 1.0f}));
    EXPECT_EQ(mix.sumL()[0], MixCore::BusPan::center.panL * 1.0f);
}

TEST_F(MixCoreTest, NewEntriesWithoutBusesKeepTheBusChainsAndNaNGainsAreStoredAsZero) {
    MixCore mix(32, queue);
    auto buses = busesOf({"B"});
    mix.entriesBox.set({}, buses, 32);
    const auto before = mix.entriesBox.load();
    // Without a bus list the new snapshot takes over the bus of the one before, holder included,
    // so a running effect is not replaced when tracks change.
    mix.entriesBox.set({entryOf("T", std::make_shared<ConstantSource>(1, 1), "B")}, std::nullopt, 32);
    const auto after = mix.entriesBox.load();
    EXPECT_NE(before, after);
    ASSERT_EQ(after->buses().size(), 1u);
    EXPECT_EQ(after->buses()[0].chain, buses[0].chain);
    EXPECT_EQ(after->capacity(), 32);

    // A NaN left in place would spread through each product and sum it touches. Stored as 0 it
    // silences just what it scales; the valid half of the bus pan is kept.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    MixCore::GainState gains;
    gains.gains = {{"T", nan}};
    gains.defaultGain = nan;
    gains.busPans = {{"B", {nan, 0.5f}}};
    mix.setGains(gains);
    EXPECT_EQ(mix.gains()->gains.at("T"), 0.0f);
    EXPECT_EQ(mix.gains()->defaultGain, 0.0f);
    EXPECT_EQ(mix.gains()->busPans.at("B"), (MixCore::BusPan{0.0f, 0.5f}));
    mix.renderQuantum(32, {});
    EXPECT_EQ(mix.sumL()[0], 0.0f);
}

// Random mixes rendered serially and in parallel must agree sample for sample, peaks included.
struct RandomMix {
    struct EntrySpec {
        std::uint32_t seed;
        float level;
        std::optional<std::string> bus;
        std::vector<MixCore::Send> sends;
    };
    enum class Chain { none, builtin, hosted };
    std::vector<EntrySpec> entries;
    std::vector<std::string> buses;
    std::vector<Chain> busChains;
    Chain masterChain = Chain::none;
    MixCore::GainState gains;
    bool click = false;
    bool monitor = false;
    float masterGain = 1.0f;
    // Pool slots beyond those the plan needs; -1 leaves the pool one short, and the result must be
    // the same then too.
    std::int64_t spareSlots = 0;

    // All choices come from the generator passed in, so the order of the draws is part of the
    // plan: one more draw changes everything after it.
    static RandomMix make(std::mt19937& random) {
        const std::vector<std::string> names{"B0", "B1", "B2"};
        // Yields 0 to n - 1, so n must not be 0.
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
        const auto amount = [&] {
            const float choices[] = {1.0f, 0.0f, 0.5f, 0.25f, 1.5f};
            // Half of the amounts are round values such as exactly 1 and 0, which a continuous
            // draw would hardly hit.
            return chance(50) ? choices[pick(5)] : std::uniform_real_distribution<float>(0.0f, 2.0f)(random);
        };
        // Chances are 40 percent built-in, 30 percent of the rest or 18 hosted, and 42 none.
        const auto chain = [&] { return chance(40) ? Chain::builtin : chance(30) ? Chain::hosted : Chain::none; };
        RandomMix mix;
        // Zero to four buses drawn from three names, so four of them contain at least one
        // duplicate.
        const std::size_t busCount = pick(5);
        for (std::size_t b = 0; b < busCount; ++b) {
            mix.buses.push_back(names[pick(names.size())]);  // names repeat now and then
            mix.busChains.push_back(chain());
        }
        const std::size_t entryCount = pick(14);
        for (std::size_t e = 0; e < entryCount; ++e) {
            // The level lies between 0.1 and 0.991, so a source is not silenced by its level.
            EntrySpec drawn{static_cast<std::uint32_t>(random()), 0.1f + 0.9f * float(pick(100)) / 100.0f, {}, {}};
            const std::size_t route = pick(4);
            if (route == 1) drawn.bus = "X";  // unknown
            // The name may belong to no bus of this plan, in which case it is as unknown as "X".
            if (route >= 2) drawn.bus = names[pick(names.size())];
            for (std::size_t s = pick(4); s > 0; --s)
                drawn.sends.push_back({chance(20) ? "Y" : names[pick(names.size())], amount()});
            mix.entries.push_back(drawn);
            // About four in ten entries stay without a key and take the default gain.
            if (chance(60)) mix.gains.gains["E" + std::to_string(e)] = amount();
        }
        for (const std::string& name : names) {
            if (chance(50)) mix.gains.gains[name] = amount();
            if (chance(50)) {
                // Cosine and sine of one angle keep the squared pan gains summing to about 1. The
                // constant lies just below pi, which keeps the angle under a right angle and the
                // cosine from turning negative.
                const float angle = std::uniform_real_distribution<float>(0.0f, 1.0f)(random) * 3.1415925f * 0.5f;
                mix.gains.busPans[name] = {std::cos(angle), std::sin(angle)};
            }
        }
        mix.gains.defaultGain = chance(20) ? 0.0f : chance(50) ? 1.0f : 0.7f;
        mix.masterChain = chain();
        mix.click = chance(50);
        mix.monitor = chance(50);
        mix.masterGain = chance(50) ? 1.0f : 0.8f;
        mix.spareSlots = chance(15) ? -1 : static_cast<std::int64_t>(pick(3));
        return mix;
    }
};

struct BlockRecord {
    std::vector<float> sumL, sumR, peakL, peakR, busPeakL, busPeakR;
    float masterL = 0, masterR = 0;
    // Samples by track id, the left channel followed by the right in one vector.
    std::map<std::string, std::vector<float>> sinks;
    bool operator==(const BlockRecord&) const = default;
};

class MixCoreParallelTest : public MixCoreTest {
protected:
    std::shared_ptr<ZFXProcessor> processorFor(RandomMix::Chain chain) {
        // Every value but hosted ends up with the built-in chain, so callers test for none before
        // they call.
        if (chain == RandomMix::Chain::hosted) return scalingProcessor(0.75f);
        auto processor = std::make_shared<ZFXProcessor>(
            48000, 512,
            std::vector<EffectSlot>{testing::builtinSlot(EffectType::eq), testing::builtinSlot(EffectType::compressor),
                                    testing::builtinSlot(EffectType::gain)});
        // Slot 2 is the gain effect, the last of the three above.
        processor->pushParam(2, "gain_db", -4.5f);
        return processor;
    }

    // Builds the mix afresh (its own sources and chains, so both paths start from the same state)
    // and renders the blocks, serially without a pool. Pipelined blocks record what their finished
    // blocks hand over and the entries' peaks; their bus and master peaks are not kept.
    std::vector<BlockRecord> render(const RandomMix& plan, const std::vector<std::int64_t>& blocks, int workers,
                                    bool pipelined = false) {
        constexpr std::int64_t kCapacity = 512;
        MixCore mix(kCapacity, queue);
        std::vector<MixCore::Entry> entries;
        for (std::size_t e = 0; e < plan.entries.size(); ++e) {
            const auto& s = plan.entries[e];
            // The ids begin with T and the gain keys with E, so a mixer that looked gains up by
            // track id would miss the plan's keys.
            entries.push_back({"T" + std::to_string(e), "E" + std::to_string(e),
                               std::make_shared<NoiseSource>(s.seed, s.level), nullptr, false, s.bus, s.sends});
        }
        std::vector<MixCore::BusEntry> buses;
        for (std::size_t b = 0; b < plan.buses.size(); ++b) {
            buses.push_back({plan.buses[b], std::make_shared<EffectChainHolder>(queue)});
            if (plan.busChains[b] != RandomMix::Chain::none) {
                auto processor = processorFor(plan.busChains[b]);
                buses.back().chain->setEffectChain(processor->chain(), processor);
            }
        }
        mix.entriesBox.set(entries, buses, kCapacity);
        mix.setGains(plan.gains);
        auto master = std::make_shared<EffectChainHolder>(queue);
        if (plan.masterChain != RandomMix::Chain::none) {
            auto processor = processorFor(plan.masterChain);
            master->setEffectChain(processor->chain(), processor);
        }
        mix.hooks.masterChain = [master] { return master->lease(); };
        // Copies the value into the hook, which then does not depend on the plan.
        mix.hooks.masterGain = [gain = plan.masterGain] { return gain; };
        if (plan.click) {
            mix.hooks.renderClick = [](float* l, float* r, std::int64_t n) {
                // Clicks fall on frames 0, 100, 200 and so on of each block, counting afresh with
                // every block.
                for (std::int64_t i = 0; i < n; ++i) l[i] = r[i] = (i % 100 == 0) ? 0.4f : 0.0f;
            };
        }
        if (plan.monitor) {
            mix.hooks.monitorMix = [](float* l, float* r, std::int64_t n) {
                for (std::int64_t i = 0; i < n; ++i) {
                    l[i] += 0.316f * 0.01f;
                    // Left is raised and right lowered by a different amount, so swapped channels
                    // would show in the sums.
                    r[i] -= 0.316f * 0.02f;
                }
            };
        }
        std::unique_ptr<ParallelRenderPool> pool;
        if (workers > 0) {
            // Pipelined blocks get slots for their buses besides the entries. With 13 entries, 4
            // buses and -1 spare the pool has 16.
            const std::int64_t busSlots = pipelined ? static_cast<std::int64_t>(plan.buses.size()) : 0;
            pool = std::make_unique<ParallelRenderPool>(
                workers, static_cast<std::int64_t>(plan.entries.size()) + busSlots + plan.spareSlots, kCapacity);
        }
        std::vector<BlockRecord> records;
        if (pipelined) {
            MixCore::BlockPipeline pipeline(plan.buses.size(), kCapacity);
            std::size_t finished = 0;
            // A pipelined block may be handed over after later ones have begun, so the samples go
            // to the record indexed by the count of finished blocks and not to the newest.
            const auto sums = [&](const float* l, const float* r, std::int64_t n) {
                records[finished].sumL.assign(l, l + n);
                records[finished].sumR.assign(r, r + n);
                ++finished;
            };
            onAudioThread([&] {
                std::uint64_t position = 0;
                for (const std::int64_t frames : blocks) {
                    // The record must exist before rendering, since the callback may fill it
                    // during the call below. Growing the vector can move the records, so the
                    // reference is taken anew for each block.
                    records.emplace_back();
                    BlockRecord& record = records.back();
                    const auto sink = [&](const std::string& id, const float* l, const float* r, std::int64_t n) {
                        auto& samples = record.sinks[id];
                        samples.assign(l, l + n);
                        samples.insert(samples.end(), r, r + n);
                    };
                    const MixCore::SampleRange range{position, position + static_cast<std::uint64_t>(frames)};
                    mix.renderBlockPipelined(frames, range, sink, *pool, pipeline, sums);
                    position = range.end;
                    // Read straight after the call, because the next block overwrites the
                    // snapshot's peaks.
                    record.peakL = mix.entriesBox.load()->peakL();
                    record.peakR = mix.entriesBox.load()->peakR();
                }
                // Hands over the blocks still in flight. Without it the count checked below would
                // fall short and the last records would have no sums.
                mix.flushPipeline(pipeline, pool.get(), sums);
            });
            EXPECT_EQ(finished, blocks.size());
            return records;
        }
        records.reserve(blocks.size());
        onAudioThread([&] {
            std::uint64_t position = 0;
            for (const std::int64_t frames : blocks) {
                BlockRecord record;
                const auto sink = [&](const std::string& id, const float* l, const float* r, std::int64_t n) {
                    auto& samples = record.sinks[id];
                    samples.assign(l, l + n);
                    samples.insert(samples.end(), r, r + n);
                };
                const MixCore::SampleRange range{position, position + static_cast<std::uint64_t>(frames)};
                // No pool means the serial path, which serves as the reference; the rest of the
                // loop is shared, so both are recorded alike.
                const auto result = pool ? mix.renderBlockParallel(frames, range, sink, *pool)
                                         : mix.renderQuantum(frames, range, sink);
                position = range.end;
                // Copied before the next block reuses the mixer's buffers. A block of zero frames
                // gives empty vectors.
                record.sumL.assign(mix.sumL(), mix.sumL() + frames);
                record.sumR.assign(mix.sumR(), mix.sumR() + frames);
                record.peakL = result.snapshot->peakL();
                record.peakR = result.snapshot->peakR();
                record.busPeakL = result.snapshot->busPeakL();
                record.busPeakR = result.snapshot->busPeakR();
                record.masterL = result.masterPeakL;
                record.masterR = result.masterPeakR;
                records.push_back(std::move(record));
            }
        });
        return records;
    }
};

TEST_F(MixCoreParallelTest, SerialAndParallelMixesAreBitIdenticalOverRandomConfigurations) {
    testing::LogCapture log;  // processors log what they build
    // The fixed seed makes a failing configuration number repeatable. The real-valued
    // distributions are left to the standard library, so another library may draw other plans.
    std::mt19937 random(20261215);
    // Covers the full capacity, an empty block and odd lengths in one run, so effect state carries
    // over between blocks of changing size.
    const std::vector<std::int64_t> blocks{512, 37, 0, 256, 511, 8, 300};
    int audible = 0;
    for (int configuration = 0; configuration < 40; ++configuration) {
        const RandomMix plan = RandomMix::make(random);
        // Rendered once per plan and used as the reference for all worker counts.
        const auto serial = render(plan, blocks, 0);
        // Eight workers outnumber the entries of many plans, so some have nothing to do.
        for (const int workers : {2, 3, 8}) {
            const auto parallel = render(plan, blocks, workers);
            ASSERT_EQ(parallel.size(), serial.size());
            for (std::size_t b = 0; b < serial.size(); ++b) {
                // Compared as bit patterns: equal floats that differ in sign or NaN payload count too.
                const auto bits = [](const std::vector<float>& v) {
                    std::vector<std::uint32_t> out(v.size());
                    if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
                    return out;
                };
                ASSERT_EQ(bits(parallel[b].sumL), bits(serial[b].sumL)) << configuration << " " << workers << " " << b;
                ASSERT_EQ(bits(parallel[b].sumR), bits(serial[b].sumR)) << configuration << " " << workers << " " << b;
                // Adds the peaks and the sink samples, compared by value; the sums were compared
                // by bits before.
                ASSERT_EQ(parallel[b], serial[b]) << configuration << " " << workers << " " << b;
            }
        }
        for (const int workers : {2, 8}) {
            const auto pipelined = render(plan, blocks, workers, true);
            ASSERT_EQ(pipelined.size(), serial.size());
            for (std::size_t b = 0; b < serial.size(); ++b) {
                // Pipelined records keep no bus or master peaks, so these are set to the defaults
                // of an untouched record before the whole is compared.
                BlockRecord expected = serial[b];
                expected.busPeakL.clear();
                expected.busPeakR.clear();
                expected.masterL = expected.masterR = 0;
                ASSERT_EQ(pipelined[b], expected) << configuration << " pipelined " << workers << " " << b;
            }
        }
        float loudest = 0;
        // Takes the highest master peak over both channels and all blocks, so a plan counts as
        // audible if a single block is.
        for (const auto& record : serial) loudest = std::max({loudest, record.masterL, record.masterR});
        if (loudest > 0) ++audible;
    }
    // Silent mixes would prove little.
    EXPECT_GT(audible, 25);
}

}  // namespace
}  // namespace qarn
