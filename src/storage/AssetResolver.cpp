/*
 * Turns an asset reference into the path of an existing file, or reports it missing. External
 * references carry their own path; others are looked up by identifier in the project's manifest
 * and then checked on disk. Both steps go through process-wide caches guarded by one mutex, which
 * is released while the file system is consulted. Answers younger than `freshness` are served as
 * they stand; after that, existence is checked again, while a manifest is parsed again only if its
 * file stamp differs. The listing of missing assets runs every clip and vocal render through the
 * same lookup.
 */
#include "storage/AssetResolver.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace qarn {

namespace fs = std::filesystem;

namespace {

// What identifies one version of the manifest file. Every write replaces the file by a rename, so
// the inode changes even when the modification time does not.
struct FileStamp {
    int64_t modifiedNs = 0;
    // Moves on even when a tool sets the modification time back to an earlier value.
    int64_t changedNs = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    // Inode numbers are unique only within one file system, so the device has to be compared too.
    uint64_t device = 0;
    bool operator==(const FileStamp&) const = default;
};

// Nothing on any `stat` failure, not just for an absent file. Seconds and nanoseconds are joined
// into one count: 2 s and 5 ns give 2000000005.
std::optional<FileStamp> stampOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                     int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec, int64_t(info.st_size),
                     uint64_t(info.st_ino), uint64_t(info.st_dev)};
}

struct Existence {
    bool exists;
    double at;
};

struct Manifest {
    std::optional<FileStamp> stamp;  // none when there was no readable file
    std::vector<AssetRepository::Entry> entries;
};

// Caches of distinct paths are dropped whole beyond this size rather than growing without bound.
constexpr size_t maxCachedPaths = 1 << 16;

// `cacheLock` guards every other member, the test clock included. Times are seconds as given by
// `now()`.
struct Caches {
    std::mutex cacheLock;
    std::unordered_map<std::string, Existence> existenceCache;
    std::unordered_map<std::string, Manifest> manifestCache;
    std::unordered_map<std::string, double> manifestCheckedAt;
    std::function<double()> clock;
};

Caches& caches() {
    static Caches* instance = new Caches();  // used from any thread until the process ends
    return *instance;
}

// Takes `cacheLock` itself, and the mutex is not recursive, so call it before locking. A test
// clock runs under that lock and must not call back into the resolver.
double now() {
    Caches& c = caches();
    {
        std::lock_guard lock(c.cacheLock);
        if (c.clock) return c.clock();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The window is half open: an age equal to `freshness` is already stale. A record later than `t`,
// as after a test clock was set back, is stale too.
bool fresh(double recorded, double t) { return t >= recorded && t - recorded < AssetResolver::freshness; }

}  // namespace

// Recorded times stay in the caches and are then compared with the new clock. An empty function
// brings the steady clock back.
void AssetResolver::setClockForTesting(std::function<double()> clock) {
    std::lock_guard lock(caches().cacheLock);
    caches().clock = std::move(clock);
}

void AssetResolver::invalidateExistenceCache() {
    Caches& c = caches();
    std::lock_guard lock(c.cacheLock);
    c.existenceCache.clear();
    c.manifestCheckedAt.clear();
    c.manifestCache.clear();
}

// Absence is cached like presence, so a file that appears may be reported missing until the window
// ends or the caches are invalidated. Two threads may check the same path at once; the later store
// wins.
bool AssetResolver::fileExistsCached(const fs::path& path) {
    const double t = now();
    const std::string key = path.string();
    Caches& c = caches();
    {
        std::lock_guard lock(c.cacheLock);
        auto it = c.existenceCache.find(key);
        if (it != c.existenceCache.end() && fresh(it->second.at, t)) return it->second.exists;
    }
    std::error_code ec;
    // With the error code overload a failed check yields false instead of throwing, so a path that
    // cannot be examined counts as missing.
    const bool exists = fs::exists(path, ec);
    {
        std::lock_guard lock(c.cacheLock);
        if (c.existenceCache.size() >= maxCachedPaths) c.existenceCache.clear();
        c.existenceCache[key] = {exists, t};
    }
    return exists;
}

// Returns a copy, so callers can walk the list without holding the lock while another thread
// replaces the cached one.
std::vector<AssetRepository::Entry> AssetResolver::cachedEntries(const fs::path& projectRoot) {
    const double t = now();
    const fs::path manifest = AssetRepository::manifestURL(projectRoot);
    const std::string key = manifest.string();
    Caches& c = caches();
    {
        std::lock_guard lock(c.cacheLock);
        auto cached = c.manifestCache.find(key);
        auto checked = c.manifestCheckedAt.find(key);
        // Within the window not even a `stat` is made; the empty list of a missing manifest is
        // served from here as well.
        if (cached != c.manifestCache.end() && checked != c.manifestCheckedAt.end() && fresh(checked->second, t))
            return cached->second.entries;
    }
    // Taken before the file is read. If the manifest is replaced in between, new entries are kept
    // under the old stamp, and the next check reloads them; the reverse order could keep old
    // entries under the new stamp.
    const std::optional<FileStamp> stamp = stampOf(manifest);
    {
        std::lock_guard lock(c.cacheLock);
        auto cached = c.manifestCache.find(key);
        // No file never matches: a project without a manifest is looked at again each time.
        if (stamp && cached != c.manifestCache.end() && cached->second.stamp == stamp) {
            // An unchanged file opens a new window without being parsed again.
            c.manifestCheckedAt[key] = t;
            return cached->second.entries;
        }
    }
    std::vector<AssetRepository::Entry> entries = AssetRepository::loadEntries(projectRoot);
    {
        std::lock_guard lock(c.cacheLock);
        if (c.manifestCache.size() >= maxCachedPaths) {
            c.manifestCache.clear();
            c.manifestCheckedAt.clear();
        }
        // A manifest that exists but cannot be decoded is kept as an empty list under its stamp,
        // so it is not parsed again until the file changes or the caches are invalidated.
        c.manifestCache[key] = {stamp, entries};
        c.manifestCheckedAt[key] = t;
    }
    return entries;
}

// --- Resolution ----------------------------------------------------------------------------

std::string AssetResolver::MissingAsset::id() const {
    // The prefix keeps the two kinds apart: clip "7" on track "3" gives "c:3:7", the vocal render
    // of track "3" gives "v:3".
    if (kind.kindCase == Kind::Case::audioClip) return "c:" + kind.trackID + ":" + kind.clipID;
    return "v:" + kind.trackID;
}

// An external reference needs no project. Otherwise the first entry with the identifier decides:
// if its name is not a plain component or its file is gone, the search does not go on to later
// entries.
AssetResolver::Resolved AssetResolver::resolve(const ClipAssetRef& ref, const ProjectRoot& projectRoot) {
    if (ref.kind == ClipAssetRef::Kind::external) {
        const fs::path url(ref.value);
        return fileExistsCached(url) ? Resolved::ok(url) : Resolved::missing(ref);
    }
    if (!projectRoot) return Resolved::missing(ref);
    for (const AssetRepository::Entry& entry : cachedEntries(*projectRoot)) {
        if (entry.assetID != ref.value) continue;
        const auto file = AssetRepository::storedFile(entry, *projectRoot);
        if (file && fileExistsCached(*file)) return Resolved::ok(*file);
        return Resolved::missing(ref);
    }
    return Resolved::missing(ref);
}

std::optional<fs::path> AssetResolver::resolvedURL(const AudioClip& clip, const ProjectRoot& projectRoot) {
    Resolved r = resolve(clip.asset(), projectRoot);
    if (!r.isOK()) return std::nullopt;
    return std::move(r.url);
}

std::optional<fs::path> AssetResolver::resolvedURL(const std::optional<ClipAssetRef>& ref,
                                                   const ProjectRoot& projectRoot) {
    if (!ref) return std::nullopt;
    Resolved r = resolve(*ref, projectRoot);
    if (!r.isOK()) return std::nullopt;
    return std::move(r.url);
}

// An absent reference counts as missing here, whereas `missingAssets` skips a track that has no
// vocal render.
bool AssetResolver::isMissing(const std::optional<ClipAssetRef>& ref, const ProjectRoot& projectRoot) {
    return !ref || !resolve(*ref, projectRoot).isOK();
}

bool AssetResolver::isMissing(const AudioClip& clip, const ProjectRoot& projectRoot) {
    return !resolve(clip.asset(), projectRoot).isOK();
}

// Gives nothing only for an absent reference. An external one is named by its last path component:
// "/music/kick.wav" gives "kick.wav".
std::optional<std::string> AssetResolver::origName(const std::optional<ClipAssetRef>& ref,
                                                   const ProjectRoot& projectRoot) {
    if (!ref) return std::nullopt;
    if (ref->kind == ClipAssetRef::Kind::external) return fs::path(ref->value).filename().string();
    if (projectRoot)
        for (const AssetRepository::Entry& entry : cachedEntries(*projectRoot))
            if (entry.assetID == ref->value) return entry.origName;
    // Reached without a project or without a matching entry, so a missing asset still has a label
    // that shows its identifier.
    return "资产 " + ref->value;
}

// Rows follow the arrangement's order, audio clips first, then vocal renders. Clips sharing one
// missing asset get a row each, told apart by their track and clip identifiers.
std::vector<AssetResolver::MissingAsset> AssetResolver::missingAssets(const Arrangement& arrangement,
                                                                      const ProjectRoot& projectRoot) {
    std::vector<MissingAsset> rows;
    for (const AudioTrackItem& track : arrangement.audioTracks) {
        for (const AudioClip& clip : track.clips) {
            if (resolve(clip.asset(), projectRoot).isOK()) continue;
            rows.push_back({MissingAsset::Kind::audioClip(track.id.string(), clip.id.string()), clip.asset(),
                            origName(clip.asset(), projectRoot).value_or(""), track.name});
        }
    }
    for (const Track& track : arrangement.tracks) {
        if (!track.vocalRender || resolve(*track.vocalRender, projectRoot).isOK()) continue;
        rows.push_back({MissingAsset::Kind::vocalRender(track.id.string()), *track.vocalRender,
                        origName(track.vocalRender, projectRoot).value_or(""),
                        track.customName ? *track.customName : "虚拟歌手"});
    }
    return rows;
}

}  // namespace qarn
