/*
 * Keeps encoded matrices as files in one folder, named by a hash of version tag and key, and
 * deletes the oldest once their total passes the cap. Loads read and decode on the calling thread,
 * while writes, removals and pruning run as jobs on io_ and so follow one another. enqueueStore
 * parks the matrix in pendingWrites_ and posts a job that carries only the key; write then takes
 * the newest matrix parked there. lock_ guards the statistics, the pending map and the byte
 * counter, and is not held during file work.
 */
#include "analysis/display/AnalysisResultStore.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "analysis/display/AnalysisMatrixFileCodec.h"
#include "foundation/AppPaths.h"
#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "platform/Files.h"

namespace qarn {

namespace fs = std::filesystem;

AnalysisResultStore::AnalysisResultStore(std::optional<fs::path> root, std::string versionTag, std::int64_t byteCap)
    : root_(std::move(root)), versionTag_(std::move(versionTag)), byteCap_(byteCap),
      io_("Qarn.AnalysisResultStore.IO") {}

AnalysisResultStore::~AnalysisResultStore() = default;

std::shared_ptr<AnalysisResultStore> AnalysisResultStore::shared() {
    static const std::shared_ptr<AnalysisResultStore> store = std::make_shared<AnalysisResultStore>(
        AppPaths::appSupportRoot() / "AnalysisCache", TimeFrequencyMatrixAnalyzer::cacheVersion());
    return store;
}

void AnalysisResultStore::installShared() { TimeFrequencyMatrixCache::shared().setDisk(shared()); }

std::string AnalysisResultStore::fileName(const AnalysisCacheKey& key, const std::string& versionTag) {
    // The unsigned product below wraps modulo 2^64, as FNV-1a requires. Two keys may still get one
    // name, but decode compares the stored key texts, so a clash ends as a miss and not as a
    // foreign matrix.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const auto fold = [&hash](std::string_view bytes) {
        for (const unsigned char byte : bytes) {
            hash ^= byte;
            hash *= 0x100000001b3ull;
        }
    };
    fold(versionTag);
    // The separators keep the parts apart: tag "a" with scope "bc" folds "a|bc#", tag "ab" with
    // scope "c" folds "ab|c#".
    fold("|");
    fold(key.scope);
    fold("#");
    fold(key.fingerprint);
    char hex[24];
    std::snprintf(hex, sizeof hex, "%" PRIx64, hash);
    return std::string(hex) + ".tfm";
}

std::optional<TimeFrequencyMatrix> AnalysisResultStore::load(const AnalysisCacheKey& key) {
    // Takes lock_ itself, so it must be called with the lock free; one thread cannot lock a
    // std::mutex twice.
    const auto miss = [this] {
        std::lock_guard guard(lock_);
        ++statsValue_.misses;
        return std::nullopt;
    };
    if (!root_) return miss();
    const fs::path path = *root_ / fileName(key);
    std::string bytes;
    // A negative cap becomes 0 before the cast; -1 would otherwise turn into a huge unsigned
    // limit. A read that throws counts as a miss and deletes nothing.
    try {
        // No valid file is larger than the folder may grow.
        bytes = readFile(path, std::uint64_t(std::max<std::int64_t>(byteCap_, 0)));
    } catch (const std::exception&) {
        return miss();
    }
    if (auto matrix = AnalysisMatrixFileCodec::decode(bytes, key, versionTag_)) {
        std::lock_guard guard(lock_);
        ++statsValue_.hits;
        return matrix;
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    return miss();
}

void AnalysisResultStore::enqueueStore(const TimeFrequencyMatrix& matrix, const AnalysisCacheKey& key) {
    if (!root_ || matrix.frames.empty()) return;
    enqueueStore(std::make_shared<const TimeFrequencyMatrix>(matrix), key);
}

void AnalysisResultStore::enqueueStore(std::shared_ptr<const TimeFrequencyMatrix> copy, const AnalysisCacheKey& key) {
    if (!root_ || !copy || copy->frames.empty()) return;
    {
        // For one key: the first store inserts an entry and posts a job; a second before that job
        // runs only swaps the matrix; a third while the job writes finds a null matrix and posts
        // another job.
        std::lock_guard guard(lock_);
        auto [entry, inserted] = pendingWrites_.try_emplace(PendingKey{key.scope, key.fingerprint});
        const bool waiting = !inserted && entry->second.matrix;
        entry->second.matrix = std::move(copy);
        // A write still waiting takes the newer matrix; one being written gets a job after it.
        if (waiting) return;
    }
    io_.post([this, key] { write(key); });
}

void AnalysisResultStore::write(const AnalysisCacheKey& key) {
    const PendingKey pendingKey{key.scope, key.fingerprint};
    std::shared_ptr<const TimeFrequencyMatrix> matrix;
    {
        std::lock_guard guard(lock_);
        const auto entry = pendingWrites_.find(pendingKey);
        if (entry == pendingWrites_.end() || !entry->second.matrix) return;  // removed meanwhile
        // The null left by this move tells enqueueStore that the key is being written and that a
        // newer matrix needs its own job.
        matrix = std::move(entry->second.matrix);
    }
    // The allowance below counts from 0 at each launch: a folder left over its cap by earlier
    // launches is cut at this launch's first write, so it never exceeds the cap by more than one
    // allowance.
    if (!prunedAtOpen_) {
        prunedAtOpen_ = true;
        prune(*root_);
    }
    bool prunes = false;
    if (const auto bytes = AnalysisMatrixFileCodec::encode(*matrix, key, versionTag_)) {
        try {
            std::error_code error;
            fs::create_directories(*root_, error);
            if (error) throw FileError(*root_, "create", error.value());
            AtomicJSONFile::write(*bytes, *root_ / fileName(key));
            // Held only to the end of the try block, so prune below can lock again.
            std::lock_guard guard(lock_);
            ++statsValue_.writes;
            statsValue_.byteSize += std::int64_t(bytes->size());
            bytesSincePrune_ += std::int64_t(bytes->size());
            // With files of 10,000,000 bytes the fourth write reaches 40,000,000, passes
            // 33,554,432 and prunes; counting then restarts from 0.
            if (bytesSincePrune_ >= pruneEveryBytes) {
                bytesSincePrune_ = 0;
                prunes = true;
            }
        } catch (const std::exception& error) {
            Logger::warn("[分析缓存] 写入失败：" + std::string(error.what()));
        }
    }
    if (prunes) prune(*root_);
    std::lock_guard guard(lock_);
    const auto entry = pendingWrites_.find(pendingKey);
    // A matrix parked during the write belongs to the job queued after this one, so its entry
    // stays.
    if (entry != pendingWrites_.end() && !entry->second.matrix) pendingWrites_.erase(entry);
}

void AnalysisResultStore::prune(const fs::path& root) {
    struct Entry {
        fs::path path;
        std::optional<fs::file_time_type> modified;
        std::int64_t size;
    };
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator it(root, error);
    if (error) return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        const fs::path& path = it->path();
        if (path.extension() != ".tfm") continue;
        std::error_code statError;
        // symlink_status looks at the link itself, so a link to a matrix file is neither counted
        // nor deleted.
        if (!fs::is_regular_file(fs::symlink_status(path, statError))) continue;
        const std::uintmax_t size = fs::file_size(path, statError);
        if (statError) continue;
        std::optional<fs::file_time_type> modified = fs::last_write_time(path, statError);
        if (statError) modified.reset();
        entries.push_back({path, modified, std::int64_t(size)});
    }
    std::int64_t total = 0;
    for (const Entry& entry : entries) total += entry.size;
    if (total > byteCap_) {
        // Undated files count as the distant past.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (!a.modified || !b.modified) return !a.modified && b.modified;
            return *a.modified < *b.modified;
        });
        // Cutting to three quarters leaves room before the next cut: the default cap of
        // 536,870,912 bytes gives a target of 402,653,184.
        const std::int64_t target = byteCap_ * 3 / 4;
        for (const Entry& entry : entries) {
            if (total <= target) break;
            std::error_code ignored;
            fs::remove(entry.path, ignored);
            total -= entry.size;
        }
    }
    std::lock_guard guard(lock_);
    statsValue_.byteSize = total;
}

void AnalysisResultStore::remove(const std::vector<AnalysisCacheKey>& keys) {
    if (!root_ || keys.empty()) return;
    io_.invoke([this, &keys] {
        {
            std::lock_guard guard(lock_);
            // Writes queued earlier have run by now, so an entry still here comes from a store
            // whose job waits behind this one; without its entry that job returns at once.
            for (const AnalysisCacheKey& key : keys) pendingWrites_.erase(PendingKey{key.scope, key.fingerprint});
        }
        for (const AnalysisCacheKey& key : keys) {
            std::error_code ignored;
            fs::remove(*root_ / fileName(key), ignored);
        }
        std::lock_guard guard(lock_);
        statsValue_.deletes += std::int64_t(keys.size());
    });
}

void AnalysisResultStore::removeAll() {
    if (!root_) return;
    io_.invoke([this] {
        std::error_code error;
        fs::directory_iterator it(*root_, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            // Never through a link, never into a folder: only files that live here.
            std::error_code statError;
            if (!fs::is_regular_file(fs::symlink_status(it->path(), statError))) continue;
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
        std::lock_guard guard(lock_);
        pendingWrites_.clear();
        bytesSincePrune_ = 0;
        statsValue_.byteSize = 0;
    });
}

void AnalysisResultStore::flush() {
    // The serial queue runs this empty job after the earlier ones, so its return means they have
    // ended.
    io_.invoke([] {});
}

AnalysisResultStore::Stats AnalysisResultStore::stats() const {
    std::lock_guard guard(lock_);
    return statsValue_;
}

}  // namespace qarn
