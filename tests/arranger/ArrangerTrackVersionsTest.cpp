/*
 * Drives the Arranger's calls for saving, switching, renaming and deleting the stored versions of
 * a track, then checks the document, undo stack, mutation log and publications. The fixture loads
 * one track with an automation lane, and the calls address that track by its ID string. Save and
 * switch put their new entry at the front of the version list, so index 0 changes meaning after
 * them and tests copy IDs or whole lists beforehand. Switch and delete push an undo step; save and
 * rename are logged without one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "support/LogCapture.h"
#include "theory/BlockFeedbackRecorder.h"

namespace qarn::track_versions_test {
namespace {

using testing::PublicationProbe;
using testing::undoLabels;

AutomationLane volumeLane() {
    AutomationLane lane;
    lane.target = AutomationTarget::volume();
    lane.points = {AutomationPoint{0, -6, AutomationPoint::Interpolation::linear}};
    return lane;
}

class ArrangerTrackVersions : public ::testing::Test {
protected:
    testing::ArrangerClock clock;
    Arranger arranger;

    void SetUp() override {
        Arrangement doc;
        Track track("gm-4");
        track.customName = "Keys";
        track.blocks = {testing::blockAt(0)};
        track.effects = {EffectSlot(EffectType::reverb)};
        track.volumeDb = -3;
        track.panPos = 20;
        doc.tracks = {track};
        // Lanes live in the document under the track's ID string, not in the track itself, so a
        // version has to gather them from a second place.
        doc.automation[track.id.string()] = {volumeLane()};
        arranger.setArrangement(doc);
    }
    const Track& track() const { return arranger.arrangement().tracks[0]; }
    std::string id() const { return track().id.string(); }
    // Edits a copy and hands the whole document back. This pushes no undo step, so the steps a
    // test counts come from the calls under test.
    void editTrack(const std::function<void(Track&)>& change) {
        Arrangement doc = arranger.arrangement();
        change(doc.tracks[0]);
        arranger.setArrangement(doc);
    }
    // Tops the list up to count by appending unnamed user versions with empty snapshots; a list
    // that is long enough stays as it is. It goes around saveTrackVersion, so the limit does not
    // come into play here.
    void fillVersions(size_t count) {
        editTrack([&](Track& t) {
            while (t.versions.size() < count) t.versions.emplace_back(TrackVersion::Source::user, TrackSnapshot{});
        });
    }
    size_t depth() const { return arranger.undoStack().depth(); }
};

TEST_F(ArrangerTrackVersions, SaveCapturesTheTrackAndItsLanesWithoutAnUndoStep) {
    // The recorder is reached through static calls, so counts left by earlier tests would
    // otherwise add to the single versioned action expected below.
    BlockFeedbackRecorder::reset();
    clock.advance(4);
    const auto version = arranger.saveTrackVersion(id(), TrackVersion::Source::ai, "  before  ");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->name, std::optional<std::string>("  before  "));
    EXPECT_EQ(version->source, TrackVersion::Source::ai);
    EXPECT_EQ(version->createdAt, clock.now());
    EXPECT_EQ(version->snapshot.blocks, track().blocks);
    EXPECT_EQ(version->snapshot.effects, track().effects);
    EXPECT_EQ(version->snapshot.soundID, "gm-4");
    EXPECT_EQ(version->snapshot.customName, std::optional<std::string>("Keys"));
    EXPECT_EQ(version->snapshot.automationLanes,
              std::vector<AutomationLane>{arranger.arrangement().automation.at(id())});
    ASSERT_EQ(track().versions.size(), 1u);
    EXPECT_EQ(track().versions[0], *version);
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(arranger.mutationLog().back().name, "saveTrackVersion(trackID:source:name:)");
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::versioned), 1);

    const auto unnamed = arranger.saveTrackVersion(id(), TrackVersion::Source::user, std::nullopt);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->displayName(), "未命名版本");
    EXPECT_EQ(track().versions[0].id, unnamed->id);  // newest first

    EXPECT_FALSE(arranger.saveTrackVersion("nope", TrackVersion::Source::user, "x"));
}

// With 19 versions in place the 20th is accepted and the 21st refused. The refusal publishes
// nothing and adds no mutation log entry, but warns with the track ID.
TEST_F(ArrangerTrackVersions, SaveStopsAtTwentyWithAWarning) {
    fillVersions(19);
    EXPECT_TRUE(arranger.saveTrackVersion(id(), TrackVersion::Source::user, "20th"));
    EXPECT_EQ(track().versions.size(), 20u);
    const auto versions = track().versions;
    const size_t logSize = arranger.mutationLog().size();
    testing::LogCapture log;
    PublicationProbe probe(arranger);
    EXPECT_FALSE(arranger.saveTrackVersion(id(), TrackVersion::Source::user, "21st"));
    EXPECT_EQ(track().versions, versions);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
    EXPECT_EQ(log.messages(LogLevel::warn),
              std::vector<std::string>{"[TrackVersion] 轨道版本已达上限 20，打点被拒绝：" + id()});
}

TEST_F(ArrangerTrackVersions, SwitchRestoresTheContentAndKeepsABackupInFront) {
    const auto saved = arranger.saveTrackVersion(id(), TrackVersion::Source::user, "V");
    ASSERT_TRUE(saved);
    editTrack([](Track& t) {
        t.blocks = {};
        t.effects = {};
        t.soundID = "drumkit-0";
        t.isDrumTrack = true;
        t.customName = "Changed";
        t.volumeDb = -10;
    });
    // A copy, not a reference: the undo at the end is compared with the edited track as it stood
    // before the switch.
    const Track changed = track();
    clock.advance(2);

    EXPECT_TRUE(arranger.switchTrackVersion(id(), saved->id));
    ASSERT_EQ(track().versions.size(), 2u);
    const TrackVersion& backup = track().versions[0];
    // The backup takes its name from the version being switched to, here V, while its snapshot
    // holds the state being left.
    EXPECT_EQ(backup.name, std::optional<std::string>("回退到 V"));
    EXPECT_EQ(backup.source, TrackVersion::Source::user);
    EXPECT_EQ(backup.snapshot.soundID, "drumkit-0");
    EXPECT_EQ(backup.snapshot.customName, std::optional<std::string>("Changed"));
    EXPECT_EQ(track().versions[1], *saved);
    EXPECT_EQ(track().blocks, saved->snapshot.blocks);
    EXPECT_EQ(track().effects, saved->snapshot.effects);
    EXPECT_EQ(track().soundID, "gm-4");
    EXPECT_FALSE(track().isDrumTrack);
    EXPECT_EQ(track().customName, std::optional<std::string>("Keys"));
    EXPECT_EQ(track().volumeDb, -10);  // not part of a version
    EXPECT_EQ(track().panPos, 20);
    EXPECT_EQ(arranger.arrangement().automation.at(id()), saved->snapshot.automationLanes);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"switchTrackVersion(trackID:versionID:)"});

    arranger.undo();
    EXPECT_EQ(track(), changed);
}

// An empty snapshot has no lanes, so the switch erases the track's key from the automation map
// instead of leaving an empty list under it. An unnamed target lends its display text to the
// backup's name.
TEST_F(ArrangerTrackVersions, SwitchToAVersionWithoutLanesRemovesTheEntryAndNamesTheUnnamed) {
    editTrack([](Track& t) { t.versions.emplace_back(TrackVersion::Source::ai, TrackSnapshot{}); });
    const UUID target = track().versions[0].id;
    const auto lanesBefore = arranger.arrangement().automation.at(id());
    EXPECT_TRUE(arranger.switchTrackVersion(id(), target));
    EXPECT_EQ(arranger.arrangement().automation.count(id()), 0u);
    EXPECT_EQ(track().versions[0].name, std::optional<std::string>("回退到 未命名版本"));
    // The backup holds the lanes the switch took away.
    EXPECT_EQ(track().versions[0].snapshot.automationLanes, lanesBefore);
}

// The limit stops saves, not switches: with 20 versions stored, the backup still goes in and makes
// 21. An unknown version or track returns false with no undo push and no publication.
TEST_F(ArrangerTrackVersions, SwitchIgnoresTheLimitAndRefusesUnknownVersions) {
    fillVersions(20);
    EXPECT_TRUE(arranger.switchTrackVersion(id(), track().versions[5].id));
    EXPECT_EQ(track().versions.size(), 21u);

    const size_t before = depth();
    PublicationProbe probe(arranger);
    EXPECT_FALSE(arranger.switchTrackVersion(id(), UUID::random()));
    EXPECT_FALSE(arranger.switchTrackVersion("nope", track().versions[0].id));
    EXPECT_EQ(depth(), before);
    EXPECT_EQ(probe.count(), 0u);
}

// Eighteen saved versions leave room for two rollbacks. The first two switches bring the list to
// 19 and 20; from the third on, another backup would make 21, so the oldest rollback goes each
// time.
TEST_F(ArrangerTrackVersions, RepeatedSwitchesPruneTheOldestRollbacksBeyondTheLimit) {
    fillVersions(18);
    const auto saved = track().versions;
    std::vector<UUID> rollbacks;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(arranger.switchTrackVersion(id(), saved[static_cast<size_t>(i)].id));
        rollbacks.push_back(track().versions[0].id);
        EXPECT_TRUE(track().versions[0].isRollback());
        EXPECT_LE(track().versions.size(), Arranger::trackVersionLimit);
    }
    // The two newest rollbacks in front, every saved version kept in its order.
    ASSERT_EQ(track().versions.size(), 20u);
    EXPECT_EQ(track().versions[0].id, rollbacks[5]);
    EXPECT_EQ(track().versions[1].id, rollbacks[4]);
    EXPECT_EQ(std::vector<TrackVersion>(track().versions.begin() + 2, track().versions.end()), saved);

    // Switching to the older rollback keeps it; the newer one makes room instead.
    const auto before = track().versions;
    // The list is rollbacks[5], rollbacks[4], then the 18 saved ones. A new backup would make 21,
    // and the oldest rollback is the target itself, so rollbacks[5] is pruned although it is
    // newer.
    ASSERT_TRUE(arranger.switchTrackVersion(id(), rollbacks[4]));
    ASSERT_EQ(track().versions.size(), 20u);
    EXPECT_TRUE(track().versions[0].isRollback());
    EXPECT_EQ(track().versions[1].id, rollbacks[4]);
    EXPECT_EQ(std::vector<TrackVersion>(track().versions.begin() + 2, track().versions.end()), saved);
    // One step, and its undo brings the pruned rollback back.
    arranger.undo();
    EXPECT_EQ(track().versions, before);
}

// Twenty saved versions already fill the limit, so the list settles at 21: each new backup
// replaces the previous one, and the total stays one over.
TEST_F(ArrangerTrackVersions, SavedVersionsAreNeverPrunedToMakeRoom) {
    fillVersions(20);
    // Index 10 lies behind the one rollback at the front, so each pass targets a saved version:
    // the eleventh of them first, then the tenth twice.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(arranger.switchTrackVersion(id(), track().versions[10].id));
    // Only the newest rollback stays beside the twenty saved versions.
    ASSERT_EQ(track().versions.size(), 21u);
    EXPECT_TRUE(track().versions[0].isRollback());
    for (size_t i = 1; i < track().versions.size(); ++i) EXPECT_FALSE(track().versions[i].isRollback());
}

// The name is trimmed before it is judged. One that trims to nothing is refused with false, while
// one that trims to the current name returns true without a log entry.
TEST_F(ArrangerTrackVersions, RenameTrimsAndSkipsWhatChangesNothing) {
    fillVersions(1);
    const UUID version = track().versions[0].id;
    EXPECT_FALSE(arranger.renameTrackVersion(id(), version, "  \n "));
    EXPECT_TRUE(arranger.renameTrackVersion(id(), version, " \tChorus idea\n"));
    EXPECT_EQ(track().versions[0].name, std::optional<std::string>("Chorus idea"));
    EXPECT_EQ(arranger.mutationLog().back().name, "renameTrackVersion(trackID:versionID:to:)");
    const size_t logSize = arranger.mutationLog().size();
    EXPECT_TRUE(arranger.renameTrackVersion(id(), version, "Chorus idea "));
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
    EXPECT_FALSE(arranger.renameTrackVersion(id(), UUID::random(), "x"));
    EXPECT_FALSE(arranger.renameTrackVersion("nope", version, "x"));
    EXPECT_EQ(depth(), 0u);
}

TEST_F(ArrangerTrackVersions, DeleteRemovesTheVersionInOneStep) {
    fillVersions(3);
    const auto versions = track().versions;
    EXPECT_FALSE(arranger.deleteTrackVersion(id(), UUID::random()));
    EXPECT_EQ(depth(), 0u);
    EXPECT_TRUE(arranger.deleteTrackVersion(id(), versions[1].id));
    // Removing the middle version shows that its neighbours keep their order. The extra
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(track().versions, (std::vector<TrackVersion>{versions[0], versions[2]}));
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"deleteTrackVersion(trackID:versionID:)"});
    arranger.undo();
    EXPECT_EQ(track().versions, versions);
}

}  // namespace
}  // namespace qarn::track_versions_test
