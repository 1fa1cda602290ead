/*
 * Checks what the arranger sends to the audio engine when an arrangement is published. A recording
 * player stands in for the engine and keeps lists of the calls it gets. The arranger builds text
 * signatures of effect chains, mix values and routing, remembers the last ones, and sends a part
 * again when its signature differs. Attaching a player brings it fully up to date, and without one
 * nothing is sent or remembered. The tests clear the recorded calls after setup, so the counts
 * belong to the change being examined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"

namespace qarn {
namespace {

// Counts exact matches of a method name in the recorded calls.
size_t countOf(const std::vector<std::string>& calls, const std::string& name) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

// An arranger holding `doc`, attached to a fresh recording engine whose log is then cleared.
struct AttachedArranger {
    Arranger arranger;
    // Shared with the arranger, so a test can still read the recorded calls after handing the
    // player over.
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();

    // The arrangement is loaded before the player is attached, so attaching does the full push;
    // the log is emptied last, once the repeated push is over.
    explicit AttachedArranger(const Arrangement& doc) {
        arranger.setArrangement(doc);
        arranger.setMixPlayer(player);
        // The first publication after attaching repeats the mix push once.
        arranger.setArrangement(arranger.arrangement());
        clear();
    }
    // Empties recorded calls but leaves the player's state, such as its stored volumes. The
    // monitor routing list is not cleared here either, so a test that reads it must clear it
    // itself.
    void clear() {
        player->calls.clear();
        player->chainCalls.clear();
        player->instruments.clear();
        player->routedBuses.clear();
    }
    // Publishes a changed copy of the whole arrangement, the same way an undisturbed republication
    // goes, so the difference in content alone decides what is pushed.
    void edit(const std::function<void(Arrangement&)>& change) {
        Arrangement next = arranger.arrangement();
        change(next);
        arranger.setArrangement(next);
    }
};

// Only the first track has an effect, so chain pushes can be told apart from tracks with nothing
// to send.
Arrangement twoTrackDoc() {
    Arrangement doc;
    doc.tracks.resize(2);
    doc.tracks[0].effects = {EffectSlot(EffectType::reverb)};
    doc.audioTracks = {testing::makeAudioTrack()};
    doc.buses = {MixBus("Bus")};
    return doc;
}

// A signature that misses a field would leave the engine with an old value, and one that covers
// too much would cause needless pushes. Both directions are checked.
TEST(ArrangerEngineSync, SignaturesFollowTheirFieldsOnly) {
    EXPECT_EQ(Arranger::effectChainSignature({}), "");
    const std::vector<EffectSlot> chain{EffectSlot(EffectType::reverb), EffectSlot(EffectType::delay)};
    const std::string base = Arranger::effectChainSignature(chain);
    // rfind with position 0 matches at the very start only, so this tests for a prefix; the second
    // effect follows after a comma, in chain order.
    EXPECT_EQ(base.rfind("Reverb=", 0), 0u);
    EXPECT_NE(base.find(",Delay="), std::string::npos);

    auto changed = chain;
    changed[0].isEnabled = false;
    EXPECT_NE(Arranger::effectChainSignature(changed), base);
    changed = chain;
    changed[0].mix = 0.5f;
    EXPECT_NE(Arranger::effectChainSignature(changed), base);
    changed = chain;
    changed[1] = changed[1].withParam("feedback", 0.123f);
    EXPECT_NE(Arranger::effectChainSignature(changed), base);

    EXPECT_EQ(Arranger::sendSignature({BusSend("B1", -6), BusSend("B2", 0)}), "B1=-6,B2=0");

    Arrangement doc = twoTrackDoc();
    const std::string mix = Arranger::mixRuntimeSignature(doc);
    const std::string routing = Arranger::routingStructureSignature(doc);
    Arrangement other = doc;
    // Enabling, notes and the master level belong to neither signature, so changing the three
    // together must leave both texts equal.
    other.tracks[0].isEnabled = false;
    other.tracks[0].blocks.push_back(testing::blockAt(0));
    other.masterVolumeDb = -3;
    EXPECT_EQ(Arranger::mixRuntimeSignature(other), mix);
    EXPECT_EQ(Arranger::routingStructureSignature(other), routing);
    other.buses[0].isMuted = true;
    EXPECT_NE(Arranger::mixRuntimeSignature(other), mix);
    other.tracks[1].outputBusID = doc.buses[0].id.string();
    EXPECT_NE(Arranger::routingStructureSignature(other), routing);
}

// The arrangement has four MIDI tracks (two plain, a parent and its layer) and one audio track.
// Each of the four gets its instrument, while routing and sound injections are handled once for
// the whole arrangement.
TEST(ArrangerEngineSync, AttachingPushesEverythingOnce) {
    Arrangement doc = twoTrackDoc();
    Track parent;
    parent.isAggregate = true;
    parent.volumeDb = 5;
    Track layer;
    layer.aggregateID = parent.id;
    layer.volumeDb = 4;
    // Both links must be set before the tracks are added, since push_back stores copies.
    parent.layerIDs = {layer.id};
    doc.tracks.push_back(parent);
    doc.tracks.push_back(layer);

    Arranger arranger;
    arranger.setArrangement(doc);
    auto player = std::make_shared<testing::RecordingPlayer>();
    // Values left over for a track that is not in the arrangement; attaching must clear them out.
    player->storedVolumes()["gone"] = 1;
    player->storedPans()["gone"] = 1;
    arranger.setMixPlayer(player);

    EXPECT_EQ(player->calls.front(), "setAuditionTargetProvider");
    EXPECT_EQ(countOf(player->calls, "applyMixRouting"), 1u);
    EXPECT_EQ(countOf(player->calls, "setInstrument"), 4u);
    EXPECT_EQ(countOf(player->calls, "reconcileSoundInjections"), 1u);
    ASSERT_EQ(player->chainCalls.size(), 2u);  // the one chain, main and monitor
    EXPECT_EQ(player->chainCalls[0].trackID, doc.tracks[0].id.string());
    // The parent stores nothing; its layer holds the sum, clamped to the mixer's range.
    EXPECT_FALSE(player->storedVolumes().contains(parent.id.string()));
    // Parent and layer add up to 5 + 4 = 9 dB, which is held at the upper limit of 6.
    EXPECT_FLOAT_EQ(player->storedVolumes().at(layer.id.string()), 6.0f);
    EXPECT_FALSE(player->storedVolumes().contains("gone"));
    EXPECT_FALSE(player->storedPans().contains("gone"));
    EXPECT_EQ(player->storedVolumes().size(), 4u);  // three MIDI tracks and the audio track

    // The provider answers a layered parent with its layers and forgets a freed arranger.
    auto plan = player->auditionTargetProvider(parent.id.string());
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->tracks.size(), 1u);
    EXPECT_EQ(plan->tracks[0].id, layer.id);
    // An ordinary track gets no plan from the provider.
    EXPECT_FALSE(player->auditionTargetProvider(doc.tracks[1].id.string()).has_value());
}

// The player keeps the provider after the arranger is destroyed, so the callback must notice that
// and answer nothing instead of reaching into freed memory. The query for the layer succeeds
// first, which shows that the later empty answer comes from the arranger's end.
TEST(ArrangerEngineSync, TheProviderAnswersNothingOnceTheArrangerIsGone) {
    auto player = std::make_shared<testing::RecordingPlayer>();
    Track parent;
    parent.isAggregate = true;
    Track layer;
    layer.aggregateID = parent.id;
    parent.layerIDs = {layer.id};
    {
        Arranger arranger;
        Arrangement doc;
        doc.tracks = {parent, layer};
        arranger.setArrangement(doc);
        arranger.setMixPlayer(player);
        EXPECT_TRUE(player->auditionTargetProvider(layer.id.string()).has_value());
    }
    EXPECT_FALSE(player->auditionTargetProvider(layer.id.string()).has_value());
}

TEST(ArrangerEngineSync, EachChangePushesOnlyWhatItTouches) {
    struct Case {
        const char* name;
        std::function<void(Arrangement&)> change;
        // Counted in pairs: a changed chain goes once to the main channel and once to the monitor,
        // so one changed track gives 2.
        size_t chainCalls;
        size_t mixPushes;
        size_t routingPushes;
    };
    // The three numbers are chain calls, mix pushes and routing pushes. A new empty track needs
    // mix and routing but has no chain to send. A change to a bus chain counts as routing and not
    // as a chain call. Muting a track and adding notes cause none of the three.
    const std::vector<Case> cases = {
        {"volume", [](Arrangement& a) { a.tracks[1].volumeDb = -6; }, 0, 1, 0},
        {"slot added", [](Arrangement& a) { a.tracks[1].effects.push_back(EffectSlot(EffectType::eq)); }, 2, 0, 0},
        {"chain cleared", [](Arrangement& a) { a.tracks[0].effects.clear(); }, 2, 0, 0},
        {"effect value", [](Arrangement& a) { a.tracks[0].effects[0] = a.tracks[0].effects[0].withParam("mix", 0.2f); },
         2, 0, 0},
        {"bypass", [](Arrangement& a) { a.tracks[0].effects[0].isEnabled = false; }, 2, 0, 0},
        {"new empty track", [](Arrangement& a) { a.tracks.emplace_back(); }, 0, 1, 1},
        {"bus chain", [](Arrangement& a) { a.buses[0].effects.push_back(EffectSlot(EffectType::delay)); }, 0, 0, 1},
        {"route to bus", [](Arrangement& a) { a.tracks[1].outputBusID = a.buses[0].id.string(); }, 0, 0, 1},
        {"mute", [](Arrangement& a) { a.tracks[1].isEnabled = false; }, 0, 0, 0},
        {"notes", [](Arrangement& a) { a.tracks[1].blocks.push_back(testing::blockAt(0)); }, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh arranger for each case keeps the changes from adding up.
        AttachedArranger fixture(twoTrackDoc());
        fixture.edit(c.change);
        EXPECT_EQ(fixture.player->chainCalls.size(), c.chainCalls);
        EXPECT_EQ(countOf(fixture.player->calls, "applyBusMixValues"), c.mixPushes);
        EXPECT_EQ(countOf(fixture.player->calls, "applyMixRouting"), c.routingPushes);
        // The same value again pushes nothing.
        fixture.clear();
        // Publishes the equal arrangement, whose signatures match the remembered ones.
        fixture.arranger.setArrangement(fixture.arranger.arrangement());
        EXPECT_TRUE(fixture.player->chainCalls.empty());
        EXPECT_EQ(countOf(fixture.player->calls, "applyBusMixValues"), 0u);
        EXPECT_EQ(countOf(fixture.player->calls, "applyMixRouting"), 0u);
    }
}

// Clearing a chain has to reach the engine once, or the old effects would go on sounding there.
// After that the empty signature is remembered for the track, which differs from having no entry.
TEST(ArrangerEngineSync, AClearedChainIsPushedEmptyOnceAndRemovedTracksAreForgotten) {
    AttachedArranger fixture(twoTrackDoc());
    const std::string first = fixture.arranger.arrangement().tracks[0].id.string();
    fixture.edit([](Arrangement& a) { a.tracks[0].effects.clear(); });
    ASSERT_EQ(fixture.player->chainCalls.size(), 2u);
    EXPECT_TRUE(fixture.player->chainCalls[0].effects.empty());
    EXPECT_FALSE(fixture.player->chainCalls[0].monitor);
    EXPECT_TRUE(fixture.player->chainCalls[1].monitor);
    EXPECT_EQ(fixture.arranger.effectChainSignatures().at(first), "");

    fixture.clear();
    // Removing the track drops its signature and stored volume without another chain call; the
    // changed track list causes one routing push.
    fixture.edit([](Arrangement& a) { a.tracks.erase(a.tracks.begin()); });
    EXPECT_FALSE(fixture.arranger.effectChainSignatures().contains(first));
    EXPECT_TRUE(fixture.player->chainCalls.empty());
    EXPECT_FALSE(fixture.player->storedVolumes().contains(first));
    EXPECT_EQ(countOf(fixture.player->calls, "applyMixRouting"), 1u);
}

TEST(ArrangerEngineSync, UndoOfAParameterChangeReachesTheEngine) {
    AttachedArranger fixture(twoTrackDoc());
    Arranger& arranger = fixture.arranger;
    // Publishing through edit takes no undo step, so the snapshot is pushed by hand, before the
    // change it should restore.
    arranger.pushUndoSnapshot();
    fixture.edit([](Arrangement& a) { a.tracks[0].effects[0] = a.tracks[0].effects[0].withParam("mix", 0.2f); });
    // Leaves just the pushes caused by undo in the log.
    fixture.clear();
    arranger.undo();
    ASSERT_FALSE(fixture.player->chainCalls.empty());
    EXPECT_EQ(fixture.player->chainCalls.back().effects, arranger.arrangement().tracks[0].effects);
}

TEST(ArrangerEngineSync, MasterChainAndLevelArePushedWhenTheyChange) {
    AttachedArranger fixture(twoTrackDoc());
    fixture.edit([](Arrangement& a) {
        // Above the limit, so 40 arrives at the player as 6.
        a.masterVolumeDb = 40;
        a.masterMuted = true;
    });
    EXPECT_FLOAT_EQ(fixture.player->masterVolumeDb(), 6.0f);
    EXPECT_TRUE(fixture.player->masterMuted());
    // The master level has its own path and triggers neither the bus mix nor the routing push.
    EXPECT_EQ(countOf(fixture.player->calls, "applyBusMixValues"), 0u);
    EXPECT_EQ(countOf(fixture.player->calls, "applyMixRouting"), 0u);

    fixture.edit([](Arrangement& a) { a.masterEffects = {EffectSlot(EffectType::limiter)}; });
    EXPECT_EQ(fixture.player->pendingMasterEffects(), fixture.arranger.arrangement().masterEffects);
    fixture.clear();
    fixture.arranger.setArrangement(fixture.arranger.arrangement());
    EXPECT_EQ(countOf(fixture.player->calls, "setMasterVolumeDb"), 0u);
}

// A volume change is part of the mix but must not load instruments again; a changed sound sets the
// one on its own track.
TEST(ArrangerEngineSync, AMixChangeSetsOnlyTheInstrumentsThatChanged) {
    AttachedArranger fixture(twoTrackDoc());
    const std::string second = fixture.arranger.arrangement().tracks[1].id.string();
    fixture.edit([](Arrangement& a) { a.tracks[0].volumeDb = -3; });
    EXPECT_TRUE(fixture.player->instruments.empty());
    fixture.edit([](Arrangement& a) { a.tracks[1].soundID = "gm-40"; });
    ASSERT_EQ(fixture.player->instruments.size(), 1u);
    EXPECT_EQ(fixture.player->instruments[0], std::make_pair(std::string("gm-40"), second));
}

// The remembered signatures stay empty until a player is attached, so the first attachment sees
// everything as new. After setMixPlayer(nullptr) a changed volume must no longer reach the old
// player.
TEST(ArrangerEngineSync, NothingIsPushedWithoutAnEngine) {
    Arranger arranger;
    arranger.setArrangement(twoTrackDoc());
    EXPECT_TRUE(arranger.lastMixRuntimeSignature().empty());
    EXPECT_TRUE(arranger.lastRoutingStructureSignature().empty());
    EXPECT_TRUE(arranger.effectChainSignatures().empty());

    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    EXPECT_FALSE(arranger.lastRoutingStructureSignature().empty());
    arranger.setMixPlayer(nullptr);
    // Drops the calls recorded while the player was attached, so that anything found below came
    // after it was detached.
    player->calls.clear();
    Arrangement next = arranger.arrangement();
    next.tracks[0].volumeDb = -10;
    arranger.setArrangement(next);
    EXPECT_TRUE(player->calls.empty());
}

TEST(ArrangerEngineSync, MonitorChannelsGetTheirTracksRouting) {
    AttachedArranger fixture(twoTrackDoc());
    const std::string first = fixture.arranger.arrangement().tracks[0].id.string();
    // Set by hand to one channel with a track and one without.
    fixture.player->monitorChannels = {first, "unknown"};
    fixture.player->monitorRoutingUpdates.clear();
    // The arrangement is unchanged, yet the monitor channels are still routed, unlike the mix and
    // routing pushes, which wait for a new signature.
    fixture.arranger.setArrangement(fixture.arranger.arrangement());
    // A channel whose track is gone is routed too (with the pass-through router), in channel order.
    EXPECT_EQ(fixture.player->monitorRoutingUpdates, (std::vector<std::string>{first, "unknown"}));
}

}  // namespace
}  // namespace qarn
