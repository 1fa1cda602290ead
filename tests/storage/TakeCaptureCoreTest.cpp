/*
 * Exercises saving the arranger's live document as a take, or skipping it when it equals the
 * newest take. Tests edit arranger.document in place and call capture(), then compare the returned
 * outcome with the takes on disk and with the notifications collected in posted. The clock is set
 * by hand and drives Date, so creation times are known and each take made through the helper is
 * later than the one before. The document's own modifiedAt changes only when a test changes it,
 * which decides whether a capture is a repeat.
 */
#include "storage/TakeCaptureCore.h"

#include <gtest/gtest.h>

#include <any>

#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "storage/AlternateTakeStore.h"
#include "storage/ProjectDocument.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Origin = AlternateTake::TakeOrigin;

// The arranger's live document, as the capture sees it.
class FakeArranger : public ArrangerDocument {
public:
    // Returns the member itself, so an edit to document is seen by the next capture without
    // further steps.
    const Arrangement& arrangement() const override { return document; }
    Arrangement document{"Song"};
};

class TakeCaptureCoreTest : public ::testing::Test {
protected:
    TakeCaptureCoreTest() : clock(800000000) {
        clock.driveDateNow();
        // Fixed and earlier than the clock, so advancing the clock for a new take does not make
        // the document look edited.
        arranger.document.modifiedAt = Date(799000000);
        arranger.document.tracks.push_back(Track("gm-0"));
        subscription = NotificationCenter::defaultCenter().addObserver(
            AlternateTakeStore::takeSavedNotification, [this](const Notification& n) { posted.push_back(n); });
    }

    fs::path root() const { return dir / "Song"; }
    TakeCaptureOutcome capture(std::optional<std::string> name = std::nullopt) {
        clock.advance(1);  // every take gets its own time
        return TakeCaptureCore::capture(arranger, root(), name, std::nullopt, Origin::manual, std::nullopt);
    }
    // A missing notification or key, or a value that is not a std::string, throws here and fails
    // the test.
    std::string postedObject(size_t i) const { return std::any_cast<std::string>(posted.at(i).userInfo.at("object")); }

    testing::TempDir dir;
    testing::ManualClock clock;
    FakeArranger arranger;
    std::vector<Notification> posted;
    // Stays below posted: members are destroyed in reverse order, so the subscription goes while
    // the vector its callback appends to still exists.
    Subscription subscription;
};

TEST_F(TakeCaptureCoreTest, SavesTheLiveDocumentWithTheGivenFactsAndAnnouncesIt) {
    // Calls the core directly, because the helper would advance the clock and createdAt would no
    // longer be 800000000.
    const auto outcome = TakeCaptureCore::capture(arranger, root(), "Verse idea", "4 轨", Origin::aiSave,
                                                  std::string("thread-7"));
    const AlternateTake* take = outcome.savedTake();
    ASSERT_TRUE(take);
    EXPECT_EQ(take->name, "Verse idea");
    EXPECT_EQ(take->summary, "4 轨");
    EXPECT_EQ(take->origin, Origin::aiSave);
    EXPECT_EQ(take->threadID, "thread-7");
    EXPECT_EQ(take->createdAt, Date(800000000));

    EXPECT_EQ(AlternateTakeStore::listTakes(root()), std::vector<AlternateTake>{*take});
    EXPECT_EQ(AlternateTakeStore::loadArrangement(take->id, root()), arranger.document);

    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, "TakeSaved");
    EXPECT_EQ(postedObject(0), take->id.string());
    EXPECT_EQ(posted[0].userInfo.size(), 1u);
}

TEST_F(TakeCaptureCoreTest, AbsentNameAndSummaryAreEmptyAndEveryCaptureHasANewID) {
    const auto first = capture();
    ASSERT_TRUE(first.savedTake());
    EXPECT_EQ(first.savedTake()->name, "");
    EXPECT_EQ(first.savedTake()->summary, "");
    EXPECT_FALSE(first.savedTake()->threadID);

    // Without this edit the second capture would be skipped as a duplicate and have no take to
    // compare.
    arranger.document.modifiedAt = Date(799000001);
    const auto second = capture();
    ASSERT_TRUE(second.savedTake());
    EXPECT_NE(second.savedTake()->id, first.savedTake()->id);
}

TEST_F(TakeCaptureCoreTest, RepeatWithoutAnEditIsSkippedAndWritesAndPostsNothing) {
    ASSERT_TRUE(capture("one").savedTake());
    const auto before = AlternateTakeStore::listTakes(root());

    // Uses another name on purpose: the name given to a take is not part of the comparison, only
    // the document is.
    const auto again = capture("two");
    EXPECT_TRUE(again.isSkippedDuplicate());
    EXPECT_EQ(again, TakeCaptureOutcome::skippedDuplicate());
    EXPECT_EQ(AlternateTakeStore::listTakes(root()), before);
    // Counts what is really in the folder, so a take directory written and then not listed would
    // also be noticed.
    EXPECT_EQ(std::distance(fs::directory_iterator(ProjectDocument::takesDirectory(root())), fs::directory_iterator()),
              1);
    EXPECT_EQ(posted.size(), 1u);
}

TEST_F(TakeCaptureCoreTest, NewModificationTimeAloneMakesADifferentDocument) {
    ASSERT_TRUE(capture().savedTake());
    // Half a second with no other change is enough, so the comparison includes modifiedAt and is
    // not limited to the music.
    arranger.document.modifiedAt = Date(arranger.document.modifiedAt.timeIntervalSinceReferenceDate() + 0.5);
    EXPECT_TRUE(capture().savedTake());
    EXPECT_EQ(AlternateTakeStore::listTakes(root()).size(), 2u);
    EXPECT_EQ(posted.size(), 2u);
}

TEST_F(TakeCaptureCoreTest, WorldTokenIsNotPartOfTheComparison) {
    ASSERT_TRUE(capture().savedTake());
    // Changes only the world token; the document must still compare equal to the saved take.
    arranger.document.restampWorld(UUID::random());
    EXPECT_TRUE(capture().isSkippedDuplicate());
}

TEST_F(TakeCaptureCoreTest, OnlyTheNewestTakeIsCompared) {
    const Arrangement original = arranger.document;
    ASSERT_TRUE(capture("A").savedTake());
    arranger.document.name = "Edited";
    arranger.document.modifiedAt = Date(799000005);
    const auto edited = capture("B");
    ASSERT_TRUE(edited.savedTake());

    // Back to the first state: equal to an older take, so saved again.
    arranger.document = original;
    ASSERT_TRUE(capture("A again").savedTake());
    EXPECT_EQ(AlternateTakeStore::listTakes(root()).size(), 3u);

    // Deleting the newest makes the one before it the reference.
    const auto newest = AlternateTakeStore::listTakes(root()).back();
    // Takes are listed oldest first, so back() was "A again" and its removal leaves "B" as the
    // newest.
    AlternateTakeStore::deleteTake(newest.id, root());
    // Rebuilds the state saved as "B", with both its name and its modification time, since a
    // difference in either would make it a new document.
    arranger.document.name = "Edited";
    arranger.document.modifiedAt = Date(799000005);
    EXPECT_TRUE(capture().isSkippedDuplicate());
}

TEST_F(TakeCaptureCoreTest, UnreadableNewestTakeNeverBlocksACapture) {
    const auto first = capture();
    ASSERT_TRUE(first.savedTake());
    // Cuts the saved arrangement down to invalid JSON. The live document is unedited and would
    // otherwise be a duplicate, but a take that cannot be compared leads to a save.
    writeFileAtomically(AlternateTakeStore::takeDirectory(first.savedTake()->id, root()) / "arrangement.json", "{");
    EXPECT_TRUE(capture().savedTake());
}

TEST_F(TakeCaptureCoreTest, FailureIsLoggedReturnedAndNotAnnounced) {
    fs::create_directories(root());
    // The root has to exist for this file to be written; the file then blocks the folder the take
    // would go into.
    writeFileAtomically(ProjectDocument::takesDirectory(root()), "a file where the takes folder goes");
    testing::LogCapture log;

    const auto outcome = capture();
    const std::string* description = outcome.failureDescription();
    ASSERT_TRUE(description);
    EXPECT_FALSE(description->empty());
    EXPECT_TRUE(posted.empty());

    const auto errors = log.messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("[Takes] 快照捕获失败: ")) << errors[0];
    // Requires some text after the prefix, so the log line also carries the reason for the
    // failure.
    EXPECT_GT(errors[0].size(), std::string("[Takes] 快照捕获失败: ").size());
}

}  // namespace
}  // namespace qarn
