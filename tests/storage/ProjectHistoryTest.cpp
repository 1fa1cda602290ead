/*
 * Exercises the timed archiving of a project's document, its pruning and its restore, on real
 * files in a temporary folder. A test writes arbitrary bytes as the current document, moves
 * fakeNow forward and calls archive(), then reads the history back through the listing, which is
 * expected newest first. The fixture makes fakeNow the source of the current time, so both the
 * stamps in archive names and the throttle interval follow it and no test has to wait. Strings
 * such as "v1" serve as documents because archiving is expected to copy and compare bytes without
 * parsing them.
 */
#include "storage/ProjectHistory.h"

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "storage/ProjectDocument.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// Seconds since the reference date. It lives outside the fixture because the lambda given to Date
// captures nothing, and SetUp resets it because tests move it forward.
double fakeNow = 800000000.0;

class ProjectHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 800000000.0;
        Date::setNowForTesting([] { return fakeNow; });
    }
    // Takes the lambda out again, so that later suites in the same process do not go on reading
    // fakeNow.
    void TearDown() override { Date::setNowForTesting(nullptr); }

    fs::path root() const { return dir.path(); }
    fs::path document() const { return ProjectDocument::arrangementFileURL(root()); }
    void writeDocument(const std::string& bytes) const { writeFileAtomically(document(), bytes); }
    // Uses an interval of 300 seconds and a limit of 20 archives; the time steps and counts in the
    // tests are chosen around these two numbers.
    bool archive() const { return ProjectHistory::archiveCurrentIfNeeded(root(), 300, 20); }
    // Keeps the order of the listing, so comparing the result checks the order of the archives as
    // well as their bytes.
    std::vector<std::string> archiveContents() const {
        std::vector<std::string> out;
        for (const auto& e : ProjectHistory::listHistoryArchives(root())) out.push_back(readFile(e.url, 1 << 20));
        return out;
    }

    testing::TempDir dir;
};

TEST_F(ProjectHistoryTest, NamesCarryLocalMillisecondStampsThatParseBack) {
    const Date date(800000000.123);
    const std::string name = ProjectHistory::archiveName(date);
    // Only the length is compared with the full sample name: the stamp is in local time, so its
    // date and hour depend on the zone of the machine. The milliseconds do not, and are checked
    // below.
    ASSERT_EQ(name.size(), std::string("arrangement-2026-05-09T06-13-20.123.json").size());
    EXPECT_EQ(name.substr(0, 12), "arrangement-");
    EXPECT_EQ(name.substr(name.size() - 9), ".123.json");
    const auto parsed = ProjectHistory::parseArchiveName(name);
    ASSERT_TRUE(parsed);
    // Doubles of this size are about 1.2e-7 apart, so the parsed time is compared with a tolerance
    // well under a millisecond instead of exactly.
    EXPECT_NEAR(parsed->timeIntervalSinceReferenceDate(), 800000000.123, 1e-6);
    // Names sort in the order of their stamps.
    EXPECT_LT(ProjectHistory::archiveName(Date(800000000.999)), ProjectHistory::archiveName(Date(800000001.0)));

    // Each name breaks one rule: a day that February lacks, month 13, hour 24, a space for the T,
    // no milliseconds, four digits of them, no stamp at all, and a letter among the digits.
    for (const char* bad : {"arrangement-2026-02-31T10-00-00.000.json", "arrangement-2026-13-01T10-00-00.000.json",
                            "arrangement-2026-01-01T24-00-00.000.json", "arrangement-2026-01-01 10-00-00.000.json",
                            "arrangement-2026-01-01T10-00-00.json", "arrangement-2026-01-01T10-00-00.0000.json",
                            "arrangement-backup.json", "arrangement-2026-01-01T10-00-00.00x.json"})
        EXPECT_FALSE(ProjectHistory::parseArchiveName(bad)) << bad;
}

TEST_F(ProjectHistoryTest, FirstArchiveThenThrottledByTimeAndContent) {
    EXPECT_FALSE(archive()) << "no document yet";
    writeDocument("v1");
    EXPECT_TRUE(archive());
    EXPECT_EQ(archiveContents(), std::vector<std::string>{"v1"});

    writeDocument("v2");
    // 299 seconds is one short of the interval, so even changed bytes are held back. The next step
    // of 2 makes it 301 and lets the same document through.
    fakeNow += 299;
    EXPECT_FALSE(archive()) << "within the interval, whatever changed";
    fakeNow += 2;
    EXPECT_TRUE(archive());
    EXPECT_EQ(archiveContents(), (std::vector<std::string>{"v2", "v1"}));

    // The interval has long passed here, so only the comparison with the newest archive, "v2", can
    // stop the call.
    fakeNow += 1000;
    EXPECT_FALSE(archive()) << "same bytes as the newest archive";
    EXPECT_EQ(ProjectHistory::listHistoryArchives(root()).size(), 2u);
}

TEST_F(ProjectHistoryTest, KeepsTheNewestTwentyAndIgnoresOtherFiles) {
    fs::create_directories(ProjectHistory::historyDirectory(root()));
    // Each name misses the archive pattern differently: no prefix and no suffix, a longer
    // extension, and text before the prefix. Pruning must neither count nor delete them.
    for (const char* other : {"notes.txt", "arrangement-.jsonx", "zz-arrangement-1.json"})
        writeFileAtomically(ProjectHistory::historyDirectory(root()) / other, "other");
    // Steps of 301 seconds clear the throttle each time. The 21st archive exceeds the limit by
    // one, so "v1" goes and "v2" becomes the oldest.
    for (int i = 1; i <= 21; ++i) {
        writeDocument("v" + std::to_string(i));
        fakeNow += 301;
        ASSERT_TRUE(archive()) << i;
    }
    const auto entries = ProjectHistory::listHistoryArchives(root());
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(readFile(entries.front().url, 100), "v21");
    EXPECT_EQ(readFile(entries.back().url, 100), "v2");
    for (const auto& e : entries) EXPECT_TRUE(e.date);
    for (const char* other : {"notes.txt", "arrangement-.jsonx", "zz-arrangement-1.json"})
        EXPECT_TRUE(fs::exists(ProjectHistory::historyDirectory(root()) / other));

    ProjectHistory::pruneHistory(root(), 3);
    EXPECT_EQ(archiveContents(), (std::vector<std::string>{"v21", "v20", "v19"}));
}

TEST_F(ProjectHistoryTest, UnparseableNewestIsComparedByContent) {
    writeDocument("same");
    fs::create_directories(ProjectHistory::historyDirectory(root()));
    // Has the prefix and the extension of an archive but no stamp, so it is listed without a date.
    const auto odd = ProjectHistory::historyDirectory(root()) / "arrangement-manual.json";
    writeFileAtomically(odd, "same");
    // With no date to measure the interval from, equal content is what stops this call. The
    // changed document below is archived at once, though fakeNow has not moved.
    EXPECT_FALSE(archive());
    writeDocument("changed");
    EXPECT_TRUE(archive());
    const auto entries = ProjectHistory::listHistoryArchives(root());
    ASSERT_EQ(entries.size(), 2u);
    // The undated file still comes first after a stamped archive has been added, which fits
    // descending name order: "m" sorts after a digit.
    EXPECT_EQ(entries.front().url, odd);
    EXPECT_FALSE(entries.front().date);
}

TEST_F(ProjectHistoryTest, StampFarInTheFutureDoesNotBlockArchiving) {
    fs::create_directories(ProjectHistory::historyDirectory(root()));
    // An archive written while the clock ran a day ahead.
    writeFileAtomically(ProjectHistory::historyDirectory(root()) / ProjectHistory::archiveName(Date(fakeNow + 86400)),
                        "from the future");
    writeDocument("now");
    EXPECT_TRUE(archive());
    // The throttle still holds, measured from the archive just written.
    writeDocument("a minute later");
    // 60 seconds after the new archive is too soon; the further 300 make it 360. The archive
    // stamped a day ahead plays no part in either result.
    fakeNow += 60;
    EXPECT_FALSE(archive());
    fakeNow += 300;
    EXPECT_TRUE(archive());
    EXPECT_EQ(ProjectHistory::listHistoryArchives(root()).size(), 3u);
}

TEST_F(ProjectHistoryTest, StampSlightlyInTheFutureCountsAsRecent) {
    fs::create_directories(ProjectHistory::historyDirectory(root()));
    // 200 seconds ahead is less than the 300 second interval, unlike the full day in the test
    // before, so this stamp does hold back a changed document.
    writeFileAtomically(ProjectHistory::historyDirectory(root()) / ProjectHistory::archiveName(Date(fakeNow + 200)),
                        "x");
    writeDocument("y");
    EXPECT_FALSE(archive());
}

TEST_F(ProjectHistoryTest, ArchivingFailureIsReportedAsFalse) {
    writeDocument("v1");
    // A plain file at the folder's path makes it impossible to create the history folder or write
    // into it.
    writeFileAtomically(ProjectHistory::historyDirectory(root()), "a file where the folder belongs");
    testing::LogCapture log;
    EXPECT_FALSE(archive());
    EXPECT_EQ(readFile(document(), 100), "v1");
    const auto warnings = log.messages(LogLevel::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests for a prefix. The text after it describes the error and is left
    // unchecked.
    EXPECT_EQ(warnings[0].rfind("[ProjectDocument] 存照归档失败（不阻断保存）: ", 0), 0u) << warnings[0];
}

TEST_F(ProjectHistoryTest, RestoreArchivesTheCurrentDocumentAndPutsTheArchiveInPlace) {
    writeDocument("old");
    ASSERT_TRUE(archive());
    const fs::path chosen = ProjectHistory::listHistoryArchives(root()).front().url;
    writeDocument("current");
    fakeNow += 5;  // inside the interval: the safety archive is not throttled
    ProjectHistory::restore(chosen, root());
    EXPECT_EQ(readFile(document(), 100), "old");
    // The safety archive of "current" is added in front, and the restored archive keeps its place
    // in the history.
    EXPECT_EQ(archiveContents(), (std::vector<std::string>{"current", "old"}));
    EXPECT_TRUE(fs::exists(chosen));
    // Nothing but the document and the history is left in the root.
    std::vector<std::string> rootNames;
    // Directory iteration has no fixed order, hence the sort. Listing everything would also reveal
    // a temporary file left behind.
    for (const auto& item : fs::directory_iterator(root())) rootNames.push_back(item.path().filename().string());
    std::sort(rootNames.begin(), rootNames.end());
    EXPECT_EQ(rootNames, (std::vector<std::string>{"arrangement.json", "history"}));
}

TEST_F(ProjectHistoryTest, RestoreOfAMissingArchiveChangesNothing) {
    writeDocument("current");
    EXPECT_NO_THROW(ProjectHistory::restore(root() / "history" / "arrangement-gone.json", root()));
    EXPECT_EQ(readFile(document(), 100), "current");
    // A missing archive is a quiet no-op that ends before the safety archive, so not even the
    // history folder appears.
    EXPECT_FALSE(fs::exists(ProjectHistory::historyDirectory(root())));
}

TEST_F(ProjectHistoryTest, RestoreWithoutADocumentWritesNoSafetyArchive) {
    // The file to restore need not lie in the history folder or carry an archive name.
    const fs::path archiveFile = dir / "elsewhere.json";
    writeFileAtomically(archiveFile, "archived");
    ProjectHistory::restore(archiveFile, root());
    EXPECT_EQ(readFile(document(), 100), "archived");
    EXPECT_TRUE(ProjectHistory::listHistoryArchives(root()).empty());
}

TEST_F(ProjectHistoryTest, FailedRestoreLeavesTheDocument) {
    writeDocument("current");
    // An archive that cannot be read (a folder) fails before anything is touched.
    fs::create_directories(dir / "folder.json");
    // Unlike a missing archive, one that exists but cannot be read is an error. The empty history
    // below shows that the read comes before the safety archive.
    EXPECT_THROW(ProjectHistory::restore(dir / "folder.json", root()), FileError);
    EXPECT_EQ(readFile(document(), 100), "current");
    EXPECT_TRUE(ProjectHistory::listHistoryArchives(root()).empty());
}

}  // namespace
}  // namespace qarn
