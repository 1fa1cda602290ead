/*
 * Tests how mute and solo flags spread from an aggregate to newly added layers, and how the
 * combined state reaches the playback engine. reconcileMuteSoloAfterStructureChange is the call
 * under test: it may switch on a mute or a solo in the layers named as new, and it hands the
 * player the full soloMuteStateMap. The document is set directly, and a PublicationProbe or a
 * RecordingPlayer observes what follows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"

namespace qarn {
namespace {

using testing::PublicationProbe;

struct Flags {
    bool enabled;
    bool solo;
    bool operator==(const Flags&) const = default;
};

// Lets GoogleTest print readable flags when a comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
    return os << "{enabled " << f.enabled << ", solo " << f.solo << "}";
}

TEST(ArrangerMuteSolo, NewLayersInheritAMutedOrSoloedParent) {
    struct Case {
        const char* name;
        Flags parent;
        Flags layerBefore;
        Flags layerAfter;
        size_t publications;
    };
    // Propagation goes one way: a muted or soloed parent passes that state on, but an enabled or
    // unsoloed parent never clears a layer's own flag. Each flag that really changes is published
    // once, hence 2 when both change and 0 when the layer already matches.
    const Case cases[] = {
        {"muted parent", {false, false}, {true, false}, {false, false}, 1},
        {"soloed parent", {true, true}, {true, false}, {true, true}, 1},
        {"muted and soloed parent", {false, true}, {true, false}, {false, true}, 2},
        {"plain parent keeps the layer's own flags", {true, false}, {false, true}, {false, true}, 0},
        {"already muted layer", {false, false}, {false, false}, {false, false}, 0},
        {"never unmutes or unsolos", {true, true}, {false, true}, {false, true}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ArrangerClock clock;
        Arranger arranger;
        Arrangement doc;
        Track parent;
        parent.isAggregate = true;
        parent.isEnabled = c.parent.enabled;
        parent.isSolo = c.parent.solo;
        Track layer;
        layer.aggregateID = parent.id;
        layer.isEnabled = c.layerBefore.enabled;
        layer.isSolo = c.layerBefore.solo;
        Track other;  // not among the new layers: never touched
        other.aggregateID = parent.id;
        parent.layerIDs = {layer.id, other.id};
        doc.tracks = {parent, layer, other};
        arranger.setArrangement(doc);
        // Moves time on, so that a touched modification date would differ from the document's.
        clock.advance(3);
        PublicationProbe probe(arranger);

        // The random identifier matches no track and must simply be skipped.
        arranger.reconcileMuteSoloAfterStructureChange(parent.id, {layer.id, UUID::random()});
        const auto& after = arranger.arrangement().tracks;
        EXPECT_EQ((Flags{after[1].isEnabled, after[1].isSolo}), c.layerAfter);
        EXPECT_EQ(after[2], other);
        EXPECT_EQ(probe.count(), c.publications);
        // The adjustment is a side effect of another edit, so it adds no undo step or log entry of
        // its own.
        EXPECT_FALSE(arranger.canUndo());
        EXPECT_TRUE(arranger.mutationLog().empty());
        EXPECT_EQ(arranger.arrangement().modifiedAt, doc.modifiedAt);
    }
}

TEST(ArrangerMuteSolo, WithoutNewLayersOrParentNothingIsPropagated) {
    Arranger arranger;
    Arrangement doc;
    Track parent;
    parent.isAggregate = true;
    // With a muted parent, any wrongly propagated flag would show up as a disabled layer.
    parent.isEnabled = false;
    Track layer;
    layer.aggregateID = parent.id;
    doc.tracks = {parent, layer};
    arranger.setArrangement(doc);
    PublicationProbe probe(arranger);
    // Three reasons to do nothing in turn: no new layers, no parent given, and a parent that is
    // not in the document.
    arranger.reconcileMuteSoloAfterStructureChange(parent.id, {});
    arranger.reconcileMuteSoloAfterStructureChange(std::nullopt, {layer.id});
    arranger.reconcileMuteSoloAfterStructureChange(UUID::random(), {layer.id});
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_TRUE(arranger.arrangement().tracks[1].isEnabled);
}

TEST(ArrangerMuteSolo, TheEngineGetsTheWholeMapEveryTime) {
    Arranger arranger;
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    Arrangement doc;
    Track first;
    first.isSolo = true;
    Track second;
    second.isEnabled = false;
    AudioTrackItem audio = testing::makeAudioTrack();
    audio.isSolo = true;
    audio.isEnabled = false;
    doc.tracks = {first, second};
    doc.audioTracks = {audio};
    arranger.setArrangement(doc);
    // The publication reconciles the engine's mix; only what follows matters here.
    player->calls.clear();

    // The pairs hold solo first and enabled second, the reverse of Flags above: the soloed but
    // disabled audio track is {true, false}.
    const SoloMuteStateMap expected{
        {first.id.string(), {true, true}}, {second.id.string(), {false, false}}, {audio.id.string(), {true, false}}};
    EXPECT_EQ(arranger.soloMuteStateMap(), expected);

    // The parent is unknown, so no flag changes, yet the engine still receives the complete map,
    // audio track included, in a single call.
    arranger.reconcileMuteSoloAfterStructureChange(UUID::random(), {second.id});
    ASSERT_EQ(player->soloMuteStates.size(), 1u);
    EXPECT_EQ(player->soloMuteStates[0], expected);
    EXPECT_EQ(player->calls, std::vector<std::string>{"applySoloMuteStates"});
}

TEST(ArrangerMuteSolo, ARepeatedIdentifierDoesNotBreakTheMap) {
    Arranger arranger;
    Arrangement doc;
    Track track;
    AudioTrackItem audio = testing::makeAudioTrack();
    // Track and audio track now share one key. The audio entry wins: the enabled track alone would
    // give {false, true}, but the map holds {false, false}.
    audio.id = track.id;
    audio.isEnabled = false;
    doc.tracks = {track};
    doc.audioTracks = {audio};
    arranger.setArrangement(doc);
    EXPECT_EQ(arranger.soloMuteStateMap(), (SoloMuteStateMap{{track.id.string(), {false, false}}}));
}

}  // namespace
}  // namespace qarn
