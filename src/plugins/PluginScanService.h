#pragma once
// The workstation's catalogue of installed plug-ins. It is cached in "plugin-catalog.json" with a
// fingerprint of what is installed, and rescanned only when that fingerprint changes or a rescan is
// asked for. A rescan runs the scanner in rounds: a run that dies while probing a plug-in
// blacklists it and runs again without it; a run that hangs skips that plug-in for this scan only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/LockedBox.h"
#include "platform/CancellationToken.h"
#include "platform/Date.h"
#include "platform/Observable.h"
#include "plugins/PluginBlacklist.h"
#include "plugins/PluginDescriptor.h"
#include "plugins/PluginScannerProcessLauncher.h"

namespace qarn {

class SerialQueue;

// Where the scan service keeps its files: the catalogue, the blacklist, the scan settings and the
// short-lived skip files of its rounds ("scan-skip-" + UUID + ".txt", each locked by its round
// while the round runs).
struct PluginScanStorage {
    std::filesystem::path directory;

    // Creates the folder with its parents; a failure is ignored.
    explicit PluginScanStorage(std::filesystem::path directory);

    std::filesystem::path catalogFile() const { return directory / "plugin-catalog.json"; }
    std::filesystem::path blacklistFile() const { return directory / PluginBlacklistStore::fileName; }
    std::filesystem::path settingsFile() const;

    // The application-support root (AppPaths decides it once per process).
    static PluginScanStorage standard();
};

// The content of "plugin-catalog.json".
struct PluginCatalogSnapshot {
    static constexpr std::int64_t currentSchema = 2;

    std::int64_t schema = currentSchema;  // a file without "schema" reads as 1
    std::string fingerprint;
    std::vector<PluginDescriptor> plugins;
    Date scannedAt;

    PluginCatalogSnapshot() = default;
    PluginCatalogSnapshot(std::string fingerprint, std::vector<PluginDescriptor> plugins, Date scannedAt)
        : fingerprint(std::move(fingerprint)), plugins(std::move(plugins)), scannedAt(scannedAt) {}

    // "fingerprint", "plugins" and "scannedAt" are required. Throws JsonError.
    Json toJson() const;
    static PluginCatalogSnapshot fromJson(const Json& json, const std::string& path = {});
    std::string encode() const;
    static PluginCatalogSnapshot decode(std::string_view bytes);

    bool operator==(const PluginCatalogSnapshot&) const = default;
};

// Fixed scanner arguments of a scan service.
struct PluginScannerOptions {
    // When present, exactly these folders go to every run; the standard and custom ones do not.
    std::optional<std::vector<std::string>> vst3Roots;
    bool auScan = true;
};

class PluginScanService {
public:
    // The plug-in a failed run was probing.
    struct ScanCulprit {
        // An Audio Unit fingerprint, or "vst3path:" + bundle path.
        std::string key;
        PluginFormat format = PluginFormat::vst3;
        // The fingerprint itself, or the bundle's last path component.
        std::string name;
        bool operator==(const ScanCulprit&) const = default;
    };

    using ScannerOptions = PluginScannerOptions;

    // One scanner run; it ends at once when `cancellation` is cancelled (the service closes).
    using Launcher = std::function<ScannerRunResult(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const CancellationToken& cancellation)>;
    using FingerprintProvider = std::function<std::string()>;
    using Locator = std::function<std::optional<std::filesystem::path>()>;

    // Loads the blacklist, the scan settings and the cached catalogue (shown at once, unchecked),
    // and removes the skip files that no round runs with any more (left by a killed program);
    // starts no scan. Empty functions take the defaults: the process launcher with 180 s of
    // silence and 2 s of grace, the fingerprint of the folders the scanner searches (the standard
    // and custom ones, or the options' own), and PluginScannerExecutable::locate.
    PluginScanService(std::shared_ptr<PluginBlacklistStore> blacklist, PluginScanStorage storage,
                      Launcher launcher = {}, FingerprintProvider fingerprintProvider = {},
                      ScannerOptions scannerOptions = {}, Locator locator = {});
    // Closes the service. Destroy on the main thread.
    ~PluginScanService();
    PluginScanService(const PluginScanService&) = delete;
    PluginScanService& operator=(const PluginScanService&) = delete;

    // The process-wide service in the application-support root, created on first use; it
    // publishes its catalogue as the shared InstalledPluginList.
    static std::shared_ptr<PluginScanService> shared();
    static void resetForTesting();

    // The catalogue and the scanning flag, changed on the main thread (observers are told before
    // the change).
    Observable<std::vector<PluginDescriptor>> plugins;
    Observable<bool> isScanning{false};

    std::vector<std::string> customVST3Roots() const;
    // "scannedAt" of the cache file, read afresh; nothing without a readable one.
    std::optional<Date> lastScanDate() const;
    std::int64_t launcherCallCount() const { return launcherCallCount_.load(); }
    std::int64_t lastCrashRounds() const { return lastCrashRounds_.load(); }
    std::int64_t lastTimeoutRounds() const { return lastTimeoutRounds_.load(); }
    // "never", "cache-hit", "no-scanner", "scanned", "scanned-after-crash", "scanned-after-timeout"
    // or "scan-timeout".
    std::string lastOutcome() const;
    PluginBlacklistStore& blacklist() const { return *blacklist_; }
    const PluginScanStorage& storage() const { return storage_; }

    // A scan in the background that takes the cache when it matches.
    void scanNow();
    // A scan in the background that does not look at the cache. The cache stays until a scan
    // finishes, so a rescan that gives up leaves the last catalogue for the next start.
    void forceRescan();
    // A scan on the service's queue, waited for (with any scan queued before it). From the main
    // thread the results are published before it returns.
    void performScan();
    // Stores the folders (one trailing "/" off each, empty ones dropped), writes the settings
    // file and starts a forced rescan. A folder whose path holds ":" refuses the whole list, which
    // changes nothing: the message says why.
    std::optional<std::string> setCustomVST3Roots(const std::vector<std::string>& roots);
    // Blacklists the plug-in by its `id`, saves the blacklist and starts a forced rescan.
    void blockManually(const PluginDescriptor& descriptor);
    // Drops the entry, saves the blacklist and starts a forced rescan.
    void unblock(const std::string& fingerprint);

    // The published plug-in of that `id`, else the cached one; any thread.
    std::optional<PluginDescriptor> plugin(const std::string& fingerprint) const;

    // Publishes this service's catalogue as the shared InstalledPluginList.
    void installAsPluginList();

    // For quitting: the scan under way ends at once (its scanner is killed and reaped, and what
    // the cut run showed is not held against any plug-in), scans not yet begun are dropped and no
    // later one starts. Returns when no scan runs. Any thread but the service's queue.
    void close();

    // Everything whose change calls for a rescan: the VST3 fingerprint of the standard folders and
    // each extra one not among them (a repeat finds nothing new in the scanner's search either).
    static std::string computeSystemFingerprint(const std::vector<std::string>& extraVST3Roots);
    // One entry per bundle the scanner finds in these folders (Vst3BundleSearch), with the time and
    // size of its module file, joined by ";".
    static std::string vst3Fingerprint(const std::vector<std::string>& roots);
    // The folders the scanner searches by itself: ~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3.
    static std::vector<std::string> standardVST3Roots();
    // A run's descriptors, and the plug-in it was probing when it failed.
    static std::pair<std::vector<PluginDescriptor>, std::optional<ScanCulprit>> decode(const ScannerRunResult& result);
    // The scanner arguments of one round.
    std::vector<std::string> scannerArguments(const std::filesystem::path& skipFile) const;

    struct Published;

private:
    using Deferred = std::vector<std::function<void()>>;
    void scanLocked(bool useCache, Deferred* deferred);
    void publishPlugins(std::vector<PluginDescriptor> list, Deferred* deferred);
    void publishScanning(bool scanning, Deferred* deferred);
    void publishOnMain(std::function<void()> apply, Deferred* deferred);
    std::optional<PluginCatalogSnapshot> readCatalog() const;
    void writeCatalog(const PluginCatalogSnapshot& snapshot) const;
    void saveBlacklist() const;
    void setOutcome(std::string outcome);

    std::shared_ptr<PluginBlacklistStore> blacklist_;
    PluginScanStorage storage_;
    Launcher launcher_;
    FingerprintProvider fingerprintProvider_;
    ScannerOptions scannerOptions_;
    Locator locator_;
    std::shared_ptr<LockedBox<std::vector<std::string>>> customRootsBox_;
    std::shared_ptr<Published> published_;
    // Held by nothing else: publications still on their way to the main thread when the service
    // goes find it expired.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);

    std::atomic<std::int64_t> launcherCallCount_{0};
    std::atomic<std::int64_t> lastCrashRounds_{0};
    std::atomic<std::int64_t> lastTimeoutRounds_{0};
    mutable std::mutex outcomeLock_;
    std::string lastOutcome_ = "never";
    // Cancelled when the service closes; cuts the scanner run under way.
    CancellationToken closing_;
    // Last: it goes first, while everything a running scan touches is still there.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace qarn
