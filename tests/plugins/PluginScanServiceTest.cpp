/*
 * Tests the service that launches a plug-in scanner, reads its output lines and then publishes,
 * caches or blacklists. No process is started: a scripted scanner answers each launch and records
 * its arguments and skip file. The "PROBE-VST3" line names the bundle to blame when a run goes
 * wrong. After a crash that bundle is blacklisted, after a time-out it is only skipped for the
 * current scan, and in both cases the service may run again. Catalogue, blacklist, settings and
 * skip files share one temporary folder, so building another service on it acts as the next
 * program start.
 */
#include "plugins/PluginScanService.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "platform/UUID.h"
#include "plugins/InstalledPluginList.h"
#include "plugins/PluginInstantiationGuard.h"
#include "plugins/PluginManagerStore.h"
#include "plugins/PluginScanSettings.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::kPatience;

PluginDescriptor vst3Plugin(const std::string& tag, const std::string& maker = "Maker") {
    return PluginDescriptor{
        "vst3:" + tag, PluginFormat::vst3, "Plug " + tag, maker, "1.0", "/x/" + tag + ".vst3", "Fx", false, false};
}

// Builds one list line as the service parses it: the format word, a space and the descriptor as
// JSON.
std::string line(const PluginDescriptor& descriptor) {
    return (descriptor.format == PluginFormat::au ? "AU " : "VST3 ") + json::write(descriptor.toJson());
}

ScannerRunResult finishedRun(const std::vector<PluginDescriptor>& found) {
    ScannerRunResult result;
    for (const auto& descriptor : found) result.lines.push_back(line(descriptor));
    // This closing line marks the list as complete. Without it the plug-ins are still published,
    // but the catalogue is not written.
    result.lines.push_back("DONE");
    return result;
}

// A run that dies (the scanner's own crash exit) while probing `bundle`, after listing `found`.
ScannerRunResult crashedRun(const std::vector<PluginDescriptor>& found, const std::optional<std::string>& bundle) {
    ScannerRunResult result;
    for (const auto& descriptor : found) result.lines.push_back(line(descriptor));
    // Comes after the list lines, as the last thing written before the death. Without a bundle
    // there is nobody to blame.
    if (bundle) result.lines.push_back("PROBE-VST3 " + *bundle);
    result.exitCode = 139;
    return result;
}

// Unlike a crash, this result has timedOut and a killer signal set and lists no plug-ins. Without
// a bundle it has no lines at all.
ScannerRunResult hungRun(const std::optional<std::string>& bundle) {
    ScannerRunResult result;
    if (bundle) result.lines = {"VST3-BUNDLE " + *bundle, "PROBE-VST3 " + *bundle};
    result.exitCode = 15;
    result.killerSignal = 15;
    result.timedOut = true;
    return result;
}

// Stands in for the launcher: answers each run from a script (the last entry over and over) and
// keeps what each run was given. `during`, when set, runs inside each run, while its skip file is
// there.
struct FakeScanner {
    // Guards the records, because a scan started in the background calls the launcher on another
    // thread than the test's.
    std::mutex lock;
    std::vector<ScannerRunResult> script;
    std::vector<std::vector<std::string>> arguments;
    std::vector<std::string> skipFiles;
    std::function<void(const std::vector<std::string>&, const CancellationToken&)> during;

    // The returned function keeps a pointer to this object, so the scanner must outlive each
    // service that uses it. In the fixture it does, being a member, while the services are locals
    // of the tests.
    PluginScanService::Launcher launcher() {
        return [this](const fs::path& executable, const std::vector<std::string>& args,
                      const CancellationToken& cancellation) {
            ScannerRunResult result;
            std::function<void(const std::vector<std::string>&, const CancellationToken&)> hook;
            {
                std::lock_guard guard(lock);
                EXPECT_EQ(executable, fs::path("/opt/fake/QarnPluginScanner"));
                arguments.push_back(args);
                std::string skip = "(no skip file)";
                // The skip file exists only during its run, so its text has to be read here. The
                // placeholder remains if no file was passed or it could not be read.
                if (args.size() >= 2 && args[0] == "--skip-file") {
                    try {
                        skip = readFile(args[1]);
                    } catch (const FileError&) {}
                }
                skipFiles.push_back(skip);
                // The call was recorded above, so the size is at least 1. With a script of two
                // entries, calls 1, 2 and 3 get entries 0, 1 and 1. The script must not be empty:
                // the index would wrap round and at() would throw.
                const std::size_t index = std::min(arguments.size(), script.size()) - 1;
                result = script.at(index);
                // Copied under the lock but called after it is released, as a hook may wait for a
                // long time and runs() needs the same lock.
                hook = during;
            }
            if (hook) hook(args, cancellation);
            return result;
        };
    }
    std::size_t runs() {
        std::lock_guard guard(lock);
        return arguments.size();
    }
};

class PluginScanServiceTest : public ::testing::Test {
protected:
    // The temporary folder is also the application-support root, where the debug log goes.
    PluginScanServiceTest() { AppPaths::resetForTesting(); }
    // The body runs before the members are destroyed, so the temporary folder still exists during
    // both resets.
    ~PluginScanServiceTest() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    // Each service starts with a blank blacklist store, so what it knows right after construction
    // was read from the folder.
    std::shared_ptr<PluginScanService> makeService(PluginScanService::ScannerOptions options = {},
                                                   bool scannerPresent = true) {
        auto provider = [this] {
            std::lock_guard guard(fingerprintLock);
            return fingerprint;
        };
        PluginScanService::Locator locator = [scannerPresent]() -> std::optional<fs::path> {
            // Stands for a scanner that is not installed; a scan then ends with the outcome
            // "no-scanner".
            if (!scannerPresent) return std::nullopt;
            return fs::path("/opt/fake/QarnPluginScanner");
        };
        return std::make_shared<PluginScanService>(std::make_shared<PluginBlacklistStore>(),
                                                   PluginScanStorage(temp.path()), fake.launcher(), provider,
                                                   std::move(options), locator);
    }
    // An empty folder and a scanner that has not run yet, for the next case of a table.
    void startOver() {
        // This deletes the folder itself too, so it is created again under the same path for the
        // next service.
        fs::remove_all(temp.path());
        fs::create_directories(temp.path());
        std::lock_guard guard(fake.lock);
        // The script and the hook are left as they are, so a test may set them once for a whole
        // table.
        fake.arguments.clear();
        fake.skipFiles.clear();
    }
    fs::path catalogFile() const { return temp / "plugin-catalog.json"; }
    void writeCatalog(const PluginCatalogSnapshot& snapshot) const {
        writeFileAtomically(catalogFile(), snapshot.encode());
    }
    std::vector<std::string> leftSkipFiles() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(temp.path())) {
            const std::string name = item.path().filename().string();
            if (name.starts_with("scan-skip-")) names.push_back(name);
        }
        return names;
    }

    testing::TempDir temp{true};
    FakeScanner fake;
    std::mutex fingerprintLock;
    // Stored with the catalogue after a complete scan. A catalogue that carries another value does
    // not spare the next scan.
    std::string fingerprint = "fp-1";
};

// An instantiation that never returned left its breadcrumb: the next start blacklists the plug-in
// and saves the blacklist.
TEST_F(PluginScanServiceTest, ABreadcrumbFromTheLastStartBlacklistsThePlugin) {
    const std::string fingerprint = "vst3:0123456789abcdef0123456789abcdef";
    // Made with new and left alive, because its destructor would remove the breadcrumb, which a
    // program that died in the middle could not do.
    auto* leftBehind = new PluginInstantiationGuard(temp.path(), fingerprint);
    auto service = makeService();
    auto entry = service->blacklist().entry(fingerprint);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->reason, PluginBlacklistReason::instantiateCrash);
    // Read from disk with a separate store, which shows that the service saved the entry and did
    // not only hold it in memory.
    PluginBlacklistStore reread;
    reread.load(temp / PluginBlacklistStore::fileName);
    EXPECT_TRUE(reread.isBlocked(fingerprint));
    // The crumb is gone: the guard's own removal later finds nothing to remove.
    delete leftBehind;
    auto again = makeService();
    // The first start used up the breadcrumb. If it were still there, this start would raise the
    // count to 2.
    EXPECT_EQ(again->blacklist().entry(fingerprint)->crashCount, 1);
}

TEST_F(PluginScanServiceTest, ACrashWithACulpritBlacklistsItAndScansAgainWithoutIt) {
    const PluginDescriptor a = vst3Plugin("a");
    fake.script = {crashedRun({a}, "/x/Bad.vst3"), finishedRun({a})};
    auto service = makeService();
    // Recorded before the scan, so it must already appear in the skip file of the first run.
    service->blacklist().recordManual("au:1-2-3", PluginFormat::au, "Blocked");
    service->performScan();

    EXPECT_EQ(service->lastOutcome(), "scanned-after-crash");
    EXPECT_EQ(service->lastCrashRounds(), 1);
    EXPECT_EQ(service->lastTimeoutRounds(), 0);
    EXPECT_EQ(service->launcherCallCount(), 2);
    const std::vector<PluginBlacklistEntry> entries = service->blacklist().allEntries();
    ASSERT_EQ(entries.size(), 2u);
    const PluginBlacklistEntry& crash = entries[1];
    // The fingerprint is "vst3path:" plus the path from the probe line, and the name is the last
    // part of that path. No descriptor of the bundle is needed.
    EXPECT_EQ(crash.fingerprint, "vst3path:/x/Bad.vst3");
    EXPECT_EQ(crash.format, PluginFormat::vst3);
    EXPECT_EQ(crash.name, "Bad.vst3");
    EXPECT_EQ(crash.reason, PluginBlacklistReason::scanCrash);
    EXPECT_EQ(crash.crashCount, 1);
    // The blacklist first, then what this scan skips; the second run skips the culprit.
    EXPECT_EQ(fake.skipFiles, (std::vector<std::string>{"au:1-2-3", "au:1-2-3\nvst3path:/x/Bad.vst3"}));
    EXPECT_TRUE(leftSkipFiles().empty());
    // The saved file must match the table in memory entry by entry, including the dates.
    PluginBlacklistStore saved;
    saved.load(temp / "plugin-blacklist.json");
    EXPECT_EQ(saved.allEntries(), entries);

    // The list comes from the second, complete run. Plug-in "a" was listed by both runs and
    // appears once.
    EXPECT_EQ(service->plugins.get(), std::vector<PluginDescriptor>{a});
    EXPECT_FALSE(service->isScanning.get());
    const PluginCatalogSnapshot cached = PluginCatalogSnapshot::decode(readFile(catalogFile()));
    EXPECT_EQ(cached.schema, 2);
    EXPECT_EQ(cached.fingerprint, "fp-1");
    EXPECT_EQ(cached.plugins, std::vector<PluginDescriptor>{a});
    EXPECT_EQ(service->lastScanDate(), cached.scannedAt);
}

TEST_F(PluginScanServiceTest, ThreeTimeOutsGiveUpAndKeepTheCatalogue) {
    const PluginDescriptor old = vst3Plugin("old");
    // "fp-0" differs from the fixture's "fp-1", so this catalogue cannot satisfy performScan() and
    // the scanner really is launched.
    writeCatalog(PluginCatalogSnapshot("fp-0", {old}, Date(100)));
    const std::string cacheBytes = readFile(catalogFile());
    // The fourth entry would succeed. It is there to show that the service gives up after three
    // time-outs and never asks for it.
    fake.script = {hungRun("/x/H1.vst3"), hungRun("/x/H2.vst3"), hungRun("/x/H3.vst3"), finishedRun({})};
    auto service = makeService();
    // The constructor publishes the stored list even though its fingerprint is out of date, so
    // there is something to show until a scan succeeds.
    EXPECT_EQ(service->plugins.get(), std::vector<PluginDescriptor>{old});

    AIDebug::enabled = true;
    testing::LogCapture log;
    service->performScan();

    EXPECT_EQ(service->lastOutcome(), "scan-timeout");
    EXPECT_EQ(service->lastTimeoutRounds(), 3);
    EXPECT_EQ(service->lastCrashRounds(), 0);
    EXPECT_EQ(fake.runs(), 3u);
    // Each time-out adds its bundle to the next skip file: nothing, then H1, then H1 and H2. H3
    // ends the scan, so no run skips it.
    EXPECT_EQ(fake.skipFiles,
              (std::vector<std::string>{"", "vst3path:/x/H1.vst3", "vst3path:/x/H1.vst3\nvst3path:/x/H2.vst3"}));
    // A time-out skips a bundle for the rest of this scan only and leaves no lasting block.
    EXPECT_EQ(service->blacklist().count(), 0u);
    // Compared byte for byte: the old catalogue is not even written again.
    EXPECT_EQ(readFile(catalogFile()), cacheBytes);
    EXPECT_EQ(service->plugins.get(), std::vector<PluginDescriptor>{old});
    EXPECT_FALSE(service->isScanning.get());
    EXPECT_TRUE(leftSkipFiles().empty());
    EXPECT_TRUE(log.contains("[PluginScan] ⏱ timeout round=2 culprit=vst3path:/x/H2.vst3"));
    EXPECT_TRUE(log.contains("[PluginScan] ✗ scan-timeout rounds=3 — keep previous catalog"));
}

TEST_F(PluginScanServiceTest, TimeOutRoundsEndEarlyOrRecover) {
    const PluginDescriptor a = vst3Plugin("a");
    // Another run makes sense only when there is something new to skip. Without a probe line the
    // scan stops after one run, and a bundle that hangs although it was skipped stops it after
    // two. In the last case three runs are one hang, one crash and one clean run: the time-out
    // count stays 1, and the outcome names the time-out rather than the crash.
    const struct Case {
        const char* name;
        std::vector<ScannerRunResult> script;
        std::string outcome;
        std::size_t runs;
        std::int64_t timeoutRounds;
    } cases[] = {
        {"no probe line", {hungRun(std::nullopt)}, "scan-timeout", 1, 1},
        {"the same bundle hangs again", {hungRun("/x/H.vst3"), hungRun("/x/H.vst3")}, "scan-timeout", 2, 2},
        {"a clean run after a hang", {hungRun("/x/H.vst3"), finishedRun({a})}, "scanned-after-timeout", 2, 1},
        {"a hang, then a crash, then a clean run",
         {hungRun("/x/H.vst3"), crashedRun({}, "/x/C.vst3"), finishedRun({a})},
         "scanned-after-timeout",
         3,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        fake.script = c.script;
        auto service = makeService();
        service->performScan();
        EXPECT_EQ(service->lastOutcome(), c.outcome);
        EXPECT_EQ(fake.runs(), c.runs);
        EXPECT_EQ(service->lastTimeoutRounds(), c.timeoutRounds);
        // Keys skipped for a hang never reach the blacklist.
        for (const auto& entry : service->blacklist().allEntries()) EXPECT_EQ(entry.fingerprint, "vst3path:/x/C.vst3");
        // Each of the recovering cases ends with a complete list, so only the scans that gave up
        // leave no catalogue.
        EXPECT_EQ(fs::exists(catalogFile()), c.outcome != "scan-timeout");
    }
}

// A quit while the scanner hangs cuts the run at once; what the cut run showed (a probe line, a
// death by signal) is held against no plug-in, and no scan starts after.
TEST_F(PluginScanServiceTest, ClosingCutsTheScanUnderWayAndStartsNoOther) {
    ScannerRunResult killed;
    killed.lines = {"VST3-BUNDLE /x/H.vst3", "PROBE-VST3 /x/H.vst3"};
    killed.exitCode = SIGKILL;
    killed.killerSignal = SIGKILL;
    fake.script = {killed};
    std::promise<void> running;
    // Becomes true only if the sleep is cut short by the cancellation. Sleeping the full four
    // times kPatience leaves it false.
    std::atomic<bool> cut{false};
    fake.during = [&](const std::vector<std::string>&, const CancellationToken& cancellation) {
        // Tells the test that the run is under way. A promise can be fulfilled once only, so a
        // second run would throw here.
        running.set_value();
        // Hangs as a plug-in would, until the quit.
        cut = !cancellation.sleep(4 * kPatience);
    };
    auto service = makeService();
    // Starts the scan in the background, as this thread is needed to call close().
    service->scanNow();
    // Waits until the launcher has been entered; closing earlier might stop the scan before there
    // was a run to cut.
    ASSERT_EQ(running.get_future().wait_for(std::chrono::duration<double>(kPatience)), std::future_status::ready);
    service->close();
    // Read directly after close(), which therefore has to wait until the cut run has returned.
    EXPECT_TRUE(cut);
    EXPECT_EQ(fake.runs(), 1u);
    EXPECT_EQ(service->blacklist().count(), 0u);
    EXPECT_FALSE(fs::exists(temp / PluginBlacklistStore::fileName));
    // The cut scan leaves the outcome at its initial value, as if no scan had taken place.
    EXPECT_EQ(service->lastOutcome(), "never");
    EXPECT_EQ(service->lastCrashRounds(), 0);
    EXPECT_FALSE(fs::exists(catalogFile()));
    EXPECT_TRUE(leftSkipFiles().empty());
    // The flag falls only while the main loop runs, so it is awaited and not read at once.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !service->isScanning.get(); }, kPatience));

    // After close() each of the three ways to start a scan does nothing, and the number of runs
    // stays 1.
    service->scanNow();
    service->forceRescan();
    service->performScan();
    EXPECT_EQ(fake.runs(), 1u);
}

// A skip file lasts as long as its round. Those a killed program left go when the next service
// starts; one that a running round holds stays, whichever program runs it; other names stay.
TEST_F(PluginScanServiceTest, SkipFilesOfRoundsThatNoLongerRunGoAtStart) {
    // The form that the clean-up recognises: the prefix, a complete UUID and ".txt".
    const auto skipName = [](std::string uuid) { return "scan-skip-" + uuid + ".txt"; };
    // A UUID in lower case must be recognised as well.
    std::string lower = UUID::random().string();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    enum class Kind { file, held, folder, link };
    // A file goes only if it is a regular file, nobody holds its lock and its whole name has the
    // right form. The last three names fail on that form: no UUID, an extra ending, and a UUID
    // that lacks its first character.
    const struct Case {
        std::string name;
        Kind kind;
        bool stays;
    } cases[] = {
        {skipName(UUID::random().string()), Kind::file, false},
        {skipName(lower), Kind::file, false},
        {skipName(UUID::random().string()), Kind::held, true},
        {skipName(UUID::random().string()), Kind::folder, true},
        {skipName(UUID::random().string()), Kind::link, true},
        {"scan-skip-notes.txt", Kind::file, true},
        {skipName(UUID::random().string()) + ".bak", Kind::file, true},
        {skipName(UUID::random().string().substr(1)), Kind::file, true},
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        const fs::path path = temp / c.name;
        if (c.kind == Kind::folder) {
            fs::create_directory(path);
        } else if (c.kind == Kind::link) {
            // The link's target is written after this loop. Neither the link nor the target may be
            // removed.
            fs::create_symlink(temp / "elsewhere.txt", path);
        } else {
            writeFileAtomically(path, "vst3path:/x/A.vst3");
        }
        // As a round of another program holds the file it runs with.
        if (c.kind == Kind::held) {
            held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            // A flock lock belongs to the open file and not to the process, so this descriptor
            // also conflicts with one that the service opens itself. That lets one process play
            // both programs.
            ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
        }
    }
    std::ofstream(temp / "elsewhere.txt") << "a user's file";
    auto service = makeService();
    for (const Case& c : cases) {
        // symlink_status() looks at the link itself, while exists() would follow it and report on
        // the target.
        EXPECT_EQ(fs::symlink_status(temp / c.name).type() != fs::file_type::not_found, c.stays) << c.name;
    }
    EXPECT_TRUE(fs::exists(temp / "elsewhere.txt"));
    // Closing the descriptors releases the locks.
    for (const int fd : held) ::close(fd);
    // Its round over, the held one goes at the next start.
    service = makeService();
    // Index 2 is the held file of the table, so the order of the cases matters here.
    EXPECT_FALSE(fs::exists(temp / cases[2].name));
}

// Another service starting on the same folder while a round runs leaves that round's file whole.
TEST_F(PluginScanServiceTest, AStartBesideARunningRoundKeepsItsSkipFile) {
    fake.script = {finishedRun({})};
    std::optional<std::string> seenDuringRound;
    fake.during = [&](const std::vector<std::string>& args, const CancellationToken&) {
        // Builds and at once destroys a second service on the same folder, from inside the running
        // round. Its start-up clean-up meets the skip file of this round.
        makeService().reset();
        try {
            seenDuringRound = readFile(args.at(1));
        } catch (const FileError&) {}
    };
    auto service = makeService();
    service->blacklist().recordManual("au:1-2-3", PluginFormat::au, "Blocked");
    service->performScan();
    // The text is compared, not just the presence of the file, so an emptied or rewritten file
    // would fail too.
    EXPECT_EQ(seenDuringRound, std::optional<std::string>("au:1-2-3"));
    EXPECT_TRUE(leftSkipFiles().empty());
}

TEST_F(PluginScanServiceTest, APartialListIsPublishedButNeverCached) {
    const PluginDescriptor a = vst3Plugin("a");
    const PluginDescriptor b = vst3Plugin("b");
    // Ends with status 0 but without "DONE", as when a plug-in calls exit: not the whole list.
    ScannerRunResult endedEarly = finishedRun({b});
    // Replaces the closing "DONE" and leaves the exit code as finishedRun() set it.
    endedEarly.lines.back() = "PROBE-VST3 /x/Exit.vst3";
    fake.script = {endedEarly};
    auto early = makeService();
    early->performScan();
    EXPECT_EQ(early->lastOutcome(), "scanned");
    EXPECT_EQ(fake.runs(), 1u);
    EXPECT_EQ(early->plugins.get(), std::vector<PluginDescriptor>{b});
    EXPECT_FALSE(fs::exists(catalogFile()));
    // The first service goes before its folder is emptied for the next one.
    early.reset();
    startOver();

    // Dies with no probe line to blame: nothing to skip, so no second run.
    fake.script = {crashedRun({a}, std::nullopt)};
    auto service = makeService();
    service->performScan();
    // The outcome does not tell a partial list from a whole one; only the missing catalogue file
    // shows the difference.
    EXPECT_EQ(service->lastOutcome(), "scanned");
    EXPECT_EQ(fake.runs(), 1u);
    EXPECT_EQ(service->plugins.get(), std::vector<PluginDescriptor>{a});
    EXPECT_FALSE(fs::exists(catalogFile()));

    // Eight crashes, each on another bundle: the eighth run's list is shown, not cached.
    fake.arguments.clear();
    // The script index follows from the number of recorded calls, so clearing the records makes
    // the new script start at its first entry.
    fake.skipFiles.clear();
    fake.script.clear();
    for (int i = 1; i <= 8; ++i) fake.script.push_back(crashedRun({b}, "/x/C" + std::to_string(i) + ".vst3"));
    // A ninth run would complete the list. It is never reached, because the scan stops at the
    // eighth crash.
    fake.script.push_back(finishedRun({a, b}));
    service->performScan();
    EXPECT_EQ(service->lastOutcome(), "scanned-after-crash");
    EXPECT_EQ(service->lastCrashRounds(), 8);
    EXPECT_EQ(fake.runs(), 8u);
    EXPECT_EQ(service->blacklist().count(), 8u);
    EXPECT_EQ(service->plugins.get(), std::vector<PluginDescriptor>{b});
    EXPECT_FALSE(fs::exists(catalogFile()));
    // The service counts over its whole life: one run from the scan before plus eight from this
    // one. The fake's own count was cleared in between.
    EXPECT_EQ(service->launcherCallCount(), 9);
}

TEST_F(PluginScanServiceTest, TheCacheIsTakenOnlyWhenItMatchesAndHoldsPlugins) {
    const PluginDescriptor cachedPlugin = vst3Plugin("cached");
    const PluginDescriptor fresh = vst3Plugin("fresh");
    // Set once for all cases, as startOver() does not touch the script.
    fake.script = {finishedRun({fresh})};
    // Builds a catalogue that would match in each other respect, so the missing key alone makes it
    // unusable.
    const auto withoutSchema = [&] {
        Json json = PluginCatalogSnapshot("fp-1", {cachedPlugin}, Date(5)).toJson();
        json.erase("schema");
        return json::write(json);
    };
    const struct Case {
        const char* name;
        std::string bytes;
        bool hit;
    } cases[] = {
        {"matching", PluginCatalogSnapshot("fp-1", {cachedPlugin}, Date(5)).encode(), true},
        {"another fingerprint", PluginCatalogSnapshot("fp-0", {cachedPlugin}, Date(5)).encode(), false},
        {"no plug-ins", PluginCatalogSnapshot("fp-1", {}, Date(5)).encode(), false},
        {"no schema (version 1)", withoutSchema(), false},
        {"damaged", "{\"schema\":2,", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        writeFileAtomically(catalogFile(), c.bytes);
        auto service = makeService();
        service->performScan();
        EXPECT_EQ(service->lastOutcome(), c.hit ? "cache-hit" : "scanned");
        EXPECT_EQ(fake.runs(), c.hit ? 0u : 1u);
        // The two plug-ins differ, so the published list itself shows whether it came from the
        // file or from the scanner.
        EXPECT_EQ(service->plugins.get(), std::vector<PluginDescriptor>{c.hit ? cachedPlugin : fresh});
        if (!c.hit) {
            EXPECT_EQ(PluginCatalogSnapshot::decode(readFile(catalogFile())).plugins, std::vector{fresh});
        }
        // Only the damaged file is copied aside. A readable catalogue that does not match is
        // simply replaced.
        std::size_t keptAside = 0;
        for (const auto& item : fs::directory_iterator(temp.path()))
            keptAside += item.path().filename().string().starts_with("plugin-catalog.json.unusable-");
        EXPECT_EQ(keptAside, std::string(c.name) == "damaged" ? 1u : 0u);
    }
}

TEST_F(PluginScanServiceTest, ARescanKeepsTheOldCatalogueUntilOneFinishes) {
    const PluginDescriptor old = vst3Plugin("old");
    const PluginDescriptor fresh = vst3Plugin("fresh");
    // The fingerprint matches, so an ordinary scan would be answered from this file; only a forced
    // one reaches for the scanner.
    writeCatalog(PluginCatalogSnapshot("fp-1", {old}, Date(100)));
    const std::string cacheBytes = readFile(catalogFile());

    // No scanner: the forced rescan ends at once, the cache stays, the next start still hits it.
    {
        auto service = makeService({}, false);
        service->forceRescan();
        // forceRescan() returns before the work is done, so the outcome is awaited while the main
        // loop runs.
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return service->lastOutcome() == "no-scanner"; }, kPatience));
        EXPECT_EQ(readFile(catalogFile()), cacheBytes);
        EXPECT_EQ(service->lastScanDate(), Date(100));
        // An ordinary scan after the failed forced one is still answered from the cache.
        service->performScan();
        EXPECT_EQ(service->lastOutcome(), "cache-hit");
    }
    // Time-outs: the same.
    fake.script = {hungRun(std::nullopt)};
    auto service = makeService();
    service->forceRescan();
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return service->lastOutcome() == "scan-timeout"; }, kPatience));
    EXPECT_EQ(readFile(catalogFile()), cacheBytes);
    // The time-out leaves the published list alone as well, not just the file.
    EXPECT_EQ(service->plugins.get(), std::vector<PluginDescriptor>{old});

    // Two forced rescans in a row both run; the second finished one replaces the cache.
    fake.script = {finishedRun({fresh})};
    // From here on the count covers only the two rescans below.
    fake.arguments.clear();
    std::vector<std::vector<PluginDescriptor>> seen;
    // Records each list that is published. Two lists after two requests show that the second
    // request is not merged into the first.
    const Subscription watch = service->plugins.subscribe(
        [&](const std::vector<PluginDescriptor>& list) { seen.push_back(list); });
    service->forceRescan();
    service->forceRescan();
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return seen.size() == 2 && !service->isScanning.get(); }, kPatience));
    EXPECT_EQ(fake.runs(), 2u);
    EXPECT_EQ(service->plugins.get(), std::vector<PluginDescriptor>{fresh});
    EXPECT_EQ(PluginCatalogSnapshot::decode(readFile(catalogFile())).plugins, std::vector{fresh});
    EXPECT_EQ(service->lastOutcome(), "scanned");
}

TEST_F(PluginScanServiceTest, BuildsTheScannerArguments) {
    // HOME points to a folder of its own, so the first standard root is known and does not depend
    // on who runs the test.
    const testing::TempDir home;
    const testing::ScopedEnv env("HOME", home.path().c_str());
    const std::vector<std::string> standard = PluginScanService::standardVST3Roots();
    ASSERT_EQ(standard.size(), 3u);
    EXPECT_EQ(standard[0], (home / ".vst3").string());
    // Joins folders as the scanner expects them in one argument, with ":" between them.
    const auto join = [](std::vector<std::string> parts) {
        std::string text;
        for (const auto& part : parts) text += (text.empty() ? "" : ":") + part;
        return text;
    };
    const fs::path skip = temp / "scan-skip-X.txt";
    fake.script = {finishedRun({})};
    {
        auto service = makeService();
        // Without folders of the user's own the "--vst3-roots" option is left out altogether.
        EXPECT_EQ(service->scannerArguments(skip), (std::vector<std::string>{"--skip-file", skip.string()}));
        // Refused: a ":" would split the folder in two for the scanner; nothing changes.
        const std::optional<std::string> refusal = service->setCustomVST3Roots({"/ok", "/mnt/a:b"});
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find("/mnt/a:b"), std::string::npos);
        // One bad folder refuses the whole list: "/ok" is not taken over either.
        EXPECT_TRUE(service->customVST3Roots().empty());
        EXPECT_FALSE(fs::exists(temp / "plugin-scan-settings.json"));

        // An empty result means the list was accepted. It is tidied on the way in: "/c/" loses its
        // final slash and the entries "" and "/" are dropped, while the repeated "/c" stays.
        EXPECT_FALSE(service->setCustomVST3Roots({"/c/", "", "/", standard[1], "/c"}));
        EXPECT_EQ(service->customVST3Roots(), (std::vector<std::string>{"/c", standard[1], "/c"}));
        // The standard folders come first, followed by the user's own unless they are standard
        // ones. So standard[1] appears once, while "/c" is passed twice.
        EXPECT_EQ(service->scannerArguments(skip),
                  (std::vector<std::string>{"--skip-file", skip.string(), "--vst3-roots",
                                            join({standard[0], standard[1], standard[2], "/c", "/c"})}));
        EXPECT_EQ(PluginScanSettings::decode(readFile(temp / "plugin-scan-settings.json")).customVST3Roots,
                  service->customVST3Roots());
    }
    // Read back at the next start; fixed folders win over them.
    auto fixed = makeService({std::vector<std::string>{"/p", "/q"}, false});
    // The saved folders are still loaded and reported; the fixed ones only take their place in the
    // scanner's arguments.
    EXPECT_EQ(fixed->customVST3Roots(), (std::vector<std::string>{"/c", standard[1], "/c"}));
    EXPECT_EQ(fixed->scannerArguments(skip),
              (std::vector<std::string>{"--skip-file", skip.string(), "--vst3-roots", "/p:/q", "--au-scan", "0"}));
}

TEST_F(PluginScanServiceTest, UnusableSettingsAreNoFoldersAndAreKeptAside) {
    // An object without the expected key, a text where a list belongs and bytes that are not UTF-8
    // all count as unusable. The last case is valid and must leave no copy.
    const struct Case {
        const char* bytes;
        bool keptAside;
    } cases[] = {
        {"{}", true}, {R"({"customVST3Roots":"/x"})", true}, {"\xFF", true}, {R"({"customVST3Roots":["/x"]})", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        startOver();
        writeFileAtomically(temp / "plugin-scan-settings.json", c.bytes);
        fake.script = {finishedRun({})};
        auto service = makeService();
        // One flag serves two checks: an unusable file gives no folders and leaves a copy, a
        // usable one gives its folder and leaves none.
        EXPECT_EQ(service->customVST3Roots().empty(), c.keptAside);
        // The new list replaces the file in each case, so what was unusable survives only in the
        // copy.
        EXPECT_FALSE(service->setCustomVST3Roots({"/y"}));
        EXPECT_EQ(PluginScanSettings::decode(readFile(temp / "plugin-scan-settings.json")).customVST3Roots,
                  std::vector<std::string>{"/y"});
        std::vector<std::string> copies;
        for (const auto& item : fs::directory_iterator(temp.path())) {
            if (item.path().filename().string().starts_with("plugin-scan-settings.json.unusable-"))
                copies.push_back(readFile(item.path()));
        }
        EXPECT_EQ(copies, c.keptAside ? std::vector<std::string>{c.bytes} : std::vector<std::string>{});
    }
}

TEST_F(PluginScanServiceTest, FindsPluginsInTheCacheAndPublishesTheSharedList) {
    auto service = makeService();
    // The service is built before the catalogue is written, so its list stays empty and the lookup
    // below has to go to the file.
    EXPECT_TRUE(service->plugins.get().empty());
    const PluginDescriptor cached = vst3Plugin("cached");
    writeCatalog(PluginCatalogSnapshot("fp-x", {cached}, Date(1)));
    // "fp-x" does not match the fixture's fingerprint, yet the plug-in is found: a lookup does not
    // ask whether the catalogue is current.
    EXPECT_EQ(service->plugin("vst3:cached"), cached);
    EXPECT_FALSE(service->plugin("vst3:none"));

    const PluginDescriptor a = vst3Plugin("a");
    fake.script = {finishedRun({a})};
    // From here on the static functions of InstalledPluginList answer from this service.
    service->installAsPluginList();
    service->performScan();
    EXPECT_EQ(InstalledPluginList::currentPlugins(), std::vector<PluginDescriptor>{a});
    EXPECT_EQ(InstalledPluginList::plugin("vst3:a"), a);
    EXPECT_EQ(service->plugin("vst3:a"), a);
    // The shared list is process-wide, so it is taken out before the service goes away.
    InstalledPluginList::setShared(nullptr);
}

TEST_F(PluginScanServiceTest, TheManagerMirrorsTheServiceAndForwardsActions) {
    const PluginDescriptor vx{"vst3:x", PluginFormat::vst3, "x", "A", "1", "/x.vst3", "Fx", false, false};
    const PluginDescriptor ay{"au:y", PluginFormat::au, "y", "B", "1", "", "Effect", false, false};
    const PluginDescriptor az{"au:z", PluginFormat::au, "z", "A", "1", "", "Effect", false, false};
    const PluginDescriptor ab{"au:b", PluginFormat::au, "b", "A", "1", "", "Effect", false, false};
    // Deliberately in no useful order, so that the sorting below has to come from the store.
    fake.script = {finishedRun({vx, ay, az, ab})};
    auto service = makeService();
    auto store = std::make_unique<PluginManagerStore>(service);
    // No catalogue was written, so there is no date to show yet.
    EXPECT_FALSE(store->lastScanDate.get());

    service->scanNow();
    // The store follows the service while the main loop runs. The list, the flag and the date may
    // arrive one after the other, so all three are awaited.
    ASSERT_TRUE(MainLoop::shared().runUntil(
        [&] { return store->available.get().size() == 4 && !store->isScanning.get() && store->lastScanDate.get(); },
        kPatience));
    std::vector<std::string> order;
    for (const auto& row : store->available.get()) order.push_back(row.id());
    // Audio Units come before VST3, then the maker decides, then the name: b and z by A, y by B,
    // and x last because of its format.
    EXPECT_EQ(order, (std::vector<std::string>{"au:b", "au:z", "au:y", "vst3:x"}));

    // A block shows at once, before its rescan is done.
    store->block(store->available.get()[3]);
    ASSERT_EQ(store->blocked.get().size(), 1u);
    EXPECT_EQ(store->blocked.get()[0].fingerprint, "vst3:x");
    EXPECT_EQ(store->blocked.get()[0].reason, PluginBlacklistReason::manual);
    // The second run is the rescan caused by the block; the first was scanNow().
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return fake.runs() == 2 && !store->isScanning.get(); }, kPatience));
    // A VST3 plug-in blocked by hand is still probed: the scanner skips bundles by path only.
    EXPECT_EQ(fake.skipFiles.back(), "vst3:x");

    store->unblock("vst3:x");
    EXPECT_TRUE(store->blocked.get().empty());
    store->unblock("never-blocked");
    // Each unblock starts a rescan, even for a fingerprint that was never blocked, so the count
    // goes from 2 to 4.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return fake.runs() == 4 && !store->isScanning.get(); }, kPatience));
    EXPECT_TRUE(PluginBlacklistStore::decode(readFile(temp / "plugin-blacklist.json")).empty());

    // The result is the text of a refusal: empty here, but present for "/a:b" below.
    EXPECT_FALSE(store->setCustomVST3Roots({"/extra/"}));
    EXPECT_EQ(store->customVST3Roots(), std::vector<std::string>{"/extra"});
    EXPECT_TRUE(store->setCustomVST3Roots({"/a:b"}));

    // Changes announced while the store goes away refresh nothing.
    service->forceRescan();
    // Destroyed while the rescans may still be running. Its subscriptions have to end with it, as
    // the service lives on and goes on announcing changes.
    store.reset();
    // Six runs: the four so far, one for the accepted folder list and one for forceRescan(). The
    // refused list starts none.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return fake.runs() == 6 && !service->isScanning.get(); }, kPatience));
    // Runs the loop a little longer, so that a late notification to the destroyed store would
    // still be delivered within this test.
    MainLoop::shared().runFor(0.05);
}

}  // namespace
}  // namespace qarn
