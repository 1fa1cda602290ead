/*
 * Checks how the effect slots of a mixdown request become processors, and how effect automation
 * lanes are resolved and evaluated. The fixture passes requests to makeProcessors with one
 * recording host factory, then reads back which chains exist, which threads made hosted units and
 * which modules the call log shows as accepted or refused. The lane tests call
 * preprocessEffectAutomation with hand-built maps of slots and lanes; the last two tests cover the
 * step after it, from a lane's points to a value at a tick and from that value to a parameter. The
 * call log is shared by the whole process, so the fixture clears it before and after its tests.
 */
#include "audio/mix/MixdownEffects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "audio/mix/EffectTestSupport.h"
#include "audio/mix/MixdownRequest.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::builtinSlot;
using testing::CallLog;
using testing::FakeHosts;
using testing::hostedSlot;

// Records the threads that make hosted units. With `meetings` set, each call waits (up to the
// test patience) until that many calls are inside at once, which only concurrent builds reach.
class ThreadWatchingHosts : public FakeHosts {
public:
    // The lock is held from entry to return except while wait_for sleeps. That gap is what lets a
    // second builder enter and raise inside_; the base class's makeUnit and all the counters still
    // run one thread at a time.
    std::shared_ptr<ExternalHostUnit> makeUnit(const ExternalEffectRef& ref, double sampleRate,
                                               std::int64_t maxFrames) override {
        std::unique_lock guard(lock_);
        threads.insert(std::this_thread::get_id());
        ++inside_;
        ++arrivals_;
        // High-water mark, taken right after the increment. It reaches 2 only if a second caller
        // enters while the first is still waiting below.
        mostInside = std::max(mostInside, inside_);
        arrived_.notify_all();
        // With meetings at 1 the condition already holds, because this call has counted itself, so
        // there is no wait. With 2, the first caller sleeps until the second arrives and notifies.
        // If the builds ran one after another, the wait would run out and mostInside would stay at
        // 1, so the test fails instead of hanging.
        arrived_.wait_for(guard, std::chrono::duration<double>(testing::kPatience),
                          [&] { return arrivals_ >= meetings; });
        auto unit = FakeHosts::makeUnit(ref, sampleRate, maxFrames);
        --inside_;
        return unit;
    }

    // Set by a test before it starts a build; the building threads then read it under the lock.
    int meetings = 1;
    int mostInside = 0;
    // A set, so a thread that makes several units counts once. Two callers that are inside
    // together are both alive and therefore have different ids.
    std::set<std::thread::id> threads;

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    int inside_ = 0;
    int arrivals_ = 0;  // never goes down, so a waiter cannot miss the meeting
};

class MixdownEffectsTest : public ::testing::Test {
protected:
    // Without this clear, calls logged by an earlier test would be counted by modulesOf and by the
    // loops that scan the whole log.
    void SetUp() override { CallLog::shared().clear(); }
    // The prepared chains are locals of the test bodies, so they are already destroyed here and
    // nothing they log is left for the next test.
    void TearDown() override { CallLog::shared().clear(); }

    // The same hosts object serves each call, so its thread set and counters add up when one test
    // prepares more than once.
    MixdownRenderer::PreparedEffects make(const MixdownRequest& request) {
        return MixdownRenderer::makeProcessors(request, hosts, testing::watchedEngine());
    }

    // Modules the engine took into the chain, and those it refused.
    static std::pair<int, int> modulesOf(zfx_chain* chain) {
        // Counts by the sign of the logged slot: a module that got a position has a slot of 0 or
        // more, a refused one a negative slot. Calls on other chains are skipped, since the log
        // mixes the chains of the whole request. Slots 0, 1 and 2 on this chain give {3, 0}.
        int taken = 0;
        int refused = 0;
        for (const auto& call : CallLog::shared().calls("addModule")) {
            if (call.chain == chain) ++(call.slot >= 0 ? taken : refused);
        }
        return {taken, refused};
    }

    // Kept under its own type so that tests can set meetings and read threads. The framework makes
    // a new fixture for each test, so the counters start from zero.
    std::shared_ptr<ThreadWatchingHosts> hosts = std::make_shared<ThreadWatchingHosts>();
};

// Covers the five places a request keeps effects: the track map, audio tracks, vocal tracks, the
// master and the buses. Each is given a list that must not yield a processor, except the vocal
// tracks; the master gets its enabled slot only in the second half.
TEST_F(MixdownEffectsTest, ChainsWithAnEnabledSlotGetAProcessorOfTheirWholeList) {
    MixdownRequest request;
    request.sampleRate = 48000;
    // Two different reasons for having no processor: "allOff" has slots but none enabled, "none"
    // has no slots. "one" has a single enabled slot between two disabled ones, which is enough for
    // the whole list to be built.
    request.trackEffects = {
        {"allOff", {builtinSlot(EffectType::eq, false), builtinSlot(EffectType::compressor, false)}},
        {"one",
         {builtinSlot(EffectType::eq, false), builtinSlot(EffectType::gain), builtinSlot(EffectType::delay, false)}},
        {"none", {}},
    };
    // Audio and vocal tracks carry their own slot lists, and their processors are stored under the
    // track's id next to the entries of trackEffects.
    AudioTrackItem audio("A");
    audio.effects = {builtinSlot(EffectType::gain)};
    AudioTrackItem quiet("Q");
    quiet.effects = {builtinSlot(EffectType::gain, false)};
    request.audioTracks = {audio, quiet};
    Track vocal = Track::vocalSynth("V");
    vocal.effects = {builtinSlot(EffectType::reverb)};
    request.vocalSynthTracks = {vocal};
    request.masterEffects = {builtinSlot(EffectType::limiter, false)};
    MixBus wet;
    wet.effects = {builtinSlot(EffectType::reverb)};
    MixBus dry;
    dry.effects = {builtinSlot(EffectType::reverb, false)};
    request.buses = {wet, dry};

    const auto prepared = make(request);
    // Comparing the full key set proves both sides at once: the three expected owners are there,
    // and "allOff", "none" and the quiet audio track are not.
    std::set<std::string> keys;
    for (const auto& entry : prepared.trackProcessors) keys.insert(entry.first);
    EXPECT_EQ(keys, (std::set<std::string>{"one", audio.id.string(), vocal.id.string()}));
    EXPECT_FALSE(prepared.master);
    // One entry in total plus a hit for the wet bus means the dry bus got none.
    ASSERT_EQ(prepared.busProcessors.size(), 1u);
    EXPECT_EQ(prepared.busProcessors.count(wet.id.string()), 1u);
    // Disabled slots are built too, so module indices are slot positions.
    EXPECT_EQ(modulesOf(prepared.trackProcessors.at("one")->chain()), std::make_pair(3, 0));
    // The request sets no block size, so 512 frames is what the chains are created with by
    // default.
    for (const auto& call : CallLog::shared().calls("create")) EXPECT_EQ(call.frames, 512);

    // The limiter in front stays disabled. One enabled slot anywhere in the list is enough to give
    // the master a processor.
    request.masterEffects.push_back(builtinSlot(EffectType::gain));
    EXPECT_TRUE(make(request).master);
}

// With a single chain in the plug-in group there is nothing to build side by side, so the hosted
// unit must be made on the thread that called makeProcessors.
TEST_F(MixdownEffectsTest, OnePluginChainIsBuiltOnTheCallingThread) {
    MixdownRequest request;
    // Its only plug-in slot is disabled, and it still belongs to the plug-in group.
    request.trackEffects = {{"T", {hostedSlot("vst3:off", {}, false), builtinSlot(EffectType::gain)}}};
    const auto prepared = make(request);
    // Stops the test here if the entry is absent, because at() below would throw.
    ASSERT_EQ(prepared.trackProcessors.count("T"), 1u);
    EXPECT_TRUE(prepared.trackProcessors.at("T")->hasExternalSegments());
    // Equality with a set of one id shows two things: a unit was made even for the disabled slot,
    // and no other thread made one.
    EXPECT_EQ(hosts->threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST_F(MixdownEffectsTest, SeveralPluginChainsAreBuiltConcurrentlyOnThreadsThatMayControlThem) {
    // Makes the first builder wait for the second, so overlap is proved by the meeting and does
    // not depend on how fast either build is.
    hosts->meetings = 2;
    MixdownRequest request;
    // A and B each hold a hosted slot and form the plug-in group. C has only a built-in slot, so
    // it never calls makeUnit and cannot take part in the meeting.
    request.trackEffects = {{"A", {builtinSlot(EffectType::gain), hostedSlot("vst3:a")}},
                            {"B", {hostedSlot("vst3:b"), builtinSlot(EffectType::eq)}},
                            {"C", {builtinSlot(EffectType::gain)}}};
    const auto prepared = make(request);
    EXPECT_EQ(hosts->mostInside, 2);
    // Each of the two chains was built on a thread of its own.
    EXPECT_EQ(hosts->threads.size(), 2u);
    ASSERT_EQ(prepared.trackProcessors.size(), 3u);
    EXPECT_TRUE(prepared.trackProcessors.at("A")->hasExternalSegments());
    EXPECT_TRUE(prepared.trackProcessors.at("B")->hasExternalSegments());
    // Built on threads the engine treats as control threads: no module was refused.
    EXPECT_EQ(modulesOf(prepared.trackProcessors.at("A")->chain()), std::make_pair(1, 0));
    // C's only slot is its one module. A has two slots but also counts one module, since its
    // hosted slot is not added to the engine's chain.
    EXPECT_EQ(modulesOf(prepared.trackProcessors.at("C")->chain()), std::make_pair(1, 0));
    // Scans the log without a chain filter, so B's modules are covered as well. Each comparison
    // adds 0 or 1.
    int refused = 0;
    for (const auto& call : CallLog::shared().calls("addModule")) refused += call.slot < 0;
    EXPECT_EQ(refused, 0);
}

// One point at tick 0 makes the lane constant at 0.25. The tests that use it look at which lanes
// survive and which slot, key and definition they resolve to, so the value itself does not matter.
AutomationLane quarterLane(AutomationTarget target, bool muted = false) {
    AutomationLane lane;
    lane.target = std::move(target);
    lane.points = {{0, 0.25f, AutomationPoint::Interpolation::linear}};
    lane.isMuted = muted;
    return lane;
}

TEST_F(MixdownEffectsTest, LanesResolveOnceToSlotPositionsAndDefinitions) {
    // The slots are named variables because lanes refer to a slot by its id. Position in the list
    // gives the expected index: eq is 0 and the disabled gain is 1.
    const EffectSlot eq = builtinSlot(EffectType::eq);
    const EffectSlot gain = builtinSlot(EffectType::gain, false);
    const EffectSlot limiter = builtinSlot(EffectType::limiter);
    // An id that belongs to no slot, for lanes whose effect is not in the list.
    const UUID missing = UUID::random();
    const std::map<std::string, std::vector<EffectSlot>> trackEffects = {{"T", {eq, gain}}, {"E", {}}};
    const std::map<std::string, std::vector<AutomationLane>> automation = {
        {"T",
         {
             quarterLane(AutomationTarget::effectParam(gain.id, "gain_db"), true),  // muted
             quarterLane(AutomationTarget::volume()),
             quarterLane(AutomationTarget::pan()),
             quarterLane(AutomationTarget::effectParam(missing, "gain_db")),
             quarterLane(AutomationTarget::effectParam(eq.id, "gain_db")),  // not an equaliser key
             quarterLane(AutomationTarget::effectParam(gain.id, "gain_db")),
             quarterLane(AutomationTarget::effectMix(eq.id)),
             quarterLane(AutomationTarget::effectMix(missing)),
             quarterLane(AutomationTarget::effectParam(eq.id, "band1_freq")),
             quarterLane(AutomationTarget::effectParam(gain.id, "gain_db")),
         }},
        {"__master__", {quarterLane(AutomationTarget::effectParam(limiter.id, "ceiling"))}},
        {"E", {quarterLane(AutomationTarget::effectMix(eq.id))}},
        {"audio track without trackEffects", {quarterLane(AutomationTarget::effectMix(eq.id))}},
    };

    // Of the ten lanes on "T", four survive. Entries 5, 8 and 9 become parameter lanes and entry 6
    // a mix lane. Entry 0 is muted, 1 and 2 are not effect targets, 3 and 7 name an unknown slot,
    // and 4 names a key the equaliser does not have.
    const auto lanes = MixdownRenderer::preprocessEffectAutomation(automation, trackEffects, {limiter});
    // The keys are "T" and "__master__". An owner whose lanes all fall away gets no entry at all,
    // not an empty one.
    ASSERT_EQ(lanes.paramLanes.size(), 2u);
    const auto& track = lanes.paramLanes.at("T");
    ASSERT_EQ(track.size(), 3u);
    EXPECT_EQ(track[0].slotIdx, 1);  // the disabled slot still counts
    EXPECT_EQ(track[0].key, "gain_db");
    // The parameter's definition travels with the lane, so its range is at hand when values are
    // mapped later.
    EXPECT_EQ(track[0].def.minValue, -60);
    EXPECT_EQ(track[0].points, automation.at("T")[5].points);
    EXPECT_EQ(track[1].slotIdx, 0);
    EXPECT_EQ(track[1].key, "band1_freq");
    EXPECT_EQ(track[1].def.maxValue, 20000);
    EXPECT_EQ(track[2].slotIdx, 1);  // a second lane on one parameter is kept, in lane order
    const auto& master = lanes.paramLanes.at("__master__");
    ASSERT_EQ(master.size(), 1u);
    EXPECT_EQ(master[0].slotIdx, 0);
    EXPECT_EQ(master[0].key, "ceiling");
    // "E" has an empty slot list and the audio track has none, so their mix lanes for eq resolve
    // to nothing even though that slot exists on "T".
    ASSERT_EQ(lanes.mixLanes.size(), 1u);
    EXPECT_EQ(lanes.mixLanes.at("T"), (std::vector<MixdownRenderer::EffectMixLane>{{0, automation.at("T")[6].points}}));

    // Without master slots the master's lanes are ignored.
    EXPECT_EQ(MixdownRenderer::preprocessEffectAutomation(automation, trackEffects, {}).paramLanes.count("__master__"),
              0u);
}

// A bus's lanes resolve against its own slots; a track key that holds slots keeps them, and a bus
// without slots or an unknown owner yields nothing.
TEST_F(MixdownEffectsTest, BusLanesResolveAgainstTheBusSlots) {
    const EffectSlot eq = builtinSlot(EffectType::eq);
    const EffectSlot verb = builtinSlot(EffectType::reverb);
    const EffectSlot delay = builtinSlot(EffectType::delay);
    // "B" is also a key here, with an empty list, and that must not hide the slots it has as a
    // bus. "T" is in both maps with slots in each, which sets the track's list against the bus's.
    const std::map<std::string, std::vector<EffectSlot>> trackEffects = {{"T", {eq}}, {"B", {}}};
    const std::map<std::string, std::vector<EffectSlot>> busEffects = {
        {"B", {delay, verb}}, {"T", {verb}}, {"empty bus", {}}};
    const std::map<std::string, std::vector<AutomationLane>> automation = {
        {"B",
         {quarterLane(AutomationTarget::effectMix(verb.id)),
          quarterLane(AutomationTarget::effectParam(verb.id, "decay")),
          quarterLane(AutomationTarget::effectMix(eq.id))}},
        {"T", {quarterLane(AutomationTarget::effectMix(verb.id)), quarterLane(AutomationTarget::effectMix(eq.id))}},
        {"empty bus", {quarterLane(AutomationTarget::effectMix(verb.id))}},
        {"nobody", {quarterLane(AutomationTarget::effectMix(verb.id))}},
    };

    // In "B" the reverb is the second slot, so both of its lanes get index 1, while the lane for
    // eq finds no slot there. "T" resolves against {eq}, so only its second lane survives, at
    // index 0.
    const auto lanes = MixdownRenderer::preprocessEffectAutomation(automation, trackEffects, {}, busEffects);
    EXPECT_EQ(lanes.mixLanes.size(), 2u);
    EXPECT_EQ(lanes.mixLanes.at("B"), (std::vector<MixdownRenderer::EffectMixLane>{{1, automation.at("B")[0].points}}));
    ASSERT_EQ(lanes.paramLanes.count("B"), 1u);
    ASSERT_EQ(lanes.paramLanes.at("B").size(), 1u);
    EXPECT_EQ(lanes.paramLanes.at("B")[0].slotIdx, 1);
    EXPECT_EQ(lanes.paramLanes.at("B")[0].key, "decay");
    // The track's own slots: its reverb lane names no slot of its list.
    EXPECT_EQ(lanes.mixLanes.at("T"), (std::vector<MixdownRenderer::EffectMixLane>{{0, automation.at("T")[1].points}}));

    // Without the buses' slots their lanes are left out, as before.
    EXPECT_EQ(MixdownRenderer::preprocessEffectAutomation(automation, trackEffects, {}).mixLanes.count("B"), 0u);
}

TEST(MixdownEffectLaneTest, ValuesAtATick) {
    using I = AutomationPoint::Interpolation;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An empty value means that the lane has nothing to apply at that tick, which differs from a
    // value of 0.
    struct Case {
        const char* name;
        std::vector<AutomationPoint> points;
        std::uint32_t tick;
        std::optional<float> value;
    };
    // In the first case tick 480 is half of 960, so the result is 0 + 0.5 * (1 - 0) = 0.5. With a
    // step the first point's value holds until tick 960 itself, where the next point takes over.
    // Outside the points the nearest end value holds. Two points on one tick form a jump, and the
    // one later in the list wins.
    const std::vector<Case> cases = {
        {"linear half way", {{0, 0, I::linear}, {960, 1, I::linear}}, 480, 0.5f},
        {"step holds before the next point", {{0, 0, I::step}, {960, 1, I::linear}}, 480, 0.0f},
        {"step reaches the next point", {{0, 0, I::step}, {960, 1, I::linear}}, 960, 1.0f},
        {"before the first point", {{100, 0.3f, I::linear}, {200, 0.6f, I::linear}}, 0, 0.3f},
        {"after the last point", {{100, 0.3f, I::linear}, {200, 0.6f, I::linear}}, 5000, 0.6f},
        {"a single point everywhere", {{500, 0.7f, I::linear}}, 3, 0.7f},
        {"two points on one tick take the later",
         {{0, 0, I::linear}, {100, 0.2f, I::linear}, {100, 0.9f, I::linear}, {200, 0, I::linear}},
         100,
         0.9f},
        {"above 1 clamps", {{0, 1.3f, I::linear}}, 0, 1.0f},
        {"below 0 clamps", {{0, -0.2f, I::linear}}, 0, 0.0f},
        {"no points", {}, 0, std::nullopt},
        {"not a number", {{0, nan, I::linear}}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact comparison, not a tolerance: the expected results are either point values,
        // clamp limits or a half that floats hold exactly.
        EXPECT_EQ(MixdownRenderer::effectLaneValue(c.points, c.tick), c.value);
    }
}

// Half way is 20 + 0.5 * 19980 = 10010. A logarithmic mapping would give about 632, so the flag
// set here would show if it were used. Inputs outside 0 to 1 are held at the ends of the range:
// 1.3 gives 20000 and -0.2 gives 20.
TEST(MixdownEffectLaneTest, ValuesMapLinearlyOntoTheRange) {
    EffectParamDef frequency;
    frequency.minValue = 20;
    frequency.maxValue = 20000;
    frequency.isLogarithmic = true;  // still linear here
    EXPECT_FLOAT_EQ(MixdownRenderer::mappedParamValue(frequency, 0.5f), 10010);
    EXPECT_FLOAT_EQ(MixdownRenderer::mappedParamValue(frequency, 1.3f), 20000);
    EXPECT_FLOAT_EQ(MixdownRenderer::mappedParamValue(frequency, -0.2f), 20);
}

}  // namespace
}  // namespace qarn
