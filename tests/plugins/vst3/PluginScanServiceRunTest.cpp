/*
 * Runs the plug-in scan service over real bundles copied into temporary folders and checks what it
 * lists, blacklists, stores and fingerprints. Each scenario builds a service on a storage folder,
 * calls performScan, and then reads the outcome, the number of scanner launches and the resulting
 * list. A second service on the same storage plays the part of a restart: what it knows beforehand
 * can only come from the stored files. The fingerprint of the bundle folders decides between
 * taking the stored list and scanning again, so several tests alter a library between two starts.
 * Bundles, and settings where used, must be in place before the service is built.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "TestBundles.h"
#include "platform/Files.h"
#include "plugins/InstalledPluginList.h"
#include "plugins/PluginScanService.h"
#include "plugins/PluginScanSettings.h"
#include "plugins/vst3/Vst3Module.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using qarn::testing::testBundle;

// Collects the distinct bundle paths. Several plug-ins from one bundle fold into one entry, and
// the order of the list does not matter.
std::set<std::string> pathsOf(const std::vector<PluginDescriptor>& plugins) {
    std::set<std::string> paths;
    for (const auto& descriptor : plugins) paths.insert(descriptor.path);
    return paths;
}

// The real scanner over copies of the test plug-ins, one of which aborts when it is loaded.
TEST(PluginScanServiceRun, BlacklistsACrashingPlugInCachesTheRestAndRescansWhenALibraryChanges) {
    const qarn::testing::TempDir temp;
    const fs::path root = temp / "VST3";
    fs::create_directories(root);
    for (const char* name : {"QarnTestSuite", "QarnTestKeys", "QarnTestAbort"}) {
        fs::copy(testBundle(name), root / (std::string(name) + ".vst3"), fs::copy_options::recursive);
    }
    const std::string suite = (root / "QarnTestSuite.vst3").string();
    const std::string keys = (root / "QarnTestKeys.vst3").string();
    // A bundle that crashes the scanner never gets to report a plug-in identity, so it is
    // blacklisted under its path.
    const std::string abortKey = "vst3path:" + (root / "QarnTestAbort.vst3").string();
    const PluginScanStorage storage(temp / "store");
    // Captures the folder by value because the service receives a copy of this function and calls
    // it later.
    const auto fingerprint = [root] { return PluginScanService::computeSystemFingerprint({root.string()}); };
    // Builds a service as a new start would: the blacklist store is a new, empty object each time,
    // and only the storage folder is shared. The default launcher stands for running the real
    // scanner.
    const auto start = [&] {
        return std::make_shared<PluginScanService>(
            std::make_shared<PluginBlacklistStore>(), storage, PluginScanService::Launcher{}, fingerprint,
            PluginScanService::ScannerOptions{std::vector<std::string>{root.string()}, false});
    };

    {
        const auto service = start();
        service->installAsPluginList();
        service->performScan();
        EXPECT_EQ(service->lastOutcome(), "scanned-after-crash");
        // The first launch dies on the aborting bundle, and the second finishes without it. That
        // is two launches for one crash round.
        EXPECT_EQ(service->launcherCallCount(), 2);
        EXPECT_EQ(service->lastCrashRounds(), 1);
        const std::optional<PluginBlacklistEntry> entry = service->blacklist().entry(abortKey);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->reason, PluginBlacklistReason::scanCrash);
        EXPECT_EQ(entry->name, "QarnTestAbort.vst3");
        EXPECT_EQ(service->blacklist().count(), 1u);

        const std::vector<PluginDescriptor> found = service->plugins.get();
        EXPECT_EQ(pathsOf(found), (std::set<std::string>{keys, suite}));
        // The service was installed as the process-wide list, so a lookup through
        // InstalledPluginList must see the same result.
        EXPECT_EQ(InstalledPluginList::currentPlugins(), found);
        EXPECT_TRUE(InstalledPluginList::plugin("vst3:51a7c0de000000010000000000000001"));
        // The stored catalogue has to hold both the list and the fingerprint it was made under.
        // The next start compares that fingerprint to decide whether the list is still good.
        const PluginCatalogSnapshot cached = PluginCatalogSnapshot::decode(readFile(storage.catalogFile()));
        EXPECT_EQ(cached.plugins, found);
        EXPECT_EQ(cached.fingerprint, fingerprint());
        // The skip lists written for the scanner are temporary and must be gone once the scan
        // ends.
        for (const auto& item : fs::directory_iterator(storage.directory))
            EXPECT_FALSE(item.path().filename().string().starts_with("scan-skip-")) << item.path();
    }
    // The service has left its scope, so the process-wide list is cleared as well.
    InstalledPluginList::setShared(nullptr);

    // The next start shows the cached list at once and takes it without running the scanner.
    std::vector<PluginDescriptor> before;
    {
        const auto service = start();
        // Read before performScan: the stored list is available as soon as the service is
        // constructed.
        before = service->plugins.get();
        EXPECT_EQ(pathsOf(before), (std::set<std::string>{keys, suite}));
        // The entry written by the previous service came back from disk, since this one began with
        // an empty store.
        EXPECT_TRUE(service->blacklist().isBlocked(abortKey));
        service->performScan();
        EXPECT_EQ(service->lastOutcome(), "cache-hit");
        EXPECT_EQ(service->launcherCallCount(), 0);
    }

    // A new library inside an unchanged bundle folder changes the fingerprint.
    const std::string fingerprintBefore = fingerprint();
    // A library has to carry its bundle's name to be found, so the other plug-in's binary is
    // copied in as QarnTestSuite.so. The bundle's path stays the same while its contents change.
    fs::copy_file(qarn::testing::testBundleBinary("QarnTestOld"),
                  fs::path(suite) / "Contents" / vst3::architectureFolderName() / "QarnTestSuite.so",
                  fs::copy_options::overwrite_existing);
    EXPECT_NE(fingerprint(), fingerprintBefore);
    {
        const auto service = start();
        service->performScan();
        // The aborting bundle is skipped by its key now: one clean run.
        EXPECT_EQ(service->lastOutcome(), "scanned");
        EXPECT_EQ(service->launcherCallCount(), 1);
        const std::vector<PluginDescriptor> after = service->plugins.get();
        EXPECT_EQ(pathsOf(after), (std::set<std::string>{keys, suite}));
        // The paths alone would look unchanged. The descriptors differ, because the replaced
        // library offers another plug-in and the old one is no longer listed.
        EXPECT_NE(after, before);
        EXPECT_TRUE(service->plugin("vst3:51a7c0de000000300000000000000030"));
        EXPECT_FALSE(service->plugin("vst3:51a7c0de000000010000000000000001"));
    }
}

// A bundle whose name is not UTF-8 beside a good one: the scanner passes it over without loading
// it, and the rest of the scan is listed and cached.
TEST(PluginScanServiceRun, ABundleNamedInBytesThatAreNotUTF8SpoilsNothing) {
    // The second case is the proof that the bundle is not loaded: loading it would crash the
    // scanner, and the outcome would be "scanned-after-crash" with an entry in the blacklist.
    const struct Case {
        const char* name;
        const char* copyOf;
    } cases[] = {
        {"a bundle that loads", "QarnTestKeys"},
        {"a bundle that crashes the scanner", "QarnTestAbort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qarn::testing::TempDir temp;
        const fs::path root = temp / "VST3";
        fs::create_directories(root);
        fs::copy(testBundle("QarnTestSuite"), root / "QarnTestSuite.vst3", fs::copy_options::recursive);
        // The library inside carries the bundle's own name.
        const fs::path odd = root / "Caf\xE9.vst3";
        const fs::path binary = fs::path("Contents") / vst3::architectureFolderName();
        fs::create_directories(odd / binary);
        // The byte 0xE9 would have to be followed by two continuation bytes in UTF-8. Here a dot
        // follows, so neither the folder name nor the file name can be decoded.
        fs::copy_file(qarn::testing::testBundleBinary(c.copyOf), odd / binary / "Caf\xE9.so");
        const PluginScanStorage storage(temp / "store");
        const auto fingerprint = [root] { return PluginScanService::computeSystemFingerprint({root.string()}); };
        const auto service = std::make_shared<PluginScanService>(
            std::make_shared<PluginBlacklistStore>(), storage, PluginScanService::Launcher{}, fingerprint,
            PluginScanService::ScannerOptions{std::vector<std::string>{root.string()}, false});
        service->performScan();
        // Passing the bundle over is no failure: one launch, a plain outcome and no blacklist
        // entry.
        EXPECT_EQ(service->lastOutcome(), "scanned");
        EXPECT_EQ(service->launcherCallCount(), 1);
        EXPECT_EQ(service->blacklist().count(), 0u);
        EXPECT_EQ(pathsOf(service->plugins.get()), (std::set<std::string>{(root / "QarnTestSuite.vst3").string()}));
        ASSERT_TRUE(fs::exists(storage.catalogFile()));
        // The stored catalogue must decode to the same list, so the undecodable name has not
        // damaged the file.
        EXPECT_EQ(PluginCatalogSnapshot::decode(readFile(storage.catalogFile())).plugins, service->plugins.get());
    }
}

TEST(PluginScanServiceRun, TheFingerprintStampsEveryBundleTheScannerFindsByItsModuleFile) {
    const qarn::testing::TempDir temp;
    const qarn::testing::TempDir home;
    // Points HOME at an empty folder, so plug-ins in the user's own folder cannot enter the
    // fingerprint.
    const qarn::testing::ScopedEnv env("HOME", home.path().c_str());
    const fs::path root = temp / "Extra";
    fs::create_directories(root / "Maker" / "Deep");
    // A bundle's library carries the bundle's own name.
    fs::copy(testBundle("QarnTestKeys"), root / "QarnTestKeys.vst3", fs::copy_options::recursive);
    fs::copy(testBundle("QarnTestSuite"), root / "Maker" / "QarnTestSuite.vst3", fs::copy_options::recursive);
    fs::copy(testBundle("QarnTestOld"), root / "Maker" / "Deep" / "QarnTestOld.vst3", fs::copy_options::recursive);
    // A regular file with the bundle extension, placed next to real bundles to check that the name
    // alone is not enough.
    fs::copy_file(qarn::testing::testBundleBinary("QarnTestOld"), root / "Maker" / "Plain.vst3");
    fs::create_directories(root / "NoLibrary.vst3");

    // The same folder is passed twice on purpose; the result is compared further down with that of
    // passing it once.
    const std::string text = PluginScanService::computeSystemFingerprint({root.string(), root.string()});
    const auto stamped = [&text](const fs::path& bundle) {
        // The closing bar ends the path field, so a longer path that begins with this one does not
        // count as a match.
        return text.find("vst3:" + bundle.string() + "|") != std::string::npos;
    };
    // Bundles at every depth count; a file named as one is no bundle, as the scanner sees it.
    EXPECT_TRUE(stamped(root / "QarnTestKeys.vst3")) << text;
    EXPECT_TRUE(stamped(root / "Maker" / "QarnTestSuite.vst3")) << text;
    EXPECT_TRUE(stamped(root / "Maker" / "Deep" / "QarnTestOld.vst3")) << text;
    EXPECT_FALSE(stamped(root / "Maker" / "Plain.vst3")) << text;
    // A bundle without a library is still recorded, with "?" and -1 in the remaining fields.
    // Adding the library later therefore changes the fingerprint.
    EXPECT_NE(text.find("vst3:" + (root / "NoLibrary.vst3").string() + "|?|-1"), std::string::npos) << text;
    // A root given twice counts once.
    EXPECT_EQ(text, PluginScanService::computeSystemFingerprint({root.string()}));
    const std::size_t size = fs::file_size(qarn::testing::testBundleBinary("QarnTestKeys"));
    // The last field is the library's size, and the entry expected last is QarnTestKeys, which
    // sorts after Maker and NoLibrary.vst3.
    EXPECT_TRUE(text.ends_with("|" + std::to_string(size))) << text;

    // Touching a bundle folder alone changes nothing; touching its library does, at any depth.
    for (const fs::path& bundle : {root / "QarnTestKeys.vst3", root / "Maker" / "Deep" / "QarnTestOld.vst3"}) {
        SCOPED_TRACE(bundle.string());
        // Taken anew for each bundle, because the previous pass already changed a library's time.
        const std::string before = PluginScanService::computeSystemFingerprint({root.string()});
        // Moving the time by a whole hour keeps the change visible even where file times are
        // stored coarsely.
        fs::last_write_time(bundle, fs::last_write_time(bundle) - std::chrono::hours(1));
        EXPECT_EQ(PluginScanService::computeSystemFingerprint({root.string()}), before);
        const fs::path library = vst3::moduleBinaryPath(bundle);
        fs::last_write_time(library, fs::last_write_time(library) - std::chrono::hours(1));
        EXPECT_NE(PluginScanService::computeSystemFingerprint({root.string()}), before);
    }
}

// Bundles only in sub-folders, of the standard folder and of an extra one, with the service's own
// fingerprint, whether the folders are the standard and custom ones or the options' own: they are
// listed, the next start takes the cache, and a changed library below a sub-folder brings a scan.
TEST(PluginScanServiceRun, BundlesInSubFoldersAreListedAndCachedUntilOneChanges) {
    // Runs everything twice: once with the folders coming from HOME and the settings file, once
    // with the options naming them directly. Fingerprint and scanner must agree on the folders
    // either way.
    for (const bool optionsFolders : {false, true}) {
        SCOPED_TRACE(optionsFolders ? "the options' folders" : "the standard and custom folders");
        const qarn::testing::TempDir temp;
        const qarn::testing::TempDir home;
        const qarn::testing::ScopedEnv env("HOME", home.path().c_str());
        const fs::path keys = home / ".vst3" / "VendorA" / "QarnTestKeys.vst3";
        const fs::path extra = temp / "extra";
        const fs::path suite = extra / "VendorB" / "Effects" / "QarnTestSuite.vst3";
        // Only the parents are made here; the recursive copy creates the bundle folders
        // themselves.
        fs::create_directories(keys.parent_path());
        fs::create_directories(suite.parent_path());
        fs::copy(testBundle("QarnTestKeys"), keys, fs::copy_options::recursive);
        fs::copy(testBundle("QarnTestSuite"), suite, fs::copy_options::recursive);
        const PluginScanStorage storage(temp / "store");
        PluginScanService::ScannerOptions options;
        if (optionsFolders) {
            options.vst3Roots = std::vector<std::string>{(home / ".vst3").string(), extra.string()};
        } else {
            // With no folders in the options, the extra one reaches the service through its
            // settings file, which must therefore exist before the first start.
            writeFileAtomically(storage.settingsFile(),
                                PluginScanSettings{std::vector<std::string>{extra.string()}}.encode());
        }
        // Only this test's folders: the machine's own may hold plug-ins of their own.
        const auto ours = [&](const std::vector<PluginDescriptor>& plugins) {
            std::set<std::string> paths;
            for (const std::string& path : pathsOf(plugins))
                if (path.starts_with(home.path().string()) || path.starts_with(temp.path().string()))
                    paths.insert(path);
            return paths;
        };
        // The empty fingerprint provider leaves the service to compute its own, so this covers its
        // choice of folders, which the earlier tests fix from outside.
        const auto start = [&] {
            return std::make_shared<PluginScanService>(std::make_shared<PluginBlacklistStore>(), storage,
                                                       PluginScanService::Launcher{},
                                                       PluginScanService::FingerprintProvider{}, options);
        };
        {
            const auto service = start();
            service->performScan();
            EXPECT_EQ(service->lastOutcome(), "scanned");
            EXPECT_EQ(ours(service->plugins.get()), (std::set<std::string>{keys.string(), suite.string()}));
        }
        {
            const auto service = start();
            service->performScan();
            EXPECT_EQ(service->lastOutcome(), "cache-hit");
            EXPECT_EQ(service->launcherCallCount(), 0);
        }
        // Replaces only the library, two folders below the extra root. A fingerprint that looked
        // at top-level entries alone would miss this and take the cache again.
        fs::copy_file(qarn::testing::testBundleBinary("QarnTestOld"), vst3::moduleBinaryPath(suite),
                      fs::copy_options::overwrite_existing);
        {
            const auto service = start();
            service->performScan();
            EXPECT_EQ(service->lastOutcome(), "scanned");
            EXPECT_EQ(service->launcherCallCount(), 1);
            EXPECT_TRUE(service->plugin("vst3:51a7c0de000000300000000000000030"));
        }
    }
}

}  // namespace
}  // namespace qarn
