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
    int64_t changedNs = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    bool operator==(const FileStamp&) const = default;
};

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

double now() {
    Caches& c = caches();
    {
        std::lock_guard lock(c.cacheLock);
        if (c.clock) return c.clock();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool fresh(double recorded, double t) { return t >= recorded && t - recorded < AssetResolver::freshness; }

}  // namespace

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
    const bool exists = fs::exists(path, ec);
    {
        std::lock_guard lock(c.cacheLock);
        if (c.existenceCache.size() >= maxCachedPaths) c.existenceCache.clear();
        c.existenceCache[key] = {exists, t};
    }
    return exists;
}

std::vector<AssetRepository::Entry> AssetResolver::cachedEntries(const fs::path& projectRoot) {
    const double t = now();
    const fs::path manifest = AssetRepository::manifestURL(projectRoot);
    const std::string key = manifest.string();
    Caches& c = caches();
    {
        std::lock_guard lock(c.cacheLock);
        auto cached = c.manifestCache.find(key);
        auto checked = c.manifestCheckedAt.find(key);
        if (cached != c.manifestCache.end() && checked != c.manifestCheckedAt.end() && fresh(checked->second, t))
            return cached->second.entries;
    }
    const std::optional<FileStamp> stamp = stampOf(manifest);
    {
        std::lock_guard lock(c.cacheLock);
        auto cached = c.manifestCache.find(key);
        // No file never matches: a project without a manifest is looked at again each time.
        if (stamp && cached != c.manifestCache.end() && cached->second.stamp == stamp) {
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
        c.manifestCache[key] = {stamp, entries};
        c.manifestCheckedAt[key] = t;
    }
    return entries;
}

}  // namespace qarn
