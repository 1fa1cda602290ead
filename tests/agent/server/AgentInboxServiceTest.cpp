/*
 * Drives an AgentInboxService over a temporary inbox and checks which files it imports, refuses,
 * moves or leaves in place. The fixture replaces the import, audit and change callbacks with
 * recorders, so a test reads results from vectors, counters and the folder itself. Scans asked for
 * by hand come in pairs: the first lets the service see a file, the second acts on it if it has
 * not changed. Two tests turn watching on and run the main loop instead, so that folder events
 * bring the scans. The service has to be started before files are dropped, since starting makes
 * the inbox.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/protocol/AgentAPIError.h"
#include "agent/server/AgentInboxService.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace inbox_service_test {

namespace fs = std::filesystem;
using Route = AgentInboxService::Route;

// One recordAudit call. The fixture fills it by position, so the fields must keep the order of the
// callback's parameters.
struct AuditCall {
    Route route;
    std::string object;
    AgentAuditOutcome outcome;
    std::optional<int64_t> code;
    std::optional<std::string> detail;
};

// A service over a temporary inbox whose imports are recorded, not performed.
struct InboxFixture {
    testing::TempDir dir;
    fs::path inbox = dir / "Inbox";
    std::shared_ptr<AgentInboxService> service;
    // Filled before failImport runs, so an import that throws is counted here too.
    std::vector<std::pair<std::string, Route>> imported;
    std::vector<AuditCall> audits;
    int changes = 0;
    // Runs inside the import, after the call has been recorded. Tests use it to throw, but also to
    // note the file's size or to create a competing file while the import is under way. Left
    // empty, the import succeeds.
    std::function<void(const fs::path&)> failImport;

    explicit InboxFixture(bool watch = false) : service(AgentInboxService::create(watch)) {
        // With no age to wait for, the need to see a file unchanged in two scans is what holds it
        // back. The test of fresh files raises the window again.
        service->stabilityWindow = 0;
        service->debounceInterval = 0.01;
        service->importFile = [this](const fs::path& file, Route route) {
            imported.emplace_back(file.filename().string(), route);
            if (failImport) failImport(file);
            // The service passes this text on as the audit object of a successful import, for
            // example "object:b.wav".
            return "object:" + file.filename().string();
        };
        service->recordAudit = [this](Route route, const std::string& object, AgentAuditOutcome outcome,
                                      std::optional<int64_t> code, std::optional<std::string> detail) {
            audits.push_back({route, object, outcome, code, std::move(detail)});
        };
        service->onChange = [this] { ++changes; };
    }
    // The callbacks hold a plain pointer to the fixture, and the vectors they write to are
    // declared after the service, so they are destroyed before it. Stopping first keeps a late
    // scan from reaching them.
    ~InboxFixture() { service->stop(); }

    // Writes at most 64 real bytes and stretches the file to the wanted size: for 16777217 bytes,
    // 64 are written and truncate adds the rest. The inbox must exist already, because opening the
    // stream is not checked.
    fs::path drop(const std::string& name, size_t bytes = 4) const {
        fs::path file = inbox / name;
        std::ofstream(file, std::ios::binary) << std::string(std::min<size_t>(bytes, 64), 'x');
        // Large files are sparse: only their size matters here.
        if (bytes > 64) {
            EXPECT_EQ(::truncate(file.c_str(), off_t(bytes)), 0);
        }
        return file;
    }
    // Later than every file here, so nothing is held back as still being written.
    static Date later() { return Date::now().addingTimeInterval(5); }
    // The first scan sees the files; the second finds them unchanged and acts on them.
    std::vector<AgentInboxService::Outcome> scan() {
        // The empty result is a rule under test in itself: a file seen for the first time is not
        // acted on, even with a window of zero.
        EXPECT_TRUE(service->scanNow(later()).empty());
        return service->scanNow(later());
    }
};

// Extensions come without their dot and are matched whatever their case, as "MID" and "AIFF" show.
// An unknown or empty extension has no route, which is why a scan passes over such files.
TEST(AgentInboxServiceTest, RoutesByExtension) {
    struct Case {
        const char* extension;
        std::optional<Route> route;
    };
    for (const Case& c : std::vector<Case>{{"mid", Route::importMidi},
                                           {"MID", Route::importMidi},
                                           {"midi", Route::importMidi},
                                           {"wav", Route::importAudio},
                                           {"AIFF", Route::importAudio},
                                           {"aif", Route::importAudio},
                                           {"mp3", Route::importAudio},
                                           {"m4a", Route::importAudio},
                                           {"caf", Route::importAudio},
                                           {"flac", Route::importAudio},
                                           {"txt", std::nullopt},
                                           {"", std::nullopt}})
        EXPECT_EQ(AgentInboxService::route(c.extension), c.route) << c.extension;
    // These texts equal the names of the API methods that do the same imports.
    EXPECT_EQ(toString(Route::importMidi), "import_midi");
    EXPECT_EQ(toString(Route::importAudio), "import_audio");
}

TEST(AgentInboxServiceTest, StartMakesTheFoldersAndStopForgetsThem) {
    InboxFixture f;
    // The folder "a" does not exist, so the path has to be cleaned as text, not by walking the
    // disk. Plain lexical normalizing would leave "Inbox/", so the directoryPath check below also
    // requires the trailing slash to go.
    ASSERT_TRUE(f.service->start(f.dir / "a" / ".." / "Inbox" / "."));
    EXPECT_TRUE(f.service->isRunning());
    EXPECT_EQ(f.service->directoryPath(), f.inbox.string());
    EXPECT_TRUE(fs::is_directory(f.inbox / "processed"));
    EXPECT_TRUE(fs::is_directory(f.inbox / "failed"));
    EXPECT_FALSE(f.service->lastErrorMessage());
    f.service->stop();
    EXPECT_FALSE(f.service->isRunning());
    EXPECT_FALSE(f.service->directoryPath());
    // Without a folder, a scan is an empty result and not an error.
    EXPECT_TRUE(f.service->scanNow(InboxFixture::later()).empty());

    const fs::path file = f.dir / "plain";
    std::ofstream(file) << "x";
    // A start that fails returns false, keeps its reason in lastErrorMessage and leaves the
    // service not running.
    EXPECT_FALSE(f.service->start(file));
    EXPECT_EQ(f.service->lastErrorMessage(), "Inbox path is not a folder: " + file.string());
    EXPECT_FALSE(f.service->isRunning());
}

TEST(AgentInboxServiceTest, ImportsInNameOrderAndFilesTheResults) {
    InboxFixture f;
    ASSERT_TRUE(f.service->start(f.inbox));
    f.drop("b.wav");
    f.drop("a.mid");
    f.drop("Take.MID");
    f.drop("notes.txt");
    // Has a routed extension but begins with a dot, so it must be left alone, just as notes.txt is
    // for want of a route.
    f.drop(".hidden.mid");
    const auto outcomes = f.scan();
    using Outcome = AgentInboxService::Outcome;
    // The order is by character code, not by alphabet: "T" comes before "a", so Take.MID is first
    // although it was dropped third.
    EXPECT_EQ(outcomes, (std::vector<Outcome>{{"Take.MID", Route::importMidi, true, std::nullopt},
                                              {"a.mid", Route::importMidi, true, std::nullopt},
                                              {"b.wav", Route::importAudio, true, std::nullopt}}));
    // One call for the scan that acted, not one for each of its three files.
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(f.service->processedCount(), 3);
    for (const char* name : {"Take.MID", "a.mid", "b.wav"}) {
        EXPECT_TRUE(fs::exists(f.inbox / "processed" / name)) << name;
        EXPECT_FALSE(fs::exists(f.inbox / name)) << name;
    }
    EXPECT_TRUE(fs::exists(f.inbox / "notes.txt"));
    EXPECT_TRUE(fs::exists(f.inbox / ".hidden.mid"));
    ASSERT_EQ(f.audits.size(), 3u);
    EXPECT_EQ(f.audits[2].route, Route::importAudio);
    // The object is what the import returned, while the detail is the name the file ended up with
    // in processed.
    EXPECT_EQ(f.audits[2].object, "object:b.wav");
    EXPECT_EQ(f.audits[2].outcome, AgentAuditOutcome::ok);
    EXPECT_EQ(f.audits[2].detail, "b.wav");
    EXPECT_FALSE(f.audits[2].code);

    // Nothing left to act on: no outcome, no change call.
    EXPECT_TRUE(f.scan().empty());
    EXPECT_EQ(f.changes, 1);
}

TEST(AgentInboxServiceTest, FreshFilesWaitForTheStabilityWindow) {
    InboxFixture f;
    ASSERT_TRUE(f.service->start(f.inbox));
    f.service->stabilityWindow = 0.5;
    const fs::path file = f.drop("fresh.mid");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The nanoseconds matter: dropping them could lose almost a second, more than the window of
    // 0.5, and the scan meant to be 0.6 after the change could fall before it.
    const Date modified = Date::fromUnix(double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9);
    // 0.2 is inside the window of 0.5, so the file waits. This scan still counts as the first
    // sighting, which lets the one at 0.6 act at once.
    EXPECT_TRUE(f.service->scanNow(modified.addingTimeInterval(0.2)).empty());
    EXPECT_EQ(f.changes, 0);
    EXPECT_EQ(f.service->scanNow(modified.addingTimeInterval(0.6)).size(), 1u);
}

TEST(AgentInboxServiceTest, NameClashesInProcessedGetATimeStamp) {
    InboxFixture f;
    ASSERT_TRUE(f.service->start(f.inbox));
    // Takes the name in advance, so even the first import has to find another.
    std::ofstream(f.inbox / "processed" / "song.mid") << "old";
    f.drop("song.mid");
    f.scan();
    f.drop("song.mid");
    f.scan();
    ASSERT_EQ(f.audits.size(), 2u);
    // The stamp goes between stem and extension, so the moved file keeps its type.
    const std::regex first(R"(song-\d{8}-\d{6}\.mid)");
    ASSERT_TRUE(f.audits[0].detail);
    EXPECT_TRUE(std::regex_match(*f.audits[0].detail, first)) << *f.audits[0].detail;
    EXPECT_TRUE(fs::exists(f.inbox / "processed" / *f.audits[0].detail));
    ASSERT_TRUE(f.audits[1].detail);
    // Within the same second the stamp repeats and a counter follows; otherwise a new stamp.
    EXPECT_TRUE(std::regex_match(*f.audits[1].detail, std::regex(R"(song-\d{8}-\d{6}(-2)?\.mid)")))
        << *f.audits[1].detail;
    // The old file and the two imports: none of them replaced another.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.inbox / "processed"), fs::directory_iterator()), 3);
}

TEST(AgentInboxServiceTest, RefusalsAreReportedOncePerFile) {
    InboxFixture f;
    ASSERT_TRUE(f.service->start(f.inbox));
    const size_t limit = size_t(16777216);
    // The limit itself is still accepted; one byte more is refused.
    f.drop("exact.mid", limit);
    const fs::path big = f.drop("big.mid", limit + 1);
    // The target was never created. The link itself is judged, so it is refused as a link and not
    // reported as a missing file.
    fs::create_symlink(f.dir / "elsewhere.mid", f.inbox / "link.mid");
    const auto outcomes = f.scan();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0], (AgentInboxService::Outcome{"big.mid", Route::importMidi, false,
                                                       "File exceeds the 16777216-byte limit."}));
    EXPECT_TRUE(outcomes[1].succeeded);  // exact.mid
    EXPECT_EQ(outcomes[2],
              (AgentInboxService::Outcome{"link.mid", Route::importMidi, false, "Symbolic links are not processed."}));
    ASSERT_EQ(f.audits.size(), 3u);
    EXPECT_EQ(f.audits[0].code, -32006);
    // No import ran, so there is no returned object to name; the audit uses "inbox:" and the file
    // name instead.
    EXPECT_EQ(f.audits[0].object, "inbox:big.mid");
    EXPECT_EQ(f.audits[0].outcome, AgentAuditOutcome::failed);
    EXPECT_EQ(f.audits[2].code, -32005);
    EXPECT_EQ(f.service->failedCount(), 2);
    // A refused file stays in the inbox, unlike one whose import failed, which moves into failed.
    EXPECT_TRUE(fs::exists(big));
    EXPECT_TRUE(fs::is_symlink(f.inbox / "link.mid"));

    // Left where they are, and not reported again while they stay the same.
    EXPECT_TRUE(f.scan().empty());
    EXPECT_EQ(f.service->failedCount(), 2);
    EXPECT_EQ(f.audits.size(), 3u);
    // A changed file is a new case.
    std::ofstream(big, std::ios::app) << "more";
    // The changed file again needs two scans, the first of them empty. It is still over the limit,
    // so the count goes from 2 to 3.
    EXPECT_EQ(f.scan().size(), 1u);
    EXPECT_EQ(f.service->failedCount(), 3);
}

TEST(AgentInboxServiceTest, FailedImportsMoveIntoFailed) {
    InboxFixture f;
    ASSERT_TRUE(f.service->start(f.inbox));
    f.failImport = [](const fs::path& file) {
        // An API error brings a code along, here -32010. The plain exception below has only its
        // text, so its audit entry carries no code.
        if (file.filename() == "bad.mid") throw AgentAPIError::ioFailure("Cannot parse MIDI file: broken");
        if (file.filename() == "odd.wav") throw std::runtime_error("odd failure");
    };
    f.drop("bad.mid");
    f.drop("odd.wav");
    const auto outcomes = f.scan();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].detail, "Cannot parse MIDI file: broken");
    EXPECT_EQ(f.audits[0].code, -32010);
    EXPECT_EQ(f.audits[0].object, "inbox:bad.mid");
    EXPECT_EQ(f.audits[1].detail, "odd failure");
    EXPECT_FALSE(f.audits[1].code);
    EXPECT_TRUE(fs::exists(f.inbox / "failed" / "bad.mid"));
    EXPECT_TRUE(fs::exists(f.inbox / "failed" / "odd.wav"));
    EXPECT_EQ(f.service->failedCount(), 2);
    EXPECT_EQ(f.service->processedCount(), 0);
}

TEST(AgentInboxServiceTest, AFileThatCannotLeaveTheFolderIsActedOnOnce) {
    struct Case {
        const char* name;
        bool importFails;
        const char* subfolder;
    };
    // Both ways out of the inbox are tried: into processed after a success and into failed after a
    // failure.
    for (const Case& c : {Case{"once.mid", false, "processed"}, Case{"bad.mid", true, "failed"}}) {
        InboxFixture f;
        ASSERT_TRUE(f.service->start(f.inbox));
        if (c.importFails) f.failImport = [](const fs::path&) { throw std::runtime_error("unreadable"); };
        // Files where the subfolders should be: no move can succeed.
        fs::remove(f.inbox / "processed");
        fs::remove(f.inbox / "failed");
        std::ofstream(f.inbox / "processed") << "x";
        std::ofstream(f.inbox / "failed") << "x";
        f.drop(c.name);
        const auto outcomes = f.scan();
        ASSERT_EQ(outcomes.size(), 1u) << c.name;
        // Only the start of the message is compared, because the reason after the colon comes from
        // the failed move.
        const std::string moveFailure = std::string("Cannot move ") + c.name + " into " + c.subfolder + "/: ";
        ASSERT_TRUE(f.service->lastErrorMessage());
        EXPECT_TRUE(f.service->lastErrorMessage()->starts_with(moveFailure)) << *f.service->lastErrorMessage();
        ASSERT_EQ(f.audits.size(), 1u);
        // An import that succeeded counts and is audited as one; the failed move is its detail.
        EXPECT_EQ(outcomes[0].succeeded, !c.importFails);
        EXPECT_EQ(f.audits[0].outcome, c.importFails ? AgentAuditOutcome::failed : AgentAuditOutcome::ok);
        EXPECT_EQ(f.service->processedCount(), c.importFails ? 0 : 1);
        EXPECT_EQ(f.service->failedCount(), c.importFails ? 1 : 0);
        if (!c.importFails) {
            EXPECT_EQ(f.audits[0].object, std::string("object:") + c.name);
            ASSERT_TRUE(f.audits[0].detail);
            EXPECT_TRUE(f.audits[0].detail->starts_with(moveFailure)) << *f.audits[0].detail;
        }
        EXPECT_TRUE(fs::exists(f.inbox / c.name));
        // Not imported again while it stays as it is.
        EXPECT_TRUE(f.scan().empty());
        // The file still lies in the inbox after two rounds of scans. One import shows that the
        // service remembers having handled it.
        EXPECT_EQ(f.imported.size(), 1u);
        EXPECT_EQ(f.audits.size(), 1u);
    }
}

TEST(AgentInboxServiceTest, AFileStillBeingWrittenWaitsUntilTwoScansSeeItUnchanged) {
    InboxFixture f;
    ASSERT_TRUE(f.service->start(f.inbox));
    std::vector<uintmax_t> importedSizes;
    // Used here to observe: it notes the size at import and does not throw, so the import
    // succeeds.
    f.failImport = [&](const fs::path& file) { importedSizes.push_back(fs::file_size(file)); };
    std::ofstream writer(f.inbox / "take.wav", std::ios::binary);
    // The flush makes the bytes visible in the file's size while the writer stays open.
    writer << std::string(1000, 'a') << std::flush;
    EXPECT_TRUE(f.service->scanNow(InboxFixture::later()).empty());
    writer << std::string(1000, 'b') << std::flush;
    // Grown since the last scan: still waiting.
    EXPECT_TRUE(f.service->scanNow(InboxFixture::later()).empty());
    EXPECT_TRUE(importedSizes.empty());
    writer.close();
    // The scans saw 1000, then 2000, then 2000 bytes. The last two agree, so this one imports.
    const auto outcomes = f.service->scanNow(InboxFixture::later());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].succeeded);
    EXPECT_EQ(importedSizes, std::vector<uintmax_t>{2000});
    EXPECT_EQ(fs::file_size(f.inbox / "processed" / "take.wav"), 2000u);
}

TEST(AgentInboxServiceTest, AWatchedFileIsImportedWhenItsWriterClosesIt) {
    InboxFixture f(true);
    // Only a folder event can bring the next scan within the test's time.
    f.service->recheckInterval = 3600;
    ASSERT_TRUE(f.service->start(f.inbox));
    std::vector<uintmax_t> importedSizes;
    f.failImport = [&](const fs::path& file) { importedSizes.push_back(fs::file_size(file)); };
    std::ofstream writer(f.inbox / "take.wav", std::ios::binary);
    writer << std::string(1000, 'a') << std::flush;
    // The creation was seen and scanned; a pause in the writing is no end of it.
    MainLoop::shared().runFor(0.3);
    EXPECT_TRUE(importedSizes.empty());
    writer << std::string(1000, 'b');
    writer.close();
    // Waits for the moved file and not just for the import, so the whole path from event to
    // processed has run.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return fs::exists(f.inbox / "processed" / "take.wav"); },
                                            qarn::testing::kPatience));
    // An import during the pause would have noted 1000.
    EXPECT_EQ(importedSizes, std::vector<uintmax_t>{2000});
}

TEST(AgentInboxServiceTest, AMoveNeverReplacesAFileThatAppearedInProcessed) {
    InboxFixture f;
    ASSERT_TRUE(f.service->start(f.inbox));
    // Another program takes the name while the import runs.
    f.failImport = [&](const fs::path&) { std::ofstream(f.inbox / "processed" / "song.mid") << "theirs"; };
    f.drop("song.mid", 4);
    const auto outcomes = f.scan();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].succeeded);
    std::ifstream theirs(f.inbox / "processed" / "song.mid");
    // The name was free when the import began, so a check made before the import would be out of
    // date. The move itself must refuse to overwrite.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
    ASSERT_TRUE(f.audits.at(0).detail);
    EXPECT_TRUE(std::regex_match(*f.audits[0].detail, std::regex(R"(song-\d{8}-\d{6}\.mid)"))) << *f.audits[0].detail;
    // Tells the two files apart by size: the dropped one has 4 bytes, the competing one 6.
    EXPECT_EQ(fs::file_size(f.inbox / "processed" / *f.audits[0].detail), 4u);
}

TEST(AgentInboxServiceTest, OtherUsersFilesAndFoldersAreRefused) {
    // Changing a file's owner needs root, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give files away";
    InboxFixture f;
    ASSERT_TRUE(f.service->start(f.inbox));
    const fs::path file = f.drop("theirs.mid");
    // The id only has to differ from that of the root user running the test.
    ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
    const auto outcomes = f.scan();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].detail, "Files of other users are not processed.");
    EXPECT_TRUE(f.imported.empty());
    EXPECT_TRUE(fs::exists(file));

    const fs::path foreign = f.dir / "Foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    // Ownership of the folder itself is checked at start, before anything in it is looked at.
    EXPECT_FALSE(f.service->start(foreign));
    EXPECT_EQ(f.service->lastErrorMessage(), "Inbox folder is not owned by the current user: " + foreign.string());
}

TEST(AgentInboxServiceTest, FolderEventsDriveScansAndARemovedFolderComesBack) {
    InboxFixture f(true);
    ASSERT_TRUE(f.service->start(f.inbox));
    EXPECT_FALSE(f.service->lastErrorMessage());
    f.drop("dropped.mid");
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return fs::exists(f.inbox / "processed" / "dropped.mid"); },
                                            qarn::testing::kPatience));

    // Takes the subfolders and the processed file along with the inbox. The service has to make
    // all three folders again without a new start.
    fs::remove_all(f.inbox);
    EXPECT_TRUE(MainLoop::shared().runUntil(
        [&] { return fs::is_directory(f.inbox / "processed") && fs::is_directory(f.inbox / "failed"); }, 10));
    EXPECT_TRUE(f.service->isRunning());
    f.drop("again.mid");
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return fs::exists(f.inbox / "processed" / "again.mid"); },
                                            qarn::testing::kPatience));
    // The count outlives the folder: dropped.mid still counts beside again.mid although its file
    // is gone.
    EXPECT_EQ(f.service->processedCount(), 2);
}

}  // namespace inbox_service_test
}  // namespace qarn
