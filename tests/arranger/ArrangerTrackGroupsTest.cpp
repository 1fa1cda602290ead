/*
 * Checks linking tracks into groups, listing the members, dissolving a group and deriving a
 * group's hue. Membership is a shared group identifier stored on each MIDI track, so the tests
 * mostly compare those identifiers and the counts that the calls return. Changing calls are also
 * checked for their undo step, and calls that do nothing for leaving no trace.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn::track_groups_test {
namespace {

using testing::PublicationProbe;
using testing::undoLabels;

// Starts with four ungrouped MIDI tracks and one audio track. They arrive through setArrangement,
// so undo stack and log are empty when a test begins.
class ArrangerTrackGroups : public ::testing::Test {
protected:
    testing::ArrangerClock clock;
    Arranger arranger;

    void SetUp() override {
        Arrangement doc;
        for (int i = 0; i < 4; ++i) doc.tracks.push_back(Track("gm-0"));
        doc.audioTracks = {testing::makeAudioTrack()};
        arranger.setArrangement(doc);
    }
    std::string id(size_t i) const { return arranger.arrangement().tracks[i].id.string(); }
    // Empty for a track without a group, so dereference it only after checking or where a group is
    // certain.
    std::optional<UUID> group(size_t i) const { return arranger.arrangement().tracks[i].groupID; }
    std::string audioID() const { return arranger.arrangement().audioTracks[0].id.string(); }
    size_t depth() const { return arranger.undoStack().depth(); }
};

TEST_F(ArrangerTrackGroups, FewerThanTwoEntriesDoNothing) {
    PublicationProbe probe(arranger);
    EXPECT_EQ(arranger.groupTracks({}), 0);
    EXPECT_EQ(arranger.groupTracks({id(0)}), 0);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST_F(ArrangerTrackGroups, LinkingAbsorbsTheGroupsOfListedTracks) {
    EXPECT_EQ(arranger.groupTracks({id(0), id(2)}), 2);
    const UUID old = *group(0);
    EXPECT_EQ(group(2), old);
    clock.advance(1);

    // Track 0 brings its old group along, so track 2 joins as well without being listed. The
    // result is 3, and all three get a fresh group identifier.
    EXPECT_EQ(arranger.groupTracks({id(0), id(1)}), 3);
    ASSERT_TRUE(group(0));
    EXPECT_NE(*group(0), old);
    EXPECT_EQ(group(1), group(0));
    EXPECT_EQ(group(2), group(0));
    EXPECT_FALSE(group(3));
    // The old identifier must vanish completely, or a leftover track would still count as a member
    // of a dissolved group.
    for (const auto& track : arranger.arrangement().tracks) EXPECT_NE(track.groupID, std::optional<UUID>(old));
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>(2, "groupTracks(ids:)"));
    EXPECT_EQ(arranger.mutationLog().back().name, "groupTracks(ids:)");

    // Takes back the second linking alone: track 0 returns to its earlier group and track 1 to
    // none.
    arranger.undo();
    EXPECT_EQ(group(0), old);
    EXPECT_FALSE(group(1));
}

TEST_F(ArrangerTrackGroups, UnknownIdentifiersStillRecordAStepButChangeNoTrack) {
    const Arrangement before = arranger.arrangement();
    clock.advance(1);
    // Two entries pass the minimum count, and the step is pushed and the stamp set even though no
    // identifier matches. The result of 0 tells the caller that nothing was linked.
    EXPECT_EQ(arranger.groupTracks({"ghost-1", "ghost-2"}), 0);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"groupTracks(ids:)"});
    EXPECT_EQ(arranger.arrangement().tracks, before.tracks);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
}

TEST_F(ArrangerTrackGroups, AudioAndRepeatedIdentifiersLeaveAGroupOfOne) {
    // The list has two entries, but the audio track cannot join, so one track is left in a group
    // by itself.
    EXPECT_EQ(arranger.groupTracks({id(1), audioID()}), 1);
    EXPECT_TRUE(group(1));
    EXPECT_EQ(arranger.groupMemberIDs(id(1)), std::vector<std::string>{id(1)});
    // A repeated identifier counts twice towards the minimum of two but once in the result.
    EXPECT_EQ(arranger.groupTracks({id(3), id(3)}), 1);
    EXPECT_TRUE(group(3));
    EXPECT_NE(group(3), group(1));
}

TEST_F(ArrangerTrackGroups, MembersComeInTrackOrderWhicheverIsAsked) {
    // Listed as 3, 0, 2 on purpose: the members come back as 0, 2, 3, in document order.
    arranger.groupTracks({id(3), id(0), id(2)});
    const std::vector<std::string> expected{id(0), id(2), id(3)};
    for (size_t i : {0u, 2u, 3u}) EXPECT_EQ(arranger.groupMemberIDs(id(i)), expected);
    EXPECT_EQ(arranger.groupMemberIDs(id(1)), std::vector<std::string>{id(1)});
    // An unknown identifier comes back as the sole member, so the result is not proof that the
    // track exists.
    EXPECT_EQ(arranger.groupMemberIDs("unknown"), std::vector<std::string>{"unknown"});
    std::string lower = id(0);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(arranger.groupMemberIDs(lower), std::vector<std::string>{lower});
}

TEST_F(ArrangerTrackGroups, UngroupingDissolvesTheWholeGroupOnce) {
    arranger.groupTracks({id(0), id(1), id(2)});
    // A second group, to show that dissolving the first leaves others alone.
    arranger.groupTracks({id(3), audioID()});
    const size_t before = depth();
    EXPECT_EQ(arranger.ungroupTrack(id(1)), 3);
    EXPECT_FALSE(group(0));
    EXPECT_FALSE(group(1));
    EXPECT_FALSE(group(2));
    EXPECT_TRUE(group(3));
    // One step for the whole group, not one for each of its three members.
    EXPECT_EQ(depth(), before + 1);
    EXPECT_EQ(undoLabels(arranger).back(), "ungroupTrack(id:)");

    PublicationProbe probe(arranger);
    EXPECT_EQ(arranger.ungroupTrack(id(1)), 0);
    EXPECT_EQ(arranger.ungroupTrack("nope"), 0);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(depth(), before + 1);
}

TEST_F(ArrangerTrackGroups, ResultsCountChangesEvenWhenTheUndoHistoryIsFull) {
    // Enough pushes to reach the history limit, as the unchanged depth below shows. The counts
    // that follow therefore cannot be taken from a growing stack.
    for (size_t i = 0; i < 210; ++i) arranger.pushUndoSnapshot();
    const size_t full = depth();
    EXPECT_EQ(arranger.groupTracks({id(0), id(1)}), 2);
    EXPECT_EQ(depth(), full);  // the oldest step fell out
    EXPECT_EQ(arranger.ungroupTrack(id(0)), 2);
}

TEST(ArrangerGroupHue, IsTheStringHashOfTheUpperCaseIdentifier) {
    // Fixed expected values pin the hash itself, so a group keeps its hue from one run to the
    // next.
    EXPECT_EQ(Arranger::groupHue(*UUID::fromString("00000000-0000-0000-0000-000000000000")), 249);
    EXPECT_EQ(Arranger::groupHue(*UUID::fromString("ffffffff-ffff-ffff-ffff-ffffffffffff")), 257);
    const UUID any = UUID::random();
    const int64_t hue = Arranger::groupHue(any);
    EXPECT_EQ(Arranger::groupHue(any), hue);
    // A hue is a whole number of degrees from 0 to 359.
    EXPECT_GE(hue, 0);
    EXPECT_LT(hue, 360);
}

}  // namespace
}  // namespace qarn::track_groups_test
