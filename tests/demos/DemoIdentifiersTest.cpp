/*
 * Checks how DemoProjectTool::determinize replaces the random identifiers of an Arrangement with
 * numbered ones, so that equal structure gives equal output. The tests build small songs, call
 * determinize on them in place and compare the result with n(k), the identifier of the k-th place
 * in its walk. A number depends on that place, so adding a record to a song shifts the numbers
 * expected after it. References are checked apart from records, because they must follow the
 * identifiers they name.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "demos/DemoProjectTool.h"

namespace qarn {
namespace {

// The expected identifier for a place in the walk; numbers start at 1 and appear in hexadecimal in
// the last group, so n(10) ends in 00000000000A.
UUID n(uint64_t number) { return DemoProjectTool::numberedID(number); }

// UUID::string() writes upper-case digits, so text passed through here differs in case from the
// identifier it names, which shows that references are matched without regard to case. The cast
// matters because std::tolower is undefined for a negative char.
std::string lowerCased(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One track (a block of two notes and a controller event, one effect), one bus with one effect,
// one tempo, one section whose plan has two children, two automation lanes of the track.
Arrangement numberingExample() {
    Arrangement song("Example");
    // Both lists are emptied so that nothing the constructor may have put there adds to the
    // expected numbers.
    song.keys = {};
    song.timeSignatures = {};
    Track track("gm-0", {Block(0, 1920, {MIDINote(), MIDINote()}, {MIDICCEvent()})});
    track.effects = {EffectSlot(EffectType::reverb)};
    song.tracks = {track};
    MixBus bus("Bus");
    bus.effects = {EffectSlot(EffectType::delay)};
    bus.ownerTrackID = track.id.string();
    song.buses = {bus};
    song.tempos = {TempoSlot(0, 100)};
    SectionMarker section;
    section.plan = SectionPlanNode(UUID::random(), "root",
                                   {SectionPlanNode(UUID::random(), "A"), SectionPlanNode(UUID::random(), "B")});
    song.sections = {section};
    AutomationLane volume;
    AutomationLane reverbMix;
    reverbMix.target = AutomationTarget::effectMix(track.effects[0].id);
    song.automation[lowerCased(track.id.string())] = {volume, reverbMix};
    song.chordVoiceTrackID = lowerCased(track.id.string());
    // Names no track, so a correct trackOrder afterwards can only come from rebuilding the list.
    song.trackOrder = {"stale"};
    return song;
}

TEST(DemoIdentifiers, NumbersFollowTheFixedWalkAndReferencesFollowTheirRecords) {
    Arrangement song = numberingExample();
    const std::string oldBusOwner = *song.buses[0].ownerTrackID;
    DemoProjectTool::determinize(song);
    const Track& track = song.tracks[0];
    const std::string trackText = n(1).string();
    // The lanes were stored under the lower-case old identifier; at() throws unless they moved to
    // the new upper-case one.
    const auto& lanes = song.automation.at(trackText);
    ASSERT_EQ(lanes.size(), 2u);
    const auto& plan = song.sections[0].plan;
    ASSERT_EQ(plan.children.size(), 2u);
    struct Row {
        const char* what;
        UUID got;
        uint64_t expected;
    };
    // The walk finishes a track with its block, notes, events and effects (1 to 6) before it turns
    // to the bus. The arrangement itself comes only after the section, and plan nodes come last,
    // so section 10 and its plan root 14 are apart.
    const Row rows[] = {
        {"track", track.id, 1},
        {"block", track.blocks[0].id, 2},
        {"first note", track.blocks[0].notes[0].id, 3},
        {"second note", track.blocks[0].notes[1].id, 4},
        {"controller event", track.blocks[0].ccEvents[0].id, 5},
        {"track effect", track.effects[0].id, 6},
        {"bus", song.buses[0].id, 7},
        {"bus effect", song.buses[0].effects[0].id, 8},
        {"tempo", song.tempos[0].id, 9},
        {"section", song.sections[0].id, 10},
        {"arrangement", song.id, 11},
        {"first lane", lanes[0].id, 12},
        {"second lane", lanes[1].id, 13},
        {"plan root", plan.id, 14},
        {"plan child A", plan.children[0].id, 15},
        {"plan child B", plan.children[1].id, 16},
        {"lane slot reference", std::get<AutomationTarget::EffectMix>(lanes[1].target.value).slotID, 6},
        {"chord voice track", *UUID::fromString(*song.chordVoiceTrackID), 1},
        // The bus's owner names the renumbered track, not the identifier it had.
        {"bus owner track", *UUID::fromString(*song.buses[0].ownerTrackID), 1},
    };
    for (const Row& row : rows) EXPECT_EQ(row.got, n(row.expected)) << row.what;
    EXPECT_EQ(*song.chordVoiceTrackID, trackText);
    EXPECT_EQ(*song.buses[0].ownerTrackID, trackText);
    EXPECT_NE(oldBusOwner, trackText);
    EXPECT_EQ(song.trackOrder, std::vector<std::string>{trackText});
    EXPECT_EQ(song.modifiedAt.timeIntervalSince1970(), 0.0);
    EXPECT_EQ(n(10).string(), "00000149-1000-4000-8000-00000000000A");
}

TEST(DemoIdentifiers, TheResultDependsOnlyOnStructureAndIsStable) {
    Arrangement a = numberingExample();
    Arrangement b = numberingExample();  // the same structure with other random identifiers
    // Without this the equality below could hold with nothing renumbered.
    ASSERT_NE(a.id, b.id);
    DemoProjectTool::determinize(a);
    DemoProjectTool::determinize(b);
    EXPECT_EQ(a.toJson(), b.toJson());
    // Running it on a numbered song must change nothing, so the walk may not depend on the
    // identifiers it finds.
    Arrangement again = a;
    DemoProjectTool::determinize(again);
    EXPECT_EQ(again.toJson(), a.toJson());

    Arrangement empty("Empty");
    empty.keys = {};
    empty.timeSignatures = {};
    empty.tempos = {};
    // A lane under a key that names no track is dropped, which leaves the arrangement as the only
    // record, number 1.
    empty.automation["junk"] = {AutomationLane()};
    DemoProjectTool::determinize(empty);
    EXPECT_EQ(empty.id, n(1));
    EXPECT_TRUE(empty.automation.empty());
    EXPECT_TRUE(empty.trackOrder.empty());
}

TEST(DemoIdentifiers, ReferencesThatNameNothingAreNumberedInPlaceOrLeftAlone) {
    Arrangement song("Refs");
    song.keys = {};
    song.timeSignatures = {};
    song.tempos = {};
    MixBus bus("Bus");
    bus.ownerTrackID = "not-a-uuid";
    Track parent("gm-0");
    parent.isAggregate = true;
    const UUID missingLayer = UUID::random();
    Track layer("gm-1");
    layer.aggregateID = parent.id;
    layer.outputBusID = lowerCased(bus.id.string());
    parent.layerIDs = {missingLayer, layer.id};
    Track plain("gm-2");
    plain.outputBusID = "master";
    const UUID group = UUID::random();
    plain.groupID = group;
    const UUID strangerSlot = UUID::random();
    AutomationLane lane;
    lane.target = AutomationTarget::effectParam(strangerSlot, "gain");
    song.tracks = {parent, layer, plain};
    song.buses = {bus};
    song.automation[plain.id.string()] = {lane};
    song.automation[UUID::random().string()] = {AutomationLane()};  // names no track
    song.chordVoiceTrackID = UUID::random().string();
    const std::string unknownVoice = *song.chordVoiceTrackID;

    DemoProjectTool::determinize(song);
    // Tracks 1-3, bus 4, arrangement 5; step 12: the missing layer 6, then the group 7.
    EXPECT_EQ(song.tracks[0].layerIDs, (std::vector<UUID>{n(6), n(2)}));
    EXPECT_EQ(song.tracks[1].aggregateID, n(1));
    // Found despite the lower-case spelling and written back in the form UUID::string() gives.
    EXPECT_EQ(song.tracks[1].outputBusID, n(4).string());
    EXPECT_EQ(song.tracks[2].outputBusID, "master");
    EXPECT_EQ(song.tracks[2].groupID, n(7));
    EXPECT_EQ(song.automation.size(), 1u);
    const auto& kept = song.automation.at(n(3).string());
    EXPECT_EQ(kept[0].id, n(8));
    // An effect slot outside the song keeps its identifier, unlike the missing layer and the
    // group, which get new numbers.
    EXPECT_EQ(std::get<AutomationTarget::EffectParam>(kept[0].target.value).slotID, strangerSlot);
    EXPECT_EQ(song.chordVoiceTrackID, unknownVoice);
    EXPECT_EQ(song.buses[0].ownerTrackID, "not-a-uuid");
    // The layer, track 2, is left out: its aggregate parent stands for it.
    EXPECT_EQ(song.trackOrder, (std::vector<std::string>{n(1).string(), n(3).string()}));
}

TEST(DemoIdentifiers, PlanNodesAreNumberedInPreOrder) {
    const SectionPlanNode tree(UUID::random(), "root",
                               {SectionPlanNode(UUID::random(), "A", {SectionPlanNode(UUID::random(), "A1")}),
                                SectionPlanNode(UUID::random(), "B")});
    uint64_t counter = 0;
    // The callback hands out numbers in the order it is called, so A1 gets 3 before its parent's
    // sibling B gets 4.
    const auto out = DemoProjectTool::determinizedPlan(tree, [&] { return n(++counter); });
    EXPECT_EQ(out.id, n(1));
    EXPECT_EQ(out.children[0].id, n(2));
    EXPECT_EQ(out.children[0].children[0].id, n(3));
    EXPECT_EQ(out.children[1].id, n(4));
    EXPECT_EQ(out.children[0].children[0].text, "A1");
}

}  // namespace
}  // namespace qarn
