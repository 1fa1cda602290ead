/*
 * Toggles mute and solo by identifier and compares the document in the arranger with the muted and
 * solo sets in the engine. Tracks and master mute are expected to change in both places, buses in
 * the document alone, and a layered parent passes its new state on to its layers. The state
 * persists between toggles within a test, so the order of the calls decides what the next one
 * does.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "arranger/Arranger.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "ui/TrackMixShortcutActions.h"

namespace qarn {
namespace track_mix_shortcut_test {

using Kind = TrackMixShortcutActions::Kind;

// A bus, a plain MIDI track, a layered parent whose layers disagree (L1 muted, L2 not), and an
// audio track, against the engine on the stepped null device.
class TrackMixShortcutActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Track plain("gm-0"), parent("gm-0"), layer1("gm-48"), layer2("gm-49");
        parent.isAggregate = true;
        layer1.aggregateID = parent.id;
        layer2.aggregateID = parent.id;
        // The unequal start catches a toggle that flips each layer on its own: that would leave L1
        // on and L2 off after muting the parent.
        layer1.isEnabled = false;
        parent.layerIDs = {layer1.id, layer2.id};
        AudioTrackItem audio("Vox");
        MixBus bus("Verb");
        Arrangement doc;
        doc.tracks = {plain, parent, layer1, layer2};
        doc.audioTracks = {audio};
        doc.buses = {bus};
        // The document goes to the arranger alone. The engine's muted and solo sets start empty,
        // so what they hold later comes from a toggle, and L1's initial mute is not in them.
        arranger.setArrangement(doc);
        T = plain.id.string();
        P = parent.id.string();
        L1 = layer1.id.string();
        L2 = layer2.id.string();
        A = audio.id.string();
        B = bus.id.string();
    }
    // Lets queued device work finish before the engine is destroyed.
    void TearDown() override { device.loop.drain(); }

    // The result tells whether the identifier named something, not whether anything changed: solo
    // on the master returns true and leaves the document equal.
    bool toggle(Kind kind, std::optional<std::string> id) {
        return TrackMixShortcutActions::toggle(kind, id, arranger, engine);
    }
    // The identifier must name an entry in the track list, since the search result is dereferenced
    // directly; A and B live in other lists. Looking it up on each call reads the document as it
    // is after the latest toggle.
    const Track& track(const std::string& id) const {
        const auto& tracks = arranger.arrangement().tracks;
        return *std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id.string() == id; });
    }
    // The fixture has exactly one bus and one audio track, so the front element is the one meant.
    const MixBus& bus() const { return arranger.arrangement().buses.front(); }
    const AudioTrackItem& audio() const { return arranger.arrangement().audioTracks.front(); }

    testing::SteppedDevice device{48000};
    PlaybackEngine engine{device.services()};
    Arranger arranger;
    std::string T, P, L1, L2, A, B;
};

TEST_F(TrackMixShortcutActionsTest, IdentifiersThatNameNothingChangeNothing) {
    const Arrangement before = arranger.arrangement();
    // No identifier, an empty one and an unknown one are each refused for both kinds.
    for (const std::optional<std::string>& id :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("missing")}) {
        for (Kind kind : {Kind::solo, Kind::mute}) EXPECT_FALSE(toggle(kind, id)) << id.value_or("(none)");
    }
    EXPECT_EQ(arranger.arrangement(), before);
    EXPECT_TRUE(engine.mutedSnapshot().empty());
    EXPECT_TRUE(engine.soloSnapshot().empty());
}

TEST_F(TrackMixShortcutActionsTest, MasterMuteReachesDocumentAndEngineAndSoloDoesNothing) {
    const Arrangement before = arranger.arrangement();
    EXPECT_TRUE(toggle(Kind::solo, "__master__"));
    EXPECT_EQ(arranger.arrangement(), before);
    EXPECT_FALSE(engine.masterMuted());

    // Muted twice, so both directions are seen to reach the document and the engine.
    EXPECT_TRUE(toggle(Kind::mute, "__master__"));
    EXPECT_TRUE(arranger.arrangement().masterMuted);
    EXPECT_TRUE(engine.masterMuted());
    EXPECT_TRUE(toggle(Kind::mute, "__master__"));
    EXPECT_FALSE(arranger.arrangement().masterMuted);
    EXPECT_FALSE(engine.masterMuted());
    EXPECT_FALSE(arranger.canUndo()) << "mute and solo record no undo step";
}

TEST_F(TrackMixShortcutActionsTest, TracksToggleInTheDocumentAndAtOnceInTheEngine) {
    // The identifier is a pointer to a fixture string that SetUp has filled. Steps build on each
    // other: T goes off, on, solo and back, while A is soloed when already muted and must end with
    // both states, disabled and solo.
    struct Step {
        Kind kind;
        std::string* id;
        bool enabled, solo;  // in the document afterwards
    };
    const Step steps[] = {{Kind::mute, &T, false, false}, {Kind::mute, &T, true, false},
                          {Kind::solo, &T, true, true},   {Kind::solo, &T, true, false},
                          {Kind::mute, &A, false, false}, {Kind::solo, &A, false, true}};
    for (const Step& step : steps) {
        const std::string id = *step.id;
        ASSERT_TRUE(toggle(step.kind, id));
        // Audio tracks sit in a list of their own, so A must not go through track().
        const bool enabled = id == A ? audio().isEnabled : track(id).isEnabled;
        const bool solo = id == A ? audio().isSolo : track(id).isSolo;
        EXPECT_EQ(enabled, step.enabled);
        EXPECT_EQ(solo, step.solo);
        // The document stores "enabled" and the engine stores "muted", hence the negation.
        EXPECT_EQ(engine.isTrackMuted(id), !step.enabled) << "the engine's muted set follows at once";
        EXPECT_EQ(engine.isTrackSolo(id), step.solo);
    }
    EXPECT_FALSE(arranger.canUndo());
}

TEST_F(TrackMixShortcutActionsTest, ALayeredTrackTakesItsLayersAlong) {
    // The parent's own state picks the new value for the group: P on, L1 off, L2 on become off,
    // off, off.
    ASSERT_TRUE(toggle(Kind::mute, P));
    for (const std::string& id : {P, L1, L2}) {
        EXPECT_FALSE(track(id).isEnabled) << "layers that disagreed all follow the parent";
        EXPECT_TRUE(engine.isTrackMuted(id));
    }
    // The way back turns L1 on too; its mute from before the first toggle is not restored.
    ASSERT_TRUE(toggle(Kind::mute, P));
    for (const std::string& id : {P, L1, L2}) {
        EXPECT_TRUE(track(id).isEnabled);
        EXPECT_FALSE(engine.isTrackMuted(id));
    }
    ASSERT_TRUE(toggle(Kind::solo, P));
    for (const std::string& id : {P, L1, L2}) {
        EXPECT_TRUE(track(id).isSolo);
        EXPECT_TRUE(engine.isTrackSolo(id));
    }
    // Solo spreads down to the layers, not across to an unrelated track.
    EXPECT_FALSE(engine.isTrackSolo(T));

    // A layer on its own is a plain track.
    ASSERT_TRUE(toggle(Kind::solo, L2));
    // L2 had been soloed along with its parent, so its own toggle switches it off. The change does
    // not travel up: P stays solo.
    EXPECT_FALSE(track(L2).isSolo);
    EXPECT_TRUE(track(P).isSolo);
    EXPECT_FALSE(engine.isTrackSolo(L2));
}

TEST_F(TrackMixShortcutActionsTest, BusesChangeInTheDocumentOnly) {
    ASSERT_TRUE(toggle(Kind::mute, B));
    EXPECT_TRUE(bus().isMuted);
    // Soloed while still muted, so the document holds both flags at once; even so neither engine
    // set gains the bus.
    ASSERT_TRUE(toggle(Kind::solo, B));
    EXPECT_TRUE(bus().isSolo);
    ASSERT_TRUE(toggle(Kind::mute, B));
    EXPECT_FALSE(bus().isMuted);
    EXPECT_TRUE(engine.mutedSnapshot().empty());
    EXPECT_TRUE(engine.soloSnapshot().empty());
}

}  // namespace track_mix_shortcut_test
}  // namespace qarn
