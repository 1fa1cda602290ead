/*
 * Runs a separate scanner program over the installed plug-ins and publishes the descriptors it
 * prints. Scans are queued on one serial queue; a scan first compares a fingerprint of the plug-in
 * folders with the cached catalogue and starts the scanner only when the cache does not serve.
 * After a crash or timeout the bundle being probed joins the skip keys and the scanner runs again,
 * for a limited number of rounds. Results are applied on the main thread, while the locked
 * Published record serves readers on other threads. close() must drain the queue before the
 * members are destroyed.
 */
#include "plugins/PluginScanService.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "platform/Numeric.h"
#include "platform/SerialQueue.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"
#include "plugins/InstalledPluginList.h"
#include "plugins/PluginInstantiationGuard.h"
#include "plugins/PluginScanFiles.h"
#include "plugins/PluginScanSettings.h"
#include "plugins/Vst3BundleSearch.h"
#include "plugins/vst3/Vst3Module.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Crashes and timeouts are counted apart. Each crash round blacklists its culprit; the eighth ends
// the scan, and what that last run listed is published but not cached.
constexpr int kMaxCrashRounds = 8;
// The third timeout abandons the scan and leaves the previous catalogue in place.
constexpr int kMaxTimeoutRounds = 3;

void scanLog(const std::string& message) { AIDebug::log("[PluginScan] " + message); }

// "<time>|<size>" of the file the bundle loads: a bundle folder keeps its own time and size when
// the library inside it is replaced.
std::string moduleStamp(const std::string& bundle) {
    struct stat info {};
    // A binary that cannot be examined still gets a stamp, so the fingerprint changes as soon as
    // the binary appears.
    if (stat(vst3::moduleBinaryPath(bundle).c_str(), &info) != 0) return "?|-1";
    const double seconds = static_cast<double>(info.st_mtim.tv_sec) +
                           static_cast<double>(info.st_mtim.tv_nsec) / 1'000'000'000.0;
    return realText(seconds) + "|" + std::to_string(static_cast<long long>(info.st_size));
}

// Trailing slashes go first, so "/x/Foo.vst3/" gives "Foo.vst3"; a lone "/" is returned unchanged.
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

constexpr std::string_view kSkipFilePrefix = "scan-skip-";
constexpr std::string_view kSkipFileSuffix = ".txt";

// The sweep deletes what passes here, so the middle of the name must be a whole UUID and not just
// anything between prefix and suffix.
bool isSkipFileName(std::string_view name) {
    if (!name.starts_with(kSkipFilePrefix) || !name.ends_with(kSkipFileSuffix)) return false;
    name.remove_prefix(kSkipFilePrefix.size());
    name.remove_suffix(kSkipFileSuffix.size());
    return name.size() == UUID::textLength && UUID::fromString(name).has_value();
}

// An inode number is unique only within its device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The skip file of one round. It is locked while the round runs: a killed program's lock goes with
// it, so a file nobody locks is a leftover, whoever else scans in the same folder.
class RoundSkipFile {
public:
    RoundSkipFile(const fs::path& folder, const std::string& keys) {
        // A sweep may take a file between its writing and its locking: then it is written anew.
        for (int attempt = 0; attempt < 3; ++attempt) {
            path_ = folder / (std::string(kSkipFilePrefix) + UUID::random().string() + std::string(kSkipFileSuffix));
            try {
                writeFileAtomically(path_, keys);
            } catch (const Error&) {
                // The scanner then skips nothing; crashes are still caught round by round.
                return;
            }
            // Close-on-exec matters for the lock: a flock belongs to the open file description, so
            // a descriptor inherited by a launched program would keep the lock alive after this
            // process had died.
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd_ < 0) continue;
            int locked;
            // A signal can interrupt the wait for the lock; that is no failure, so the call is
            // repeated.
            do locked = ::flock(fd_, LOCK_EX);
            while (locked != 0 && errno == EINTR);
            // The link count shows whether the locked file still has a name. If a sweep locked it
            // first and unlinked it, the lock won here guards a file the scanner cannot open; the
            // count is then 0 and the next attempt writes another file.
            struct stat held {};
            // Without locks on this file system the file goes unlocked: it is removed after the round
            // all the same.
            if (locked != 0 || (::fstat(fd_, &held) == 0 && held.st_nlink > 0)) return;
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Unlinks before closing, so the name is gone by the time the lock is released. When the file
    // was never written, the unlink fails and is ignored.
    ~RoundSkipFile() {
        ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }
    RoundSkipFile(const RoundSkipFile&) = delete;
    RoundSkipFile& operator=(const RoundSkipFile&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
};

// Removes the skip files in `folder` that no running round holds.
void removeAbandonedSkipFiles(const fs::path& folder) {
    std::error_code error;
    // The error_code forms keep a missing folder or a failed step from throwing; the sweep then
    // simply ends.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!isSkipFileName(it->path().filename().string())) continue;
        // O_NONBLOCK keeps the open from waiting on a pipe that happens to have a matching name,
        // and O_NOFOLLOW makes it fail on a symbolic link.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat opened {};
        struct stat named {};
        // A lock that cannot be had at once means a round is running, and its file stays. Once the
        // lock is won the name is looked up again, because it may have been removed or reused
        // since the open; only the very file locked here is unlinked.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(it->path().c_str(), &named) == 0 && sameFile(opened, named)) {
            ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

// Serves as the check for keepAsideUnusable: the decoded value is dropped and only a thrown
// JsonError counts.
void decodeCatalog(std::string_view bytes) { PluginCatalogSnapshot::decode(bytes); }

void decodeSettings(std::string_view bytes) { PluginScanSettings::decode(bytes); }

// The shared list's view of a service's catalogue: the published list, then the cache file.
class ScanServicePluginList final : public InstalledPluginList {
public:
    ScanServicePluginList(std::shared_ptr<PluginScanService::Published> published, fs::path catalogFile)
        : published_(std::move(published)), catalogFile_(std::move(catalogFile)) {}
    std::vector<PluginDescriptor> plugins() const override;
    std::optional<PluginDescriptor> find(const std::string& fingerprint) const override;

private:
    // Owned jointly with the service, so an installed list keeps answering after the service has
    // been destroyed.
    std::shared_ptr<PluginScanService::Published> published_;
    fs::path catalogFile_;
};

struct ScanServiceSlot {
    std::mutex lock;
    std::shared_ptr<PluginScanService> service;
};

ScanServiceSlot& scanServiceSlot() {
    static ScanServiceSlot slot;
    return slot;
}

std::optional<PluginDescriptor> firstWithID(const std::vector<PluginDescriptor>& list, const std::string& id) {
    for (const PluginDescriptor& descriptor : list) {
        if (descriptor.id == id) return descriptor;
    }
    return std::nullopt;
}

// Missing, unreadable and undecodable files all give nullopt; callers treat each as having no
// cache.
std::optional<PluginCatalogSnapshot> readCatalogFile(const fs::path& file) {
    const std::optional<std::string> bytes = PluginScanFiles::read(file);
    if (!bytes) return std::nullopt;
    try {
        return PluginCatalogSnapshot::decode(*bytes);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

}  // namespace

// What the service has published, readable from any thread, and the order of publications: a
// later scan's result is never replaced by an earlier one still on its way to the main thread.
struct PluginScanService::Published {
    mutable std::mutex lock;
    std::vector<PluginDescriptor> plugins;
    // The last number handed out. Lists and scanning flags draw from the same counter, at the
    // moment a publication is requested and not when it is applied.
    std::uint64_t nextGeneration = 0;
    // The number of the newest list applied. If list 5 is applied before list 3, then 3 is not
    // above 5 and is dropped.
    std::uint64_t pluginsGeneration = 0;
    // Kept apart from pluginsGeneration so that applying a list never makes a pending flag change
    // look outdated.
    std::uint64_t scanningGeneration = 0;
};

std::vector<PluginDescriptor> ScanServicePluginList::plugins() const {
    std::lock_guard guard(published_->lock);
    return published_->plugins;
}

std::optional<PluginDescriptor> ScanServicePluginList::find(const std::string& fingerprint) const {
    // plugins() returns a copy and releases the lock, so the cache file below is read without
    // holding up other readers. Each lookup that misses the published list reads and decodes that
    // file again.
    if (auto found = firstWithID(plugins(), fingerprint)) return found;
    if (auto cached = readCatalogFile(catalogFile_)) return firstWithID(cached->plugins, fingerprint);
    return std::nullopt;
}

// --- Storage and cache file ------------------------------------------------------------------

PluginScanStorage::PluginScanStorage(fs::path folder) : directory(std::move(folder)) {
    // The error is dropped: without the folder, later reads and writes fail by themselves, and the
    // service carries on with what it has in memory.
    std::error_code ec;
    fs::create_directories(directory, ec);
}

fs::path PluginScanStorage::settingsFile() const { return directory / PluginScanSettings::fileName; }

PluginScanStorage PluginScanStorage::standard() { return PluginScanStorage(AppPaths::ensureAppSupportRoot()); }

Json PluginCatalogSnapshot::toJson() const {
    Json list = Json::array();
    for (const PluginDescriptor& descriptor : plugins) list.push_back(descriptor.toJson());
    return Json{{"schema", schema},
                {"fingerprint", fingerprint},
                {"plugins", std::move(list)},
                {"scannedAt", scannedAt.timeIntervalSinceReferenceDate()}};
}

PluginCatalogSnapshot PluginCatalogSnapshot::fromJson(const Json& json, const std::string& path) {
    const JsonReader reader(json, path);
    PluginCatalogSnapshot snapshot;
    // A missing schema reads as 1. A snapshot with another schema still decodes and can be shown
    // at startup; it is the scan that refuses to take it for a current result.
    snapshot.schema = reader.get<std::int64_t>("schema", 1);
    snapshot.fingerprint = reader.require<std::string>("fingerprint");
    snapshot.plugins = reader.objects(
        "plugins", [](const JsonReader& item) { return PluginDescriptor::fromJson(item.json(), item.path()); }, true);
    snapshot.scannedAt = Date(reader.require<double>("scannedAt"));
    return snapshot;
}

std::string PluginCatalogSnapshot::encode() const { return json::write(toJson()); }

PluginCatalogSnapshot PluginCatalogSnapshot::decode(std::string_view bytes) { return fromJson(json::parse(bytes)); }

// --- Construction ----------------------------------------------------------------------------

PluginScanService::PluginScanService(std::shared_ptr<PluginBlacklistStore> blacklist, PluginScanStorage storage,
                                     Launcher launcher, FingerprintProvider fingerprintProvider,
                                     ScannerOptions scannerOptions, Locator locator)
    : blacklist_(blacklist ? std::move(blacklist) : std::make_shared<PluginBlacklistStore>()),
      storage_(std::move(storage)), launcher_(std::move(launcher)),
      fingerprintProvider_(std::move(fingerprintProvider)), scannerOptions_(std::move(scannerOptions)),
      locator_(std::move(locator)),
      customRootsBox_(std::make_shared<LockedBox<std::vector<std::string>>>(std::vector<std::string>{})),
      published_(std::make_shared<Published>()), queue_(std::make_unique<SerialQueue>("qarn.pluginscan")) {
    // A launcher, locator or fingerprint provider passed in takes precedence; only empty ones are
    // replaced by the defaults.
    if (!launcher_) {
        launcher_ = [](const fs::path& executable, const std::vector<std::string>& arguments,
                       const CancellationToken& cancellation) {
            return PluginScannerProcessLauncher::run(executable, arguments,
                                                     PluginScannerProcessLauncher::defaultInactivityTimeout,
                                                     PluginScannerProcessLauncher::terminationGrace, cancellation);
        };
    }
    if (!locator_) locator_ = [] { return PluginScannerExecutable::locate(); };
    // Files held by rounds of other running processes are locked and therefore survive this sweep.
    removeAbandonedSkipFiles(storage_.directory);
    blacklist_->load(storage_.blacklistFile());
    // A plug-in whose in-process instantiation never returned last time is not loaded again.
    if (!PluginInstantiationGuard::sweep(storage_.directory, *blacklist_).empty()) saveBlacklist();

    const fs::path settingsFile = storage_.settingsFile();
    if (const std::optional<std::string> bytes = PluginScanFiles::read(settingsFile)) {
        try {
            std::vector<std::string> roots = PluginScanSettings::decode(*bytes).customVST3Roots;
            customRootsBox_->withLock([&](std::vector<std::string>& box) { box = std::move(roots); });
        } catch (const JsonError& e) {
            PluginScanFiles::logUnusable(settingsFile, e.describe());
        }
    } else if (existsNoFollow(settingsFile)) {
        PluginScanFiles::logUnusable(settingsFile, "unreadable");
    }

    const fs::path catalogFile = storage_.catalogFile();
    if (const std::optional<std::string> bytes = PluginScanFiles::read(catalogFile)) {
        try {
            std::vector<PluginDescriptor> cached = PluginCatalogSnapshot::decode(*bytes).plugins;
            // No lock is needed, as no other thread can know this record yet. pluginsGeneration
            // stays 0, so the first real publication, numbered 1 or higher, replaces this list.
            published_->plugins = cached;
            plugins.set(std::move(cached));
        } catch (const JsonError& e) {
            PluginScanFiles::logUnusable(catalogFile, e.describe());
        }
    } else if (existsNoFollow(catalogFile)) {
        PluginScanFiles::logUnusable(catalogFile, "unreadable");
    }

    if (!fingerprintProvider_) {
        // The folders the scanner is given, searched as it searches them.
        if (scannerOptions_.vst3Roots) {
            fingerprintProvider_ = [roots = *scannerOptions_.vst3Roots] { return vst3Fingerprint(roots); };
        } else {
            // Captures the box and not its present content, so folders set later enter the next
            // fingerprint. The roots are copied out so that the box is not locked during the
            // folder search.
            fingerprintProvider_ = [box = customRootsBox_] {
                return computeSystemFingerprint(
                    box->withLock([](const std::vector<std::string>& roots) { return roots; }));
            };
        }
    }
}

// The queue goes first and explicitly, because its tasks use `this` and the other members.
PluginScanService::~PluginScanService() {
    close();
    queue_.reset();
}

void PluginScanService::close() {
    // Cancelling comes first: a running scan can then stop early and scans still queued return at
    // once. The empty task runs behind them all, so when it returns the queue has finished what
    // was posted before.
    closing_.cancel();
    queue_->invoke([] {});
}

std::shared_ptr<PluginScanService> PluginScanService::shared() {
    ScanServiceSlot& slot = scanServiceSlot();
    std::lock_guard guard(slot.lock);
    if (!slot.service) {
        // Created and installed under the slot's lock, so concurrent first callers get the same
        // service.
        slot.service = std::make_shared<PluginScanService>(std::make_shared<PluginBlacklistStore>(),
                                                           PluginScanStorage::standard());
        slot.service->installAsPluginList();
    }
    return slot.service;
}

void PluginScanService::resetForTesting() {
    // Declared outside the block so that, if this is the last owner, the service is destroyed
    // after the slot's lock is released: its destructor waits for a running scan.
    std::shared_ptr<PluginScanService> old;
    {
        ScanServiceSlot& slot = scanServiceSlot();
        std::lock_guard guard(slot.lock);
        old = std::move(slot.service);
    }
    if (old) InstalledPluginList::setShared(nullptr);
}

void PluginScanService::installAsPluginList() {
    InstalledPluginList::setShared(std::make_shared<ScanServicePluginList>(published_, storage_.catalogFile()));
}

// --- Reading ---------------------------------------------------------------------------------

std::vector<std::string> PluginScanService::customVST3Roots() const {
    return customRootsBox_->withLock([](const std::vector<std::string>& roots) { return roots; });
}

std::optional<Date> PluginScanService::lastScanDate() const {
    // Reads the cache file on each call. Only a complete scan writes that file, so a partial or
    // abandoned one does not move the date.
    if (auto snapshot = readCatalog()) return snapshot->scannedAt;
    return std::nullopt;
}

std::string PluginScanService::lastOutcome() const {
    std::lock_guard guard(outcomeLock_);
    return lastOutcome_;
}

void PluginScanService::setOutcome(std::string outcome) {
    std::lock_guard guard(outcomeLock_);
    lastOutcome_ = std::move(outcome);
}

std::optional<PluginDescriptor> PluginScanService::plugin(const std::string& fingerprint) const {
    return ScanServicePluginList(published_, storage_.catalogFile()).find(fingerprint);
}

std::optional<PluginCatalogSnapshot> PluginScanService::readCatalog() const {
    return readCatalogFile(storage_.catalogFile());
}

void PluginScanService::writeCatalog(const PluginCatalogSnapshot& snapshot) const {
    const fs::path file = storage_.catalogFile();
    try {
        // Encoding comes before anything touches the file, so a failure to encode leaves the old
        // cache as it was.
        const std::string bytes = snapshot.encode();
        // False means the old content could neither be used nor copied aside; the file is then
        // left alone.
        if (!PluginScanFiles::keepAsideUnusable(file, decodeCatalog)) return;
        writeFileAtomically(file, bytes);
    } catch (const Error&) {
        // The catalogue stays published; the next start scans again.
    }
}

void PluginScanService::saveBlacklist() const {
    try {
        blacklist_->save(storage_.blacklistFile());
    } catch (const Error&) {
        // The entry holds in memory for this process.
    }
}

// --- Publication -----------------------------------------------------------------------------

void PluginScanService::publishOnMain(std::function<void()> apply, Deferred* deferred) {
    // While performScan blocks the main thread, a posted closure could not run until after it had
    // returned; such a scan passes a list and the closures are collected there.
    if (deferred) {
        deferred->push_back(std::move(apply));
    } else if (MainLoop::isMainThread()) {
        apply();
    } else {
        // The closures capture the bare `this`. The weak reference is checked on the main thread
        // just before the call, so one that arrives after the service is gone does nothing.
        MainLoop::post([alive = std::weak_ptr<const bool>(alive_), apply = std::move(apply)] {
            if (alive.lock()) apply();
        });
    }
}

void PluginScanService::publishPlugins(std::vector<PluginDescriptor> list, Deferred* deferred) {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(published_->lock);
        // Numbered at the request, on the calling thread, so that the order of requests decides
        // and not the order of arrival on the main thread.
        generation = ++published_->nextGeneration;
    }
    publishOnMain(
        [this, generation, list = std::move(list)]() mutable {
            {
                std::lock_guard guard(published_->lock);
                if (generation <= published_->pluginsGeneration) return;
                published_->pluginsGeneration = generation;
                published_->plugins = list;
            }
            // Set after the lock is released, so that anything reacting to the change can read the
            // published list, which takes the same lock.
            plugins.set(std::move(list));
        },
        deferred);
}

void PluginScanService::publishScanning(bool scanning, Deferred* deferred) {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(published_->lock);
        generation = ++published_->nextGeneration;
    }
    publishOnMain(
        [this, generation, scanning] {
            {
                std::lock_guard guard(published_->lock);
                // An older request that arrives late must not overwrite a newer state, such as a
                // "true" arriving after the "false" that ended its scan.
                if (generation <= published_->scanningGeneration) return;
                published_->scanningGeneration = generation;
            }
            isScanning.set(scanning);
        },
        deferred);
}

// --- Scanning --------------------------------------------------------------------------------

void PluginScanService::scanNow() {
    queue_->post([this] {
        // Checked when the task's turn comes, not when it is posted, so scans still waiting at
        // close() are dropped.
        if (!closing_.isCancelled()) scanLocked(true, nullptr);
    });
}

void PluginScanService::forceRescan() {
    queue_->post([this] {
        if (!closing_.isCancelled()) scanLocked(false, nullptr);
    });
}

void PluginScanService::performScan() {
    if (!MainLoop::isMainThread()) {
        queue_->invoke([this] { scanLocked(true, nullptr); });
        return;
    }
    // The main thread is blocked meanwhile: what the scan publishes is applied here, in order,
    // before this returns.
    Deferred deferred;
    // invoke() waits for the scan, so the local list outlives every use of the reference.
    queue_->invoke([this, &deferred] { scanLocked(true, &deferred); });
    // For a full scan the order is scanning on, the new list, scanning off.
    for (auto& apply : deferred) apply();
}

std::vector<std::string> PluginScanService::scannerArguments(const fs::path& skipFile) const {
    std::vector<std::string> arguments{"--skip-file", skipFile.string()};
    // Roots from the scanner options replace both the standard and the user's folders; the user's
    // folders count only when the options name none.
    if (scannerOptions_.vst3Roots) {
        arguments.insert(arguments.end(), {"--vst3-roots", joined(*scannerOptions_.vst3Roots, ":")});
    } else if (const std::vector<std::string> custom = customVST3Roots(); !custom.empty()) {
        std::vector<std::string> roots = standardVST3Roots();
        // Fixed before the loop, so each custom folder is compared with the standard ones only.
        // Standard /a and /b with custom /b and /c give "/a:/b:/c". The iterators are taken anew
        // on each pass because push_back may move the elements.
        const std::size_t standardCount = roots.size();
        for (const std::string& root : custom) {
            if (std::find(roots.begin(), roots.begin() + static_cast<std::ptrdiff_t>(standardCount), root) ==
                roots.begin() + static_cast<std::ptrdiff_t>(standardCount))
                roots.push_back(root);
        }
        arguments.insert(arguments.end(), {"--vst3-roots", joined(roots, ":")});
    }
    if (!scannerOptions_.auScan) arguments.insert(arguments.end(), {"--au-scan", "0"});
    return arguments;
}

void PluginScanService::scanLocked(bool useCache, Deferred* deferred) {
    // Taken before the scanner starts: a bundle replaced during the run then differs from the
    // stored fingerprint, and the next scan does not mistake the cache for current.
    const std::string fingerprint = fingerprintProvider_();
    scanLog("enter fp.len=" + std::to_string(unicode::characterCount(fingerprint)));

    if (useCache) {
        // An empty cached list never counts as a hit, so the scanner runs again even when the
        // fingerprint matches.
        if (std::optional<PluginCatalogSnapshot> cached = readCatalog();
            cached && cached->fingerprint == fingerprint && !cached->plugins.empty() &&
            cached->schema == PluginCatalogSnapshot::currentSchema) {
            setOutcome("cache-hit");
            scanLog("cache-hit schema=" + std::to_string(PluginCatalogSnapshot::currentSchema) +
                    " plugins=" + std::to_string(cached->plugins.size()));
            publishPlugins(std::move(cached->plugins), deferred);
            return;
        }
    }

    scanLog("miss → rescan");
    publishScanning(true, deferred);
    // Publishes the end of scanning on every way out, early returns and exceptions included. As it
    // runs at scope exit, the flag drops after the new list has been published.
    struct ScanningEnds {
        PluginScanService* service;
        Deferred* deferred;
        ~ScanningEnds() { service->publishScanning(false, deferred); }
    } scanningEnds{this, deferred};

    const std::optional<fs::path> executable = locator_();
    if (!executable) {
        setOutcome("no-scanner");
        scanLog("✗ no-scanner");
        return;
    }
    scanLog("exe=" + executable->filename().string());

    int crashRounds = 0;
    int timeoutRounds = 0;
    // Keys that timed out are skipped for the rest of this scan but not blacklisted, so a scanner
    // run in a later scan may probe them again.
    std::vector<std::string> skippedThisScan;
    std::vector<PluginDescriptor> lastDescriptors;
    // A run that crashed leaves only part of the catalogue: it is shown for now, but a cache
    // holding it would pass for complete at every later start.
    bool complete = false;
    bool gaveUp = false;
    while (!closing_.isCancelled()) {
        // Rebuilt for each round, since a crash in the previous one has added an entry to the
        // blacklist.
        std::vector<std::string> keys;
        for (const PluginBlacklistEntry& entry : blacklist_->allEntries()) keys.push_back(entry.fingerprint);
        keys.insert(keys.end(), skippedThisScan.begin(), skippedThisScan.end());
        ScannerRunResult result;
        {
            // The inner block ends the skip file's life with the run, before the result is
            // evaluated.
            const RoundSkipFile skipFile(storage_.directory, joined(keys, "\n"));
            ++launcherCallCount_;
            result = launcher_(*executable, scannerArguments(skipFile.path()), closing_);
        }
        // A run the service cut short says nothing about the plug-in it was probing.
        if (closing_.isCancelled() && !result.finished()) return;
        auto [descriptors, culprit] = decode(result);
        // Replaces the previous round's list and does not add to it: each round starts over with
        // more keys to skip.
        lastDescriptors = std::move(descriptors);

        if (result.timedOut) {
            ++timeoutRounds;
            scanLog("⏱ timeout round=" + std::to_string(timeoutRounds) + " culprit=" + (culprit ? culprit->key : "?"));
            // Gives up when there is nothing to skip, when the limit is reached, or when the
            // culprit was already on the skip list, as another round would then meet it again.
            if (!culprit || timeoutRounds >= kMaxTimeoutRounds ||
                std::find(skippedThisScan.begin(), skippedThisScan.end(), culprit->key) != skippedThisScan.end()) {
                gaveUp = true;
                break;
            }
            skippedThisScan.push_back(culprit->key);
            continue;
        }
        // Only "DONE" says every bundle was probed: a plug-in may end the scanner with status 0.
        if (result.finished()) {
            complete = true;
            break;
        }
        // Without a culprit another round would run with the same keys. This is also where a run
        // with status 0 but no "DONE" ends up, since decode() names no culprit for it.
        if (!culprit) break;
        ++crashRounds;
        // Saved at once, so the entry survives if this process ends before the scan does. If A
        // crashes, then B, the third run skips both; should it finish, crashRounds is 2 and the
        // catalogue is cached.
        blacklist_->recordCrash(culprit->key, culprit->format, culprit->name, PluginBlacklistReason::scanCrash);
        saveBlacklist();
        if (crashRounds >= kMaxCrashRounds) break;
    }
    // Closed between rounds: neither the outcome nor the list changes. A run that finished just
    // before the close still counts.
    if (closing_.isCancelled() && !complete && !gaveUp) return;

    lastCrashRounds_ = crashRounds;
    lastTimeoutRounds_ = timeoutRounds;
    if (gaveUp) {
        setOutcome("scan-timeout");
        scanLog("✗ scan-timeout rounds=" + std::to_string(timeoutRounds) + " — keep previous catalog");
        return;
    }
    // A timeout takes precedence: one timeout and two crashes report "scanned-after-timeout".
    setOutcome(timeoutRounds > 0 ? "scanned-after-timeout" : crashRounds > 0 ? "scanned-after-crash" : "scanned");
    if (complete) {
        // Passes a copy, because the list is moved into the publication below.
        writeCatalog(PluginCatalogSnapshot(fingerprint, lastDescriptors, Date::now()));
    } else {
        scanLog("partial catalog of a crashed run: published, not cached");
    }
    publishPlugins(std::move(lastDescriptors), deferred);
}

// --- Changes asked for by the user ---------------------------------------------------------

std::optional<std::string> PluginScanService::setCustomVST3Roots(const std::vector<std::string>& roots) {
    std::vector<std::string> normalized = PluginScanSettings::normalizedRoots(roots);
    for (const std::string& root : normalized) {
        // One refused folder rejects the whole set, before the box or the file has been changed.
        if (std::optional<std::string> refusal = PluginScanSettings::refusal(root)) return refusal;
    }
    // Set before the rescan is queued, so that its fingerprint and scanner arguments see the new
    // folders whether or not the file can be written.
    customRootsBox_->withLock([&](std::vector<std::string>& box) { box = normalized; });
    const fs::path file = storage_.settingsFile();
    try {
        const std::string bytes = PluginScanSettings{std::move(normalized)}.encode();
        if (PluginScanFiles::keepAsideUnusable(file, decodeSettings)) writeFileAtomically(file, bytes);
    } catch (const Error&) {
        // The folders hold for this process; the file keeps what it had.
    }
    forceRescan();
    return std::nullopt;
}

void PluginScanService::blockManually(const PluginDescriptor& descriptor) {
    blacklist_->recordManual(descriptor.id, descriptor.format, descriptor.name);
    saveBlacklist();
    // Blocking a plug-in does not alter its files, so the fingerprint still matches and a cached
    // scan would go on listing it.
    forceRescan();
}

void PluginScanService::unblock(const std::string& fingerprint) {
    blacklist_->removeAndSave(fingerprint, storage_.blacklistFile());
    forceRescan();
}

// --- Pure helpers ----------------------------------------------------------------------------

std::vector<std::string> PluginScanService::standardVST3Roots() { return vst3::standardModulePaths(); }

std::string PluginScanService::computeSystemFingerprint(const std::vector<std::string>& extraVST3Roots) {
    // Linux has no Audio Unit components: the VST3 folders are the whole of it.
    std::vector<std::string> folders = standardVST3Roots();
    for (const std::string& root : extraVST3Roots) {
        // Duplicates are dropped against everything gathered so far, and the standard folders keep
        // their place at the front.
        if (std::find(folders.begin(), folders.end(), root) == folders.end()) folders.push_back(root);
    }
    return vst3Fingerprint(folders);
}

std::string PluginScanService::vst3Fingerprint(const std::vector<std::string>& roots) {
    const Vst3BundleSearch::Result found = Vst3BundleSearch::find(roots);
    for (const std::string& root : found.cutShort) {
        scanLog("searched only the first " + std::to_string(Vst3BundleSearch::maxEntries) + " entries below " + root);
    }
    std::vector<std::string> entries;
    entries.reserve(found.bundles.size());
    // Two bundles, the second without a readable binary, give
    // "vst3:/p/A.vst3|T|2048;vst3:/p/B.vst3|?|-1", T being the first one's time. Adding, removing
    // or replacing a bundle thus changes the text.
    for (const std::string& bundle : found.bundles) entries.push_back("vst3:" + bundle + "|" + moduleStamp(bundle));
    // The cache file is JSON text: a folder name that is not UTF-8 must not keep it from being written.
    return unicode::wellFormedUTF8(joined(entries, ";"));
}

std::pair<std::vector<PluginDescriptor>, std::optional<PluginScanService::ScanCulprit>> PluginScanService::decode(
    const ScannerRunResult& result) {
    std::vector<PluginDescriptor> descriptors;
    std::optional<ScanCulprit> candidate;
    // The returned view points into the line, which `result` keeps alive throughout. Prefixes are
    // matched at the start only, so "AU " does not match a "PROBE-AU " line.
    const auto payload = [](const std::string& line, std::string_view prefix) -> std::optional<std::string_view> {
        if (std::string_view(line).substr(0, prefix.size()) != prefix) return std::nullopt;
        return std::string_view(line).substr(prefix.size());
    };
    for (const std::string& line : result.lines) {
        std::optional<std::string_view> rest;
        if ((rest = payload(line, "AU ")) || (rest = payload(line, "VST3 "))) {
            try {
                descriptors.push_back(PluginDescriptor::fromJson(json::parse(*rest)));
            } catch (const JsonError&) {
                // A line that does not decode is passed over; the next ones still count.
            }
        } else if ((rest = payload(line, "PROBE-AU "))) {
            // Each probe line overwrites the one before, so after a failure the last bundle
            // announced is the suspect.
            candidate = ScanCulprit{std::string(*rest), PluginFormat::au, std::string(*rest)};
        } else if ((rest = payload(line, "PROBE-VST3 "))) {
            // Only the path is known at this point, so it forms the key: "PROBE-VST3 /p/Foo.vst3"
            // gives the key "vst3path:/p/Foo.vst3" and the name "Foo.vst3".
            candidate = ScanCulprit{"vst3path:" + std::string(*rest), PluginFormat::vst3, lastPathComponent(*rest)};
        }
    }
    // A run that wrote "DONE" probed everything, whatever ended it afterwards.
    const bool failed = !result.finished() &&
                        (result.killerSignal.has_value() || result.exitCode != 0 || result.timedOut);
    // Without a failure the candidate is merely the last bundle probed and must not be blamed.
    if (!failed) candidate.reset();
    return {std::move(descriptors), std::move(candidate)};
}

}  // namespace qarn
