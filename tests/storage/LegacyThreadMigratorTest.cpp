/*
 * Drives the migration of projects whose chat threads each held a document into projects with one
 * document, alternate takes and an archive. Tests write a thread list and state files, call
 * migrateIfNeeded and read back what is on disk. The order matters: a plan is recorded, other
 * threads are captured as takes, the retained thread is promoted if needed, and the thread files
 * are archived last. The plan lets a stopped run continue, so several tests break one step, call
 * again and check that nothing is done twice. A manual clock makes archive names predictable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/AtomicJSONFile.h"
#include "model/document/AlternateTake.h"
#include "model/document/Arrangement.h"
#include "platform/Files.h"
#include "platform/UUID.h"
#include "storage/AlternateTakeStore.h"
#include "storage/LegacyThreadMigrator.h"
#include "storage/ProjectDocument.h"
#include "storage/ThreadStore.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ManualClock;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Report = LegacyThreadMigrator::Report;

// Says that the migration stopped and left the thread list and folder as they were. Tests append
// the report's failureReason to get the full log line, so the wording here must match the migrator
// exactly.
const std::string abortPrefix = "[LegacyThreadMigrator] 迁移中止（threads.json 与 threads/ 原样保留）：";
// Says that the state is missing or its arrangement does not decode. The same text covers a
// missing file, a broken document, a state without a document and an id that is not accepted.
const std::string skippedReason = "state.json 缺失或 arrangement 解码失败";
// 2026-03-01T10:00:00Z as seconds since 2001.
constexpr double clockStart = 794052000;
// The archive folder name for clockStart: the UTC time with hyphens in place of colons.
const std::string stamp = "threads-2026-03-01T10-00-00";

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }
// The form in which these tests store a document inside a state, so stored bytes can also be
// compared directly.
std::vector<uint8_t> compact(const Arrangement& a) { return bytesOf(json::write(a.toJson())); }

Arrangement doc(const std::string& name) { return Arrangement(name); }

Arrangement decodeArrangement(const std::vector<uint8_t>& bytes) {
    return Arrangement::fromJson(json::parse(std::string(bytes.begin(), bytes.end())));
}

// All entries share one creation time, so updatedAt is what ranks them. Both date strings must
// parse, because the results are dereferenced directly.
ThreadStore::Meta thread(std::string id, std::string title, const char* updatedAt,
                         std::optional<std::string> customTitle = std::nullopt) {
    return {std::move(id),
            std::move(title),
            *Date::fromISO8601("2026-01-01T00:00:00Z"),
            *Date::fromISO8601(updatedAt),
            std::move(customTitle),
            false,
            false};
}

// A history with one entry in its first list and none in the second. The name goes into the entry,
// so histories of different threads can be told apart.
UndoStack::State undoOf(const std::string& name) { return {{compact(doc(name + "-undo"))}, {}}; }

// A thread of the older layout: its own document (and undo history) in its state file.
void writeLegacyState(const fs::path& root, const std::string& id, const std::optional<Arrangement>& arrangement,
                      std::optional<UndoStack::State> undo = std::nullopt) {
    ThreadStore::State state;
    // Without an arrangement the file is still written, which gives a thread that has a state but
    // no document.
    if (arrangement) state.arrangementData = compact(*arrangement);
    state.undo = std::move(undo);
    const fs::path file = ThreadStore::stateFileURL(root, id);
    // The JSON writer does not create missing folders, so the thread's folder has to exist first.
    fs::create_directories(file.parent_path());
    AtomicJSONFile::writeJSON(state.toJson(), file);
}

void writeRootDocument(const fs::path& root, const Arrangement& arrangement) {
    fs::create_directories(root);
    AtomicJSONFile::writeJSON(ProjectDocument::Snapshot(1, arrangement).toJson(), root / "arrangement.json");
}

Arrangement rootDocument(const fs::path& root) {
    return ProjectDocument::Snapshot::decode(readText(root / "arrangement.json")).arrangement;
}

Json planJson(const fs::path& root) { return json::parse(readText(LegacyThreadMigrator::migrationFileURL(root))); }

// Every file below a folder with its bytes, to prove that a call changed nothing.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        // Folders get an entry as well, so an empty folder that was added or removed also shows as
        // a difference.
        out[rel] = entry.is_regular_file() ? readText(entry.path()) : "<dir>";
    }
    return out;
}

class LegacyThreadMigratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // From here on the current date comes from the manual clock, so times the migrator
        // records, such as a take's creation date, equal clockStart until a test advances it.
        clock.driveDateNow();
        root = dir / "Song";
        fs::create_directories(root);
    }
    // One test installs a generator that refers to its own local variables. Removing it here
    // covers the case where a failed assertion leaves that test early, after which the generator
    // must not be called again.
    void TearDown() override { UUID::setGeneratorForTesting(nullptr); }

    ManualClock clock{clockStart};
    TempDir dir;
    fs::path root;
};

TEST_F(LegacyThreadMigratorTest, PathsAndConstants) {
    EXPECT_EQ(LegacyThreadMigrator::archiveDirectory("/p"), fs::path("/p/.appdata/threads-archive"));
    EXPECT_EQ(LegacyThreadMigrator::migrationFileURL("/p"), fs::path("/p/.appdata/threads-archive/migration.json"));
    EXPECT_EQ(LegacyThreadMigrator::sessionStateFileURL("/p"), fs::path("/p/.appdata/session-state.json"));
    EXPECT_EQ(LegacyThreadMigrator::migrationVersion, 1);
    EXPECT_STREQ(toString(Report::State::done), "done");
    EXPECT_EQ(reportStateFromString("partial"), Report::State::partial);
    // State names are matched with their case, and an unknown one gives no value.
    EXPECT_FALSE(reportStateFromString("Done"));
}

TEST_F(LegacyThreadMigratorTest, NothingToDoWritesNothing) {
    // No list, an empty one, broken text, and two lists whose entries do not read as threads. All
    // of them count as having no threads to migrate, even though a state with a document lies on
    // disk.
    const std::vector<std::optional<std::string>> lists = {std::nullopt, "[]", "not json", R"([{"id": 3}])",
                                                           R"([{"id": "a", "updatedAt": "2026-03-01T10:00:00.5Z"}])"};
    for (const auto& list : lists) {
        SCOPED_TRACE(list.value_or("<none>"));
        // Each case gets its own project, so nothing left by one can influence the next.
        TempDir project;
        writeRootDocument(project.path(), doc("Root"));
        if (list) writeText(project / ".appdata/threads.json", *list);
        writeLegacyState(project.path(), "a", doc("A"));
        const auto before = tree(project.path());
        LogCapture log;
        EXPECT_FALSE(LegacyThreadMigrator::migrateIfNeeded(project.path()));
        EXPECT_EQ(tree(project.path()), before);
        EXPECT_FALSE(fs::exists(project / ".appdata/threads-archive"));
        // A list with unreadable content is passed over silently. This differs from a list that
        // cannot be opened as a file, which a later test expects to be logged.
        EXPECT_TRUE(log.messages().empty());
    }
}

TEST_F(LegacyThreadMigratorTest, ProjectWrittenThroughTheThreadStoreIsLeftAlone) {
    writeRootDocument(root, doc("Root"));
    ThreadStore::saveMetas(
        {thread("main", "Main", "2026-02-01T10:00:00Z"), thread("t1", "Ideas", "2026-02-02T10:00:00Z")}, root);
    // None of the thread states saved here holds a document; the only documents are the root's and
    // the session's. That is the difference from the older layout, and the reason why nothing is
    // migrated.
    ThreadStore::saveState({std::nullopt, undoOf("t1")}, root, "t1");
    ThreadStore::saveState({}, root, "main");
    ThreadStore::saveSessionState({compact(doc("Root")), undoOf("root")}, root);
    writeText(ThreadStore::historyFileURL(root, "t1"), "[\"t1 chat\"]");
    writeText(ThreadStore::historyFileURL(root, "main"), "[\"main chat\"]");
    const auto before = tree(root);

    EXPECT_FALSE(LegacyThreadMigrator::migrateIfNeeded(root));
    // The second call makes sure that the first left nothing behind that would change the answer.
    EXPECT_FALSE(LegacyThreadMigrator::migrateIfNeeded(root));
    EXPECT_EQ(tree(root), before);

    // Also after an earlier migration has finished: a new live list is not a new legacy project.
    writeLegacyState(root, "old", doc("Old"));
    // One listed thread whose state holds a document is enough to make the project count as
    // legacy.
    ThreadStore::saveMetas({thread("old", "Old", "2026-01-01T10:00:00Z")}, root);
    const auto migrated = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->state, Report::State::done);
    // The plan on disk now says done and a thread list exists again, but its states carry no
    // documents, so neither the list nor the finished plan may start another run.
    ThreadStore::saveMetas(
        {thread("main", "Main", "2026-02-01T10:00:00Z"), thread("t2", "New", "2026-02-03T10:00:00Z")}, root);
    ThreadStore::saveState({std::nullopt, undoOf("t2")}, root, "t2");
    const auto live = tree(root);
    EXPECT_FALSE(LegacyThreadMigrator::migrateIfNeeded(root));
    EXPECT_EQ(tree(root), live);
}

TEST_F(LegacyThreadMigratorTest, OnlyTheMainThreadKeepsTheDocumentAndArchivesTheThreads) {
    writeRootDocument(root, doc("Root"));
    const std::string documentBefore = readText(root / "arrangement.json");
    writeText(root / "ai_history.json", "root chat");
    // A thread with the id "main" stands for the root document. It is retained without promotion,
    // so the root files stay as they are and the differing copy in its state is not used.
    ThreadStore::saveMetas({thread("main", "Main", "2026-02-01T10:00:00Z")}, root);
    const UndoStack::State mainUndo = undoOf("main");
    writeLegacyState(root, "main", doc("Main copy"), mainUndo);

    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    // No takes and nothing skipped, main retained, done, archived under the clock's time, and no
    // failure reason.
    EXPECT_EQ(*report,
              (Report{0, {}, "main", Report::State::done, root / ".appdata/threads-archive" / stamp, std::nullopt}));
    EXPECT_EQ(readText(root / "arrangement.json"), documentBefore);
    EXPECT_EQ(readText(root / "ai_history.json"), "root chat");
    // The backup of the root files belongs to promotion, which did not happen here.
    EXPECT_FALSE(fs::exists(root / ".appdata/threads-archive/root-before-migration"));
    EXPECT_TRUE(AlternateTakeStore::listTakes(root).empty());

    const auto session = ThreadStore::loadSessionState(root);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->arrangementData);
    // The session state is put together from two sources: the document comes from the root file,
    // the undo history from the state of the main thread.
    EXPECT_EQ(decodeArrangement(*session->arrangementData), rootDocument(root));
    EXPECT_EQ(session->undo, mainUndo);

    EXPECT_FALSE(fs::exists(root / ".appdata/threads.json"));
    EXPECT_FALSE(fs::exists(root / ".appdata/threads"));
    EXPECT_TRUE(fs::is_regular_file(root / ".appdata/threads-archive" / stamp / "main/state.json"));

    const Json plan = planJson(root);
    EXPECT_EQ(plan["version"], 1);
    EXPECT_EQ(plan["migratedAt"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(plan["retainedThreadID"], "main");
    EXPECT_EQ(plan["rootPromoted"], false);
    EXPECT_EQ(plan["contentComplete"], true);
    EXPECT_EQ(plan["archived"], true);
    EXPECT_EQ(plan["archiveSubdirectory"], stamp);
    EXPECT_EQ(plan["takes"], Json::array());
    EXPECT_EQ(plan["skipped"], Json::array());
    EXPECT_EQ(plan["state"], "done");
    // The ten keys checked above are the whole plan, so a key added to the format has to be added
    // here too.
    EXPECT_EQ(plan.size(), 10u);
}

TEST_F(LegacyThreadMigratorTest, MainWithoutStateStillRetainsTheDocumentAndLeavesUndoAbsent) {
    writeRootDocument(root, doc("Root"));
    // The other thread is newer and stands first in the list, yet main is retained: its id
    // outweighs both time and position.
    ThreadStore::saveMetas(
        {thread("other", "Other", "2026-02-02T10:00:00Z"), thread("main", "Main", "2026-02-01T10:00:00Z")}, root);
    // Main gets no state file. As the root document serves in its place, this is no failure; there
    // is just no undo history to carry over.
    writeLegacyState(root, "other", doc("Other"));

    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->retainedThreadID, "main");
    EXPECT_EQ(report->migratedTakeCount, 1);
    EXPECT_EQ(rootDocument(root).name, "Root");
    const auto session = ThreadStore::loadSessionState(root);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->arrangementData);
    EXPECT_FALSE(session->undo);
}

TEST_F(LegacyThreadMigratorTest, LaterThreadIsPromotedAndTheOtherBecomesATake) {
    const Arrangement original = doc("Original");
    writeRootDocument(root, original);
    const std::string originalText = readText(root / "arrangement.json");
    writeText(root / "ai_history.json", "root history");
    writeText(root / "ai_memory.json", "root memory");
    // The custom title has blanks and a line break around it, which must not reach the take's
    // name. The second thread is an hour newer and is therefore the one retained.
    ThreadStore::saveMetas({thread("early", "Early title", "2026-02-01T10:00:00Z", std::string("  Chorus idea \n")),
                            thread("late", "Late", "2026-02-01T11:00:00Z")},
                           root);
    const Arrangement early = doc("Early");
    const Arrangement late = doc("Late");
    writeLegacyState(root, "early", early, undoOf("early"));
    const UndoStack::State lateUndo = undoOf("late");
    writeLegacyState(root, "late", late, lateUndo);
    writeText(ThreadStore::historyFileURL(root, "late"), "late history");

    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, Report::State::done);
    EXPECT_EQ(report->retainedThreadID, "late");
    EXPECT_EQ(report->migratedTakeCount, 1);
    EXPECT_TRUE(report->skipped.empty());
    EXPECT_FALSE(report->failureReason);

    // The retained thread is now the project's document and chat; the memory it lacked stays.
    EXPECT_EQ(rootDocument(root), late);
    const Json document = json::parse(readText(root / "arrangement.json"));
    EXPECT_EQ(document["projectVersion"], 1);
    // Inside the document dates are numbers, whereas the plan writes migratedAt as ISO text.
    EXPECT_TRUE(document["arrangement"]["modifiedAt"].is_number());
    EXPECT_EQ(readText(root / "ai_history.json"), "late history");
    EXPECT_EQ(readText(root / "ai_memory.json"), "root memory");
    // The backup holds all three root files, including the memory file that promotion then leaves
    // in place.
    const fs::path backup = root / ".appdata/threads-archive/root-before-migration";
    EXPECT_EQ(readText(backup / "arrangement.json"), originalText);
    EXPECT_EQ(readText(backup / "ai_history.json"), "root history");
    EXPECT_EQ(readText(backup / "ai_memory.json"), "root memory");

    const auto takes = AlternateTakeStore::listTakes(root);
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0].name, "Chorus idea");
    EXPECT_EQ(takes[0].threadID, std::optional<std::string>("early"));
    EXPECT_EQ(takes[0].origin, AlternateTake::TakeOrigin::manual);
    EXPECT_EQ(takes[0].summary, "迁移自对话");
    // A take is dated by the migration, not by the thread's own times.
    EXPECT_EQ(takes[0].createdAt, Date(clockStart));
    EXPECT_EQ(AlternateTakeStore::loadArrangement(takes[0].id, root), early);

    const Json plan = planJson(root);
    // The plan links each captured thread to its take. A resumed run relies on this to know which
    // threads are already done.
    EXPECT_EQ(plan["takes"], Json::array({Json{{"threadID", "early"}, {"takeID", takes[0].id.string()}}}));
    EXPECT_EQ(plan["rootPromoted"], true);

    const auto session = ThreadStore::loadSessionState(root);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->arrangementData);
    EXPECT_EQ(decodeArrangement(*session->arrangementData), late);
    EXPECT_EQ(session->undo, lateUndo);
}

TEST_F(LegacyThreadMigratorTest, TakeNameFallsBackToTheTitleWhenTheCustomTitleIsBlank) {
    struct Case {
        std::optional<std::string> customTitle;
        std::string expected;
    };
    // The custom title is trimmed and used only if something remains: "\nName  " becomes "Name".
    // Otherwise the plain title is taken as it stands, with its outer blanks kept.
    const std::vector<Case> cases = {{std::nullopt, " Title "},
                                     {std::string(" \n\t"), " Title "},
                                     {std::string(""), " Title "},
                                     {std::string("\nName  "), "Name"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        TempDir project;
        // Thread b is newer and is retained, which leaves a as the only take to look at. There is
        // no root document here, and the migration does not need one.
        ThreadStore::saveMetas(
            {thread("a", " Title ", "2026-02-01T10:00:00Z", c.customTitle), thread("b", "B", "2026-02-01T11:00:00Z")},
            project.path());
        writeLegacyState(project.path(), "a", doc("A"));
        writeLegacyState(project.path(), "b", doc("B"));
        ASSERT_TRUE(LegacyThreadMigrator::migrateIfNeeded(project.path()));
        const auto takes = AlternateTakeStore::listTakes(project.path());
        ASSERT_EQ(takes.size(), 1u);
        EXPECT_EQ(takes[0].name, c.expected);
    }
}

TEST_F(LegacyThreadMigratorTest, EqualLatestTimesRetainTheFirstAndDuplicatesAreIgnored) {
    // The second "a" has the latest time of all, but its id has been seen, so it is dropped before
    // the comparison. Then b and c tie at 11:00 and the earlier in the list wins, leaving a and c
    // as takes.
    ThreadStore::saveMetas({thread("a", "A", "2026-02-01T09:00:00Z"), thread("b", "B", "2026-02-01T11:00:00Z"),
                            thread("c", "C", "2026-02-01T11:00:00Z"), thread("a", "A again", "2026-02-01T12:00:00Z")},
                           root);
    for (const char* id : {"a", "b", "c"}) writeLegacyState(root, id, doc(id));

    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->retainedThreadID, "b");
    EXPECT_EQ(report->migratedTakeCount, 2);
    EXPECT_EQ(rootDocument(root).name, "b");
    const auto takes = AlternateTakeStore::listTakes(root);
    ASSERT_EQ(takes.size(), 2u);
    std::vector<std::string> names;
    for (const auto& take : takes) names.push_back(take.name);
    // The takes share one creation time, so the test does not rely on the order in which they are
    // listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "C"}));
}

TEST_F(LegacyThreadMigratorTest, ThreadWithoutUsableStateIsSkippedOnce) {
    // The thread to keep is the newest, so the four unusable ones are only candidates for takes
    // and can be skipped. An unusable retained thread would stop the migration, as the next test
    // shows.
    ThreadStore::saveMetas({thread("missing", "M", "2026-02-01T09:00:00Z"),
                            thread("broken", "B", "2026-02-01T09:30:00Z"), thread("nodoc", "N", "2026-02-01T09:40:00Z"),
                            thread("../x", "X", "2026-02-01T09:50:00Z"), thread("keep", "K", "2026-02-01T11:00:00Z")},
                           root);
    writeLegacyState(root, "keep", doc("Keep"));
    // The file itself is valid JSON, but its document does not decode into an arrangement.
    writeText(ThreadStore::stateFileURL(root, "broken"), R"({"arrangementData": "eyJ0cmFja3MiOjV9"})");
    writeLegacyState(root, "nodoc", std::nullopt, undoOf("nodoc"));
    // Where "../x" would lead.
    ThreadStore::State outside;
    // A good document lies at that place, so following the id out of the threads folder would
    // produce a take instead of a skip.
    outside.arrangementData = compact(doc("Outside"));
    writeText(root / ".appdata/x/state.json", AtomicJSONFile::encode(outside.toJson()));

    LogCapture log;
    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, Report::State::done);
    EXPECT_EQ(report->migratedTakeCount, 0);
    // Skips are listed in the order of the thread list. They do not keep the run from finishing
    // and are not logged; the report and the plan are where they show.
    const std::vector<LegacyThreadMigrator::Skipped> skipped = {
        {"missing", skippedReason}, {"broken", skippedReason}, {"nodoc", skippedReason}, {"../x", skippedReason}};
    EXPECT_EQ(report->skipped, skipped);
    EXPECT_TRUE(AlternateTakeStore::listTakes(root).empty());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(planJson(root)["skipped"].size(), 4u);
}

TEST_F(LegacyThreadMigratorTest, RetainedThreadWithoutDocumentStopsBeforeTouchingTheProject) {
    writeRootDocument(root, doc("Root"));
    writeText(root / "ai_history.json", "root history");
    // The newer thread is to be retained, but its state is not JSON. The older one is not chosen
    // in its place, because that would quietly make another document the project's own.
    ThreadStore::saveMetas({thread("old", "Old", "2026-02-01T10:00:00Z"), thread("new", "New", "2026-02-01T11:00:00Z")},
                           root);
    writeLegacyState(root, "old", doc("Old"));
    writeText(ThreadStore::stateFileURL(root, "new"), "{broken");
    writeText(ThreadStore::historyFileURL(root, "new"), "new history");
    const std::string documentBefore = readText(root / "arrangement.json");
    const std::string listBefore = readText(root / ".appdata/threads.json");

    LogCapture log;
    const std::string reason = "保留对话 new 的 state.json 不可解码，迁移中止";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
        ASSERT_TRUE(report);
        // The older thread is captured before the stop, hence one take. The second run reports one
        // again although it finds that take in the plan and makes none; the finishing run below
        // reports 0.
        EXPECT_EQ(*report, (Report{1, {}, "new", Report::State::partial, std::nullopt, reason}));
    }
    EXPECT_EQ(log.messages(LogLevel::warn), (std::vector<std::string>{abortPrefix + reason, abortPrefix + reason}));
    EXPECT_EQ(readText(root / "arrangement.json"), documentBefore);
    EXPECT_EQ(readText(root / "ai_history.json"), "root history");
    EXPECT_EQ(readText(root / ".appdata/threads.json"), listBefore);
    EXPECT_TRUE(fs::exists(ThreadStore::stateFileURL(root, "old")));
    EXPECT_FALSE(fs::exists(root / ".appdata/session-state.json"));
    EXPECT_EQ(AlternateTakeStore::listTakes(root).size(), 1u);  // the second run did not capture again
    const Json plan = planJson(root);
    EXPECT_EQ(plan["state"], "partial");
    // As long as this is false, the next call goes through the content steps again instead of only
    // archiving.
    EXPECT_EQ(plan["contentComplete"], false);
    EXPECT_EQ(plan["rootPromoted"], false);
    EXPECT_EQ(plan["takes"].size(), 1u);

    // Once the thread reads, the resumed run finishes and counts only what it made.
    writeLegacyState(root, "new", doc("New"));
    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, Report::State::done);
    EXPECT_EQ(report->migratedTakeCount, 0);
    EXPECT_EQ(rootDocument(root).name, "New");
    EXPECT_EQ(AlternateTakeStore::listTakes(root).size(), 1u);
}

TEST_F(LegacyThreadMigratorTest, AStateFileThatCannotBeReadStopsTheMigrationWithALogLine) {
    writeRootDocument(root, doc("Root"));
    ThreadStore::saveMetas({thread("a", "A", "2026-02-01T10:00:00Z"), thread("main", "Main", "2026-02-01T09:00:00Z")},
                           root);
    writeLegacyState(root, "a", doc("A"));
    // The retained thread's state holds its undo history; read as absent it would be archived
    // away without it.
    fs::create_directories(ThreadStore::stateFileURL(root, "main") / "inside");
    const std::string listBefore = readText(root / ".appdata/threads.json");

    LogCapture log;
    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    // Main is older than "a" but retained for its id. A missing state file would have been
    // accepted for it, as an earlier test shows; one that exists and cannot be read is an error
    // and stops the run.
    EXPECT_EQ(report->state, Report::State::partial);
    ASSERT_TRUE(report->failureReason);
    // The reason depends on how the read failed, so only the file name is looked for.
    EXPECT_NE(report->failureReason->find("state.json"), std::string::npos) << *report->failureReason;
    EXPECT_EQ(log.messages(LogLevel::warn), std::vector<std::string>{abortPrefix + *report->failureReason});
    EXPECT_EQ(readText(root / ".appdata/threads.json"), listBefore);
    EXPECT_TRUE(fs::is_directory(ThreadStore::stateFileURL(root, "main")));
    EXPECT_FALSE(fs::exists(root / ".appdata/session-state.json"));

    // Before anything is written: an unreadable thread list ends the call with a log line.
    TempDir other;
    writeRootDocument(other.path(), doc("Root"));
    // A folder where the list should be makes reading fail, which is a different case from a list
    // with broken content. There is no report, but the failure is logged.
    fs::create_directories(other / ".appdata/threads.json/inside");
    writeLegacyState(other.path(), "a", doc("A"));
    const auto before = tree(other.path());
    log.clear();
    EXPECT_FALSE(LegacyThreadMigrator::migrateIfNeeded(other.path()));
    EXPECT_EQ(tree(other.path()), before);
    ASSERT_EQ(log.messages(LogLevel::warn).size(), 1u);
    EXPECT_EQ(log.messages(LogLevel::warn)[0].rfind(abortPrefix, 0), 0u);
}

TEST_F(LegacyThreadMigratorTest, CaptureFailureOnALaterThreadResumesWithoutCapturingAgain) {
    std::vector<ThreadStore::Meta> metas;
    // Four threads with equal times are captured in list order, and the fifth, being newer, is
    // retained. The failure can thus fall between the second and third capture.
    for (int i = 1; i <= 4; ++i)
        metas.push_back(thread("t" + std::to_string(i), "T" + std::to_string(i), "2026-02-01T09:00:00Z"));
    metas.push_back(thread("keep", "Keep", "2026-02-01T12:00:00Z"));
    ThreadStore::saveMetas(metas, root);
    for (const auto& m : metas) writeLegacyState(root, m.id, doc(m.id));

    // Once two takes exist, every new identifier finds a plain file where its take folder would
    // go: the third capture fails.
    const fs::path takesFolder = root / "takes";
    uint64_t counter = 0;
    // The migrator needs a new identifier before it can create a take folder, so this hook runs
    // just ahead of each capture. It plants a file at the path of the very id it is about to
    // return, so that creating the folder fails.
    UUID::setGeneratorForTesting([&] {
        std::array<uint8_t, 16> bytes{};
        const uint64_t n = ++counter;
        // Writes the counter into the last eight bytes with the highest first: 1 sets byte 15 to
        // 1, and 256 sets byte 14 to 1. Each id is therefore new.
        for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
        bytes[0] = 0xA5;
        const UUID id(bytes);
        int folders = 0;
        // Before the first capture the takes folder may not exist. The error code turns that into
        // a count of zero instead of an exception.
        std::error_code ec;
        for (fs::directory_iterator it(takesFolder, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory()) ++folders;
        // The planted files are not folders, so the count stays at two and later ids are blocked
        // as well.
        if (folders == 2) writeText(AlternateTakeStore::takeDirectory(id, root), "blocker");
        return id;
    });

    LogCapture log;
    const auto first = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, Report::State::partial);
    EXPECT_EQ(first->migratedTakeCount, 2);
    ASSERT_TRUE(first->failureReason);
    ASSERT_EQ(log.messages(LogLevel::warn).size(), 1u);
    EXPECT_EQ(log.messages(LogLevel::warn)[0], abortPrefix + *first->failureReason);
    Json plan = planJson(root);
    EXPECT_EQ(plan["state"], "partial");
    // The plan is brought up to date during capturing, so the two finished takes are on record
    // although the third failed.
    ASSERT_EQ(plan["takes"].size(), 2u);
    EXPECT_EQ(plan["takes"][0]["threadID"], "t1");
    EXPECT_EQ(plan["takes"][1]["threadID"], "t2");
    EXPECT_TRUE(fs::exists(root / ".appdata/threads.json"));
    EXPECT_TRUE(fs::exists(root / ".appdata/threads/t3/state.json"));
    // Promotion comes after all captures, so no root document has been written yet.
    EXPECT_FALSE(fs::exists(root / "arrangement.json"));

    // The hook has to go before the second run, or it would block that run too. The planted files
    // are removed as well, leaving only real take folders.
    UUID::setGeneratorForTesting(nullptr);
    for (const auto& entry : fs::directory_iterator(takesFolder))
        if (entry.is_regular_file()) fs::remove(entry.path());

    const auto second = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state, Report::State::done);
    // Counts t3 and t4 alone; the two takes from the first run were already in the plan.
    EXPECT_EQ(second->migratedTakeCount, 2);
    const auto takes = AlternateTakeStore::listTakes(root);
    // Counting per thread shows a repeated capture, which the total could hide if another thread
    // were missed. A take without a thread would appear under the empty name.
    std::map<std::string, int> perThread;
    for (const auto& take : takes) ++perThread[take.threadID.value_or("")];
    EXPECT_EQ(perThread, (std::map<std::string, int>{{"t1", 1}, {"t2", 1}, {"t3", 1}, {"t4", 1}}));
    plan = planJson(root);
    EXPECT_EQ(plan["takes"].size(), 4u);
    EXPECT_EQ(plan["state"], "done");
    EXPECT_EQ(rootDocument(root).name, "keep");
}

TEST_F(LegacyThreadMigratorTest, UnwritablePlanStopsBeforeAnyTake) {
    ThreadStore::saveMetas({thread("a", "A", "2026-02-01T10:00:00Z"), thread("b", "B", "2026-02-01T11:00:00Z")}, root);
    writeLegacyState(root, "a", doc("A"));
    writeLegacyState(root, "b", doc("B"));
    // The plan lives inside the archive folder, so a plain file at that path keeps it from being
    // written. The plan must come before the first take: without it a later run could not tell
    // which threads were already captured.
    writeText(LegacyThreadMigrator::archiveDirectory(root), "a file where the archive folder goes");
    const auto before = tree(root);

    LogCapture log;
    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, Report::State::partial);
    EXPECT_EQ(report->migratedTakeCount, 0);
    // The retained thread is chosen before anything is written, so it is reported even though the
    // run got no further.
    EXPECT_EQ(report->retainedThreadID, "b");
    EXPECT_FALSE(report->archivedThreadsDirectory);
    ASSERT_TRUE(report->failureReason);
    EXPECT_FALSE(report->failureReason->empty());
    EXPECT_EQ(log.messages(LogLevel::warn), std::vector<std::string>{abortPrefix + *report->failureReason});
    EXPECT_EQ(tree(root), before);
}

TEST_F(LegacyThreadMigratorTest, SessionStateFallsBackToTheRetainedStateWithoutADocument) {
    // No readable document file: the retained thread's whole state becomes the session state.
    writeText(root / "arrangement.json", "{not a document");
    ThreadStore::saveMetas({thread("main", "Main", "2026-02-01T10:00:00Z")}, root);
    const Arrangement mainCopy = doc("Main copy");
    const UndoStack::State mainUndo = undoOf("main");
    writeLegacyState(root, "main", mainCopy, mainUndo);
    ASSERT_TRUE(LegacyThreadMigrator::migrateIfNeeded(root));
    const auto session = ThreadStore::loadSessionState(root);
    ASSERT_TRUE(session);
    // The document is handed on as the stored bytes, so it is compared as bytes and not decoded
    // first.
    EXPECT_EQ(session->arrangementData, compact(mainCopy));
    EXPECT_EQ(session->undo, mainUndo);
    // Main is not promoted, so its document goes into the session state and does not replace the
    // unreadable file.
    EXPECT_EQ(readText(root / "arrangement.json"), "{not a document");
}

TEST_F(LegacyThreadMigratorTest, FinishedMigrationIsNotRepeated) {
    ThreadStore::saveMetas({thread("a", "A", "2026-02-01T10:00:00Z"), thread("b", "B", "2026-02-01T11:00:00Z")}, root);
    writeLegacyState(root, "a", doc("A"));
    writeLegacyState(root, "b", doc("B"));
    ASSERT_TRUE(LegacyThreadMigrator::migrateIfNeeded(root));
    const auto after = tree(root);
    // With the clock moved on, a second run would write other times, so any rewritten file would
    // show up in the comparison.
    clock.advance(3600);
    EXPECT_FALSE(LegacyThreadMigrator::migrateIfNeeded(root));
    EXPECT_EQ(tree(root), after);
}

TEST_F(LegacyThreadMigratorTest, TakenArchiveNameGetsASuffixAndANewMigrationKeepsTheOldPlan) {
    ThreadStore::saveMetas({thread("main", "Main", "2026-02-01T10:00:00Z")}, root);
    writeLegacyState(root, "main", doc("Main"));
    // An empty folder is enough to occupy the name. The archive must not be merged into it.
    fs::create_directories(root / ".appdata/threads-archive" / stamp);

    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->archivedThreadsDirectory);
    const std::string name = report->archivedThreadsDirectory->filename().string();
    // Nine more characters: a hyphen and eight uppercase hex digits, as in "-1A2B3C4D".
    ASSERT_EQ(name.size(), stamp.size() + 9);
    EXPECT_EQ(name.substr(0, stamp.size() + 1), stamp + "-");
    for (char c : name.substr(stamp.size() + 1)) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << name;
    EXPECT_EQ(report->archivedThreadsDirectory->parent_path(), root / ".appdata/threads-archive");
    EXPECT_TRUE(fs::is_regular_file(*report->archivedThreadsDirectory / "main/state.json"));
    const std::string firstPlan = readText(LegacyThreadMigrator::migrationFileURL(root));

    // An older-layout list appearing again starts a new migration; the finished plan moves aside.
    clock.advance(86400);
    ThreadStore::saveMetas({thread("main", "Main", "2026-02-01T10:00:00Z")}, root);
    writeLegacyState(root, "main", doc("Main 2"));
    const auto again = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(again);
    // One day later the plain name is free, so this archive needs no suffix.
    EXPECT_EQ(again->archivedThreadsDirectory, root / ".appdata/threads-archive/threads-2026-03-02T10-00-00");
    // The old plan is named after the time of the first migration, without the suffix that its
    // archive folder received.
    EXPECT_EQ(readText(root / ".appdata/threads-archive" / ("migration-" + stamp + ".json")), firstPlan);
    EXPECT_EQ(planJson(root)["archiveSubdirectory"], "threads-2026-03-02T10-00-00");
}

TEST_F(LegacyThreadMigratorTest, ResumedPromotionKeepsTheFirstBackup) {
    writeRootDocument(root, doc("Original"));
    const std::string original = readText(root / "arrangement.json");
    ThreadStore::saveMetas({thread("a", "A", "2026-02-01T10:00:00Z"), thread("b", "B", "2026-02-01T11:00:00Z")}, root);
    writeLegacyState(root, "a", doc("A"));
    writeLegacyState(root, "b", doc("B"));
    // A folder where the retained thread's history file should be: copying it fails.
    fs::create_directories(ThreadStore::historyFileURL(root, "b") / "inner");

    LogCapture log;
    const auto first = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, Report::State::partial);
    // The root document was replaced but the promotion did not complete, so it stays unmarked and
    // the next call repeats it.
    EXPECT_EQ(planJson(root)["rootPromoted"], false);
    const fs::path backup = root / ".appdata/threads-archive/root-before-migration/arrangement.json";
    EXPECT_EQ(readText(backup), original);
    EXPECT_EQ(rootDocument(root).name, "B");  // written before the copy failed

    fs::remove_all(ThreadStore::historyFileURL(root, "b"));
    writeText(ThreadStore::historyFileURL(root, "b"), "b history");
    const auto second = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state, Report::State::done);
    // By the second run the root holds document B. Backing up again would overwrite the only copy
    // of the original, so an existing backup has to be kept.
    EXPECT_EQ(readText(backup), original);
    EXPECT_EQ(readText(root / "ai_history.json"), "b history");
    EXPECT_EQ(planJson(root)["rootPromoted"], true);
}

TEST_F(LegacyThreadMigratorTest, FailedArchiveStepIsRetriedAloneByTheNextCall) {
    // Content done, archive step pending: the next call only finalises.
    writeRootDocument(root, doc("Root"));
    fs::create_directories(root / ".appdata/threads/x");
    writeText(root / ".appdata/threads/x/state.json", "{}");
    fs::create_directories(root / ".appdata/threads.json/blocker");  // cannot be deleted as a file
    // Written by hand to match a run that finished its content and stopped before archiving.
    // contentComplete is what sends the next call straight to the last step.
    LegacyThreadMigrator::Plan plan;
    plan.migratedAt = Date(clockStart);
    plan.retainedThreadID = "x";
    plan.rootPromoted = true;
    plan.contentComplete = true;
    plan.archiveSubdirectory = "threads-old";
    // A take from the earlier run. The calls below report none, since they capture nothing
    // themselves.
    plan.takes = {{"y", "0F6F8A58-8C0C-4E5B-9A8B-2B7C6B8D9E01"}};
    fs::create_directories(LegacyThreadMigrator::archiveDirectory(root));
    AtomicJSONFile::writeJSON(plan.toJson(), LegacyThreadMigrator::migrationFileURL(root));
    const std::string planText = readText(LegacyThreadMigrator::migrationFileURL(root));

    LogCapture log;
    const auto failed = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, Report::State::partial);
    EXPECT_EQ(failed->migratedTakeCount, 0);
    EXPECT_EQ(failed->retainedThreadID, "x");
    // The archive keeps the name recorded in the plan, not one made from the current time, so a
    // retry works on the same folder.
    EXPECT_EQ(failed->archivedThreadsDirectory, root / ".appdata/threads-archive/threads-old");
    ASSERT_TRUE(failed->failureReason);
    // Says that finishing the archive failed. The log line has its own wording, which adds that
    // the list is kept and the next call continues.
    EXPECT_EQ(failed->failureReason->rfind("归档收尾失败：", 0), 0u);
    ASSERT_EQ(log.messages(LogLevel::warn).size(), 1u);
    EXPECT_EQ(log.messages(LogLevel::warn)[0].rfind(
                  "[LegacyThreadMigrator] 归档收尾失败（threads.json 保留，下次续跑）：", 0),
              0u);
    // The plan is left as it was, so the next call finds the same step pending.
    EXPECT_EQ(readText(LegacyThreadMigrator::migrationFileURL(root)), planText);

    fs::remove_all(root / ".appdata/threads.json");
    // An empty list alone would mean there is nothing to do. With archiving still pending in the
    // plan, the call has to finish that step all the same.
    writeText(root / ".appdata/threads.json", "[]");
    const auto done = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(done);
    // No archive folder is reported this time, as no thread folder is left to move; what remains
    // is removing the list and marking the plan done.
    EXPECT_EQ(*done, (Report{0, {}, "x", Report::State::done, std::nullopt, std::nullopt}));
    EXPECT_FALSE(fs::exists(root / ".appdata/threads.json"));
    EXPECT_EQ(planJson(root)["state"], "done");
    EXPECT_EQ(planJson(root)["archived"], true);
    EXPECT_FALSE(LegacyThreadMigrator::migrateIfNeeded(root));
}

TEST_F(LegacyThreadMigratorTest, UnusablePlanCountsAsNoPlan) {
    // The three plans in JSON form all claim finished content, name "a" as retained and
    // "threads-x" as the archive. If one were accepted, no take would be made and those names
    // would appear in the result.
    const std::vector<std::string> plans = {
        "not json",
        // version 2
        R"({"version": 2, "migratedAt": "2026-01-01T00:00:00Z", "retainedThreadID": "a", "rootPromoted": true,
            "contentComplete": true, "archived": false, "archiveSubdirectory": "threads-x", "takes": [],
            "skipped": [], "state": "partial"})",
        // "state" missing
        R"({"version": 1, "migratedAt": "2026-01-01T00:00:00Z", "retainedThreadID": "a", "rootPromoted": true,
            "contentComplete": true, "archived": false, "archiveSubdirectory": "threads-x", "takes": [],
            "skipped": []})",
        // a fractional date
        R"({"version": 1, "migratedAt": "2026-01-01T00:00:00.25Z", "retainedThreadID": "a", "rootPromoted": true,
            "contentComplete": true, "archived": false, "archiveSubdirectory": "threads-x", "takes": [],
            "skipped": [], "state": "partial"})",
    };
    for (const std::string& text : plans) {
        SCOPED_TRACE(text);
        TempDir project;
        ThreadStore::saveMetas({thread("a", "A", "2026-02-01T10:00:00Z"), thread("b", "B", "2026-02-01T11:00:00Z")},
                               project.path());
        writeLegacyState(project.path(), "a", doc("A"));
        writeLegacyState(project.path(), "b", doc("B"));
        writeText(LegacyThreadMigrator::migrationFileURL(project.path()), text);
        // Read as a content-complete plan these would only finalise; as no plan, all runs.
        const auto report = LegacyThreadMigrator::migrateIfNeeded(project.path());
        ASSERT_TRUE(report);
        EXPECT_EQ(report->state, Report::State::done);
        EXPECT_EQ(report->migratedTakeCount, 1);
        // Chosen afresh from the list, where b is newer, and not taken from the plan, which names
        // a.
        EXPECT_EQ(report->retainedThreadID, "b");
        EXPECT_EQ(json::parse(readText(LegacyThreadMigrator::migrationFileURL(project.path())))["archiveSubdirectory"],
                  stamp);
    }
}

TEST_F(LegacyThreadMigratorTest, EscapingArchiveNameFromAPlanStaysInsideTheArchive) {
    ThreadStore::saveMetas({thread("main", "Main", "2026-02-01T10:00:00Z")}, root);
    writeLegacyState(root, "main", doc("Main"));
    LegacyThreadMigrator::Plan plan;
    plan.migratedAt = Date(clockStart);
    plan.retainedThreadID = "main";
    plan.contentComplete = true;
    // From root/.appdata/threads-archive three steps up lead to the folder that holds the project,
    // so this name would put the archive at dir/escaped.
    plan.archiveSubdirectory = "../../../escaped";
    fs::create_directories(LegacyThreadMigrator::archiveDirectory(root));
    AtomicJSONFile::writeJSON(plan.toJson(), LegacyThreadMigrator::migrationFileURL(root));

    const auto report = LegacyThreadMigrator::migrateIfNeeded(root);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, Report::State::done);
    // The name from the plan is dropped in favour of one made from the migration time, and the run
    // still finishes.
    EXPECT_EQ(report->archivedThreadsDirectory, root / ".appdata/threads-archive" / stamp);
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists(root / "escaped"));
}

}  // namespace
}  // namespace qarn
