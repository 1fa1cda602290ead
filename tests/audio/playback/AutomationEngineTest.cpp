// The automation engine's control step: what it sends, when, and what it restores.
#include "audio/playback/AutomationEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "model/document/AppConstants.h"
#include "platform/EventLoop.h"
#include "support/Patience.h"

namespace qarn {
namespace {

constexpr const char* master = AppConstants::masterTrackID;

// Remembers every value sent, in order, and answers the manual values it was given.
struct Recorder : AutomationDispatching {
    struct Sent {
        // An index of -1 and an empty key mean that the call carried neither, as for volume and
        // pan. A mix has an index but no key.
        Sent(std::string kind, std::string id, float value, std::int64_t index = -1, std::string key = {})
            : kind(std::move(kind)), id(std::move(id)), value(value), index(index), key(std::move(key)) {}
        std::string kind;
        std::string id;
        float value = 0;
        std::int64_t index = -1;
        std::string key;
        // Values are compared exactly, so a test whose expected number suffers from float rounding
        // has to check the fields one by one with a tolerance.
        bool operator==(const Sent&) const = default;
    };
    std::vector<Sent> sent;
    // These stand for the manual values the mixer reports. They are separate from the volumes and
    // pans stored in the arrangement's tracks, and several tests set the two apart to see which
    // one the engine uses.
    std::map<std::string, float> volumes, pans;

    // A track without an entry answers 0, and asking for it does not add it to the map.
    float currentVolume(const std::string& id) override { return volumes.count(id) ? volumes[id] : 0.0f; }
    float currentPan(const std::string& id) override { return pans.count(id) ? pans[id] : 0.0f; }
    void applyAutomationVolume(float v, const std::string& id) override { sent.push_back({"volume", id, v}); }
    void applyAutomationPan(float p, const std::string& id) override { sent.push_back({"pan", id, p}); }
    void applyAutomationEffectParam(const std::string& id, std::int64_t index, const std::string& key,
                                    float value) override {
        sent.push_back({"param", id, value, index, key});
    }
    void applyAutomationEffectMix(const std::string& id, std::int64_t index, float mix) override {
        sent.push_back({"mix", id, mix, index});
    }
    // Emptying the list as it is returned makes each call report just what was sent since the
    // previous one.
    std::vector<Sent> take() { return std::exchange(sent, {}); }
    // For steps that send to several tracks, whose order follows their random identifiers.
    std::vector<Sent> takeSorted() {
        // The key is kind and then track, so two entries that share both have no defined order
        // here. Use it for steps that send at most one value of a kind to a track.
        auto out = take();
        std::sort(out.begin(), out.end(),
                  [](const Sent& x, const Sent& y) { return std::tie(x.kind, x.id) < std::tie(y.kind, y.id); });
        return out;
    }
};

// Puts an expected list in the order takeSorted uses. The two comparisons have to stay the same,
// or equal lists would compare as different.
std::vector<Recorder::Sent> sorted(std::vector<Recorder::Sent> list) {
    std::sort(list.begin(), list.end(),
              [](const auto& x, const auto& y) { return std::tie(x.kind, x.id) < std::tie(y.kind, y.id); });
    return list;
}

AutomationLane flatLane(AutomationTarget target, float value, bool muted = false) {
    AutomationLane lane;
    lane.target = std::move(target);
    lane.points = {{0, value, AutomationPoint::Interpolation::linear}};
    lane.isMuted = muted;
    return lane;
}

// Two points: `from` at tick 0, `to` at bar 1 (tick 1920).
AutomationLane rampLane(AutomationTarget target, float from, float to) {
    AutomationLane lane;
    lane.target = std::move(target);
    lane.points = {{0, from, AutomationPoint::Interpolation::linear},
                   {1920, to, AutomationPoint::Interpolation::linear}};
    return lane;
}

// The engine reads the playhead and the arrangement through callbacks, so a test can change either
// between two steps without telling the engine. It also holds plain pointers to the recorder and
// the loop. Being the last member, it is destroyed first, while both still exist.
struct AutomationFixture : ::testing::Test {
    EventLoop loop;
    Arrangement arrangement;
    Recorder recorder;
    double bar = 0;
    std::unique_ptr<AutomationEngine> engine;

    AutomationFixture() {
        engine = std::make_unique<AutomationEngine>(
            [this] { return bar; }, [this]() -> const Arrangement& { return arrangement; }, &recorder, &loop);
    }
    std::string addTrack(float volumeDb = 0, float pan = 0) {
        Track track;
        track.volumeDb = volumeDb;
        track.panPos = pan;
        arrangement.tracks.push_back(track);
        // The track was copied into the arrangement together with its identifier, so this string
        // also names the stored copy.
        return track.id.string();
    }
    // Starts sampling. Most tests then call tick by hand and do not run the loop, which keeps the
    // number of steps under their control.
    void play(AutomationMode mode = AutomationMode::read) {
        engine->setMode(mode);
        engine->setPlaying(true);
    }
};

TEST_F(AutomationFixture, EveryFirstValueIsSentEvenWhenItEqualsTheOldAbsentMarker) {
    // -1 dB and a pan of -1 used to compare equal to "nothing sent yet" and were never sent.
    const std::string a = addTrack(-20), b = addTrack(0, 40);
    arrangement.automation[a] = {flatLane(AutomationTarget::volume(), -1)};
    arrangement.automation[b] = {flatLane(AutomationTarget::pan(), 0.495f)};
    arrangement.automation[master] = {flatLane(AutomationTarget::volume(), -1)};
    play();
    engine->tick();
    // The order is fixed although track identifiers are random: the track volume comes before the
    // track pan, and the master's value comes last. Track b has no volume lane and so receives no
    // volume.
    const auto sent = recorder.take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Recorder::Sent{"volume", a, -1}));
    EXPECT_EQ(sent[1].kind, "pan");
    EXPECT_EQ(sent[1].id, b);
    // The pan is 0.495 * 200 - 100 = -1, but 0.495 has no exact float, hence the tolerance.
    EXPECT_NEAR(sent[1].value, -1, 1e-5);
    EXPECT_EQ(sent[2], (Recorder::Sent{"volume", master, -1}));
    // Unchanged values are not sent again; a moved one is.
    engine->tick();
    EXPECT_TRUE(recorder.take().empty());
    arrangement.automation[a] = {flatLane(AutomationTarget::volume(), -1.5f)};
    engine->tick();
    EXPECT_EQ(recorder.take(), (std::vector<Recorder::Sent>{{"volume", a, -1.5f}}));
}

TEST_F(AutomationFixture, ValuesAreClampedAndFollowThePlayhead) {
    const std::string a = addTrack();
    // At bar 0 the ramp reads -200 dB, which is held at -120, and pan 0 becomes -100. The master's
    // pan of 2 would be 300 and is held at 100.
    arrangement.automation[a] = {rampLane(AutomationTarget::volume(), -200, 20),
                                 rampLane(AutomationTarget::pan(), 0, 1)};
    arrangement.automation[master] = {rampLane(AutomationTarget::pan(), 2, 2)};
    play();
    bar = 0;
    engine->tick();
    EXPECT_EQ(recorder.take(),
              (std::vector<Recorder::Sent>{{"volume", a, -120}, {"pan", a, -100}, {"pan", master, 100}}));
    EXPECT_EQ(engine->automatedVolumes(), (std::map<std::string, float>{{a, -120}}));
    bar = 1;  // the end points: +20 dB held at +6, pan 1 is +100
    engine->tick();
    // Bar 1 is tick 1920, the second point of each ramp. The master is missing because its clamped
    // pan is still 100 and was already sent, yet the published pans below keep listing it.
    EXPECT_EQ(recorder.take(), (std::vector<Recorder::Sent>{{"volume", a, 6}, {"pan", a, 100}}));
    EXPECT_EQ(engine->automatedPans(), (std::map<std::string, float>{{a, 100}, {master, 100}}));
}

TEST_F(AutomationFixture, EffectLanesGoThroughTheParameterRangeAndSkipMissingSlots) {
    Track track;
    track.effects.emplace_back(EffectType::eq);
    track.effects.emplace_back(EffectType::reverb);
    const UUID eq = track.effects[0].id, reverb = track.effects[1].id;
    arrangement.tracks.push_back(track);
    const std::string id = track.id.string();
    // Two of these lanes can be delivered. The third names a slot the track does not have and the
    // fourth a key the equaliser does not know; both are dropped, as is the lane of the track that
    // does not exist.
    arrangement.automation[id] = {flatLane(AutomationTarget::effectParam(eq, "band1_freq"), 0.5f),
                                  flatLane(AutomationTarget::effectMix(reverb), 1.7f),
                                  flatLane(AutomationTarget::effectParam(UUID::random(), "band1_freq"), 0.5f),
                                  flatLane(AutomationTarget::effectParam(eq, "no_such_key"), 0.5f)};
    arrangement.automation["gone"] = {flatLane(AutomationTarget::effectMix(eq), 0.5f)};
    play();
    engine->tick();
    // The lane's 0.5 is converted into the parameter's own unit before it is sent, and the mix of
    // 1.7 is cut to 1. The indexes 0 and 1 are the positions of the slots in the track's effect
    // list.
    EXPECT_EQ(recorder.take(), (std::vector<Recorder::Sent>{{"param", id, 10010, 0, "band1_freq"}, {"mix", id, 1, 1}}));
    const auto& published = engine->automatedEffectParams();
    ASSERT_EQ(published.size(), 1u);
    // Published effect values are keyed by slot identifier, a bar and the parameter key, with the
    // word mix standing in for the key of a mix lane.
    EXPECT_EQ(published.at(id),
              (std::map<std::string, float>{{eq.string() + "|band1_freq", 10010}, {reverb.string() + "|mix", 1}}));
    // An effect value already sent is not sent again, even after a stop and a new start.
    engine->setPlaying(false);
    engine->setPlaying(true);
    engine->tick();
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(AutomationFixture, ReadModeRestoresManualValuesAndReadWriteKeepsAutomatedOnes) {
    for (const AutomationMode mode : {AutomationMode::read, AutomationMode::readWrite}) {
        SCOPED_TRACE(toString(mode));
        arrangement = {};
        // Each mode gets a new engine, because one that has run remembers what it sent and would
        // hold back equal values.
        engine = std::make_unique<AutomationEngine>(
            [this] { return bar; }, [this]() -> const Arrangement& { return arrangement; }, &recorder, &loop);
        const std::string a = addTrack(), quiet = addTrack();
        arrangement.automation[a] = {flatLane(AutomationTarget::volume(), -12)};
        arrangement.automation[quiet] = {flatLane(AutomationTarget::volume(), -30, true)};
        // The recorder answers -6 and -3 while both tracks store 0 dB. That tells the sources
        // apart: during playback the muted track receives the stored 0, and on stopping it gets
        // back the reported -3.
        recorder.volumes = {{a, -6}, {quiet, -3}};
        recorder.pans = {{a, 10}};
        play(mode);
        engine->tick();
        // The muted lane gives no lane value, but its track still receives its manual volume.
        EXPECT_EQ(recorder.takeSorted(), sorted({{"volume", a, -12}, {"volume", quiet, 0}}));
        EXPECT_EQ(engine->manualVolumes(), (std::map<std::string, float>{{a, -6}, {quiet, -3}}));
        engine->setPlaying(false);
        EXPECT_FALSE(engine->isSampling());
        if (mode == AutomationMode::read) {
            // Stopping restores volume and pan for both tracks, including pans that no lane ever
            // moved. The quiet track's pan is 0 because the recorder has no entry for it.
            EXPECT_EQ(recorder.takeSorted(),
                      sorted({{"volume", a, -6}, {"volume", quiet, -3}, {"pan", a, 10}, {"pan", quiet, 0}}));
            EXPECT_EQ(engine->automatedVolumes(), (std::map<std::string, float>{{a, -6}, {quiet, -3}}));
        } else {
            EXPECT_TRUE(recorder.take().empty());
            // Nothing is sent, so the last automated -12 stays in force. The muted track has no
            // lane value and is published with its manual -3.
            EXPECT_EQ(engine->automatedVolumes(), (std::map<std::string, float>{{a, -12}, {quiet, -3}}));
        }
    }
}

TEST_F(AutomationFixture, ModeChangesWhilePlayingStartAndStopTheTimer) {
    const std::string a = addTrack();
    arrangement.automation[a] = {flatLane(AutomationTarget::volume(), -9)};
    recorder.volumes = {{a, -4}};
    // The engine has been given no mode yet, and playing alone does not start the sampling.
    engine->setPlaying(true);
    EXPECT_FALSE(engine->isSampling());
    engine->setMode(AutomationMode::read);
    EXPECT_TRUE(engine->isSampling());
    // The timer itself drives the step on the loop.
    ASSERT_TRUE(loop.runUntil([&] { return !recorder.sent.empty(); }, qarn::testing::kPatience));
    EXPECT_EQ(recorder.take(), (std::vector<Recorder::Sent>{{"volume", a, -9}}));
    engine->setMode(AutomationMode::readWrite);
    EXPECT_TRUE(engine->isSampling());
    engine->setMode(AutomationMode::off);
    EXPECT_FALSE(engine->isSampling());
    // Switching the mode off restores the manual values even though the mode before it was
    // readWrite, where merely stopping would have kept the automated ones. The list also shows
    // that the change from read to readWrite sent nothing.
    EXPECT_EQ(recorder.take(), (std::vector<Recorder::Sent>{{"volume", a, -4}, {"pan", a, 0}}));
}

TEST_F(AutomationFixture, AHeldTrackKeepsItsLastAutomatedValueAndGetsItsManualOne) {
    Track track;
    track.volumeDb = -5;
    track.effects.emplace_back(EffectType::eq);
    arrangement.tracks.push_back(track);
    const std::string a = track.id.string();
    const auto gain = AutomationTarget::effectParam(track.effects[0].id, "band1_gain");
    arrangement.automation[a] = {flatLane(AutomationTarget::volume(), -10), flatLane(gain, 1)};
    play();
    engine->tick();
    EXPECT_EQ(recorder.take(), (std::vector<Recorder::Sent>{{"volume", a, -10}, {"param", a, 18, 0, "band1_gain"}}));
    engine->beginWriteGesture(a);
    // Both lanes move while the track is held, so a step that still read them would show up as -20
    // dB or a gain of -18.
    arrangement.automation[a] = {flatLane(AutomationTarget::volume(), -20), flatLane(gain, 0)};
    engine->tick();
    // None of its lanes is read: it receives its manual (document) volume, and shows the last
    // automated one.
    EXPECT_EQ(recorder.take(), (std::vector<Recorder::Sent>{{"volume", a, -5}}));
    EXPECT_EQ(engine->automatedVolumes(), (std::map<std::string, float>{{a, -10}}));
    engine->endWriteGesture(a);
    engine->tick();
    // After the release the lanes count again. Both values differ from the last ones sent, -5 and
    // 18, so both go out.
    EXPECT_EQ(recorder.take(), (std::vector<Recorder::Sent>{{"volume", a, -20}, {"param", a, -18, 0, "band1_gain"}}));
}

TEST_F(AutomationFixture, LayersFollowTheirParentsLanes) {
    Track parent;
    parent.isAggregate = true;
    Track layer;
    layer.volumeDb = -3;
    layer.panPos = 70;
    // The link is written on both sides, and this has to happen before the tracks are copied into
    // the arrangement below.
    layer.aggregateID = parent.id;
    parent.layerIDs = {layer.id};
    arrangement.tracks = {parent, layer};
    arrangement.automation[parent.id.string()] = {flatLane(AutomationTarget::volume(), -6),
                                                  flatLane(AutomationTarget::pan(), 0.75f)};
    play();
    engine->tick();
    // The layer's stored values are the base: -3 plus -6 is -9 dB, and 70 plus the lane's 50 is
    // cut to 100. The parent itself is sent nothing.
    EXPECT_EQ(recorder.take(),
              (std::vector<Recorder::Sent>{{"volume", layer.id.string(), -9}, {"pan", layer.id.string(), 100}}));
    // The parent's own lane values are what views show for it.
    EXPECT_EQ(engine->automatedVolumes(), (std::map<std::string, float>{{parent.id.string(), -6}}));
}

TEST_F(AutomationFixture, DamagedPointsAndEmptyAutomationSendNothing) {
    const std::string a = addTrack();
    // Damaged values are dropped before any clamping, so infinity does not turn into a pan of 100.
    // A NaN that got through would also differ from itself at every comparison with the last value
    // sent.
    arrangement.automation[master] = {flatLane(AutomationTarget::volume(), std::numeric_limits<float>::quiet_NaN()),
                                      flatLane(AutomationTarget::pan(), std::numeric_limits<float>::infinity())};
    Track withEq;
    withEq.effects.emplace_back(EffectType::eq);
    arrangement.tracks.push_back(withEq);
    arrangement.automation[withEq.id.string()] = {flatLane(
        AutomationTarget::effectParam(withEq.effects[0].id, "band1_freq"), std::numeric_limits<float>::quiet_NaN())};
    play();
    engine->tick();
    EXPECT_TRUE(recorder.take().empty());
    // With no lanes at all the published values stay as they are.
    arrangement.automation = {{a, {flatLane(AutomationTarget::volume(), -2)}}};
    engine->tick();
    recorder.take();
    arrangement.automation.clear();
    engine->tick();
    EXPECT_TRUE(recorder.take().empty());
    EXPECT_EQ(engine->automatedVolumes(), (std::map<std::string, float>{{a, -2}}));
}

}  // namespace
}  // namespace qarn
