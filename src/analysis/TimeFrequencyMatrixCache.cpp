/*
 * Keeps analysed matrices in a map in memory, with an optional disk store behind it. `store` puts
 * a matrix in the map and passes it on to disk when it is new or differs in length, while lookups
 * consult the map alone and `hydrate` brings entries back from disk. One mutex guards both the map
 * and the disk pointer. Methods that use the disk copy that pointer under the lock and call it
 * after unlocking, so slow file work does not hold up other threads.
 */
#include "analysis/TimeFrequencyMatrixCache.h"

#include <utility>

namespace qarn {

TimeFrequencyMatrixCache& TimeFrequencyMatrixCache::shared() {
    // Never deleted, so the cache stays usable while other static objects are destroyed at exit.
    static TimeFrequencyMatrixCache* cache = new TimeFrequencyMatrixCache();
    return *cache;
}

std::string TimeFrequencyMatrixCache::memoryKey(const std::string& scope, const std::string& fingerprint) {
    return TimeFrequencyMatrixAnalyzer::cacheVersion() + "|" + scope + "|" + fingerprint;
}

void TimeFrequencyMatrixCache::store(const TimeFrequencyMatrix& matrix, const std::string& scope,
                                     const std::string& fingerprint) {
    store(std::make_shared<const TimeFrequencyMatrix>(matrix), scope, fingerprint);
}

void TimeFrequencyMatrixCache::store(std::shared_ptr<const TimeFrequencyMatrix> matrix, const std::string& scope,
                                     const std::string& fingerprint) {
    if (!matrix) return;
    const std::string key = memoryKey(scope, fingerprint);
    bool writes = false;
    std::shared_ptr<AnalysisMatrixStoring> disk;
    std::shared_ptr<const TimeFrequencyMatrix> replaced;  // released outside the lock
    {
        std::lock_guard guard(lock_);
        // `matrix` is passed as a copy of the pointer, not moved, because the comparison, the
        // exchange and the disk call below still need it.
        auto [entry, inserted] = storage_.try_emplace(key, matrix);
        // An equal-sized replacement is the same analysis again and is not written twice; one of
        // another length (a track matrix extended under its key) must reach the disk, or a
        // restart would bring the shorter one back.
        writes = inserted || entry->second->frames.size() != matrix->frames.size() ||
                 entry->second->durationSec != matrix->durationSec;
        // Must follow the comparison, which reads the old entry.
        if (!inserted) replaced = std::exchange(entry->second, matrix);
        disk = disk_;
    }
    // The local pointer keeps the store alive even if `setDisk` replaces it meanwhile.
    if (writes && disk) disk->enqueueStore(std::move(matrix), {scope, fingerprint});
}

std::optional<TimeFrequencyMatrix> TimeFrequencyMatrixCache::matrix(const std::string& scope,
                                                                    const std::string& fingerprint) const {
    // The matrix is copied after `sharedMatrix` has released the lock; the shared pointer keeps it
    // alive until then.
    if (auto shared = sharedMatrix(scope, fingerprint)) return *shared;
    return std::nullopt;
}

std::shared_ptr<const TimeFrequencyMatrix> TimeFrequencyMatrixCache::sharedMatrix(
    const std::string& scope, const std::string& fingerprint) const {
    const std::string key = memoryKey(scope, fingerprint);
    std::lock_guard guard(lock_);
    const auto found = storage_.find(key);
    return found == storage_.end() ? nullptr : found->second;
}

void TimeFrequencyMatrixCache::remove(const std::vector<AnalysisCacheKey>& keys) {
    std::shared_ptr<AnalysisMatrixStoring> disk;
    {
        std::lock_guard guard(lock_);
        for (const AnalysisCacheKey& key : keys) storage_.erase(memoryKey(key.scope, key.fingerprint));
        disk = disk_;
    }
    // The disk gets the full list, since it may hold keys that memory lacks.
    if (disk) disk->remove(keys);
}

// Works in three steps: list the missing keys under the lock, read them without it, then insert
// under it again. A key given twice is read and counted twice, though only the first copy is kept.
std::size_t TimeFrequencyMatrixCache::hydrate(const std::vector<AnalysisCacheKey>& keys) {
    std::vector<AnalysisCacheKey> missing;
    std::shared_ptr<AnalysisMatrixStoring> disk;
    {
        std::lock_guard guard(lock_);
        for (const AnalysisCacheKey& key : keys)
            if (!storage_.contains(memoryKey(key.scope, key.fingerprint))) missing.push_back(key);
        disk = disk_;
    }
    if (missing.empty() || !disk) return 0;
    std::vector<std::pair<AnalysisCacheKey, TimeFrequencyMatrix>> found;
    for (const AnalysisCacheKey& key : missing)
        if (auto matrix = disk->load(key)) found.emplace_back(key, std::move(*matrix));
    std::lock_guard guard(lock_);
    for (auto& [key, matrix] : found)
        storage_.try_emplace(memoryKey(key.scope, key.fingerprint),
                             std::make_shared<const TimeFrequencyMatrix>(std::move(matrix)));
    // Also counts matrices that were not inserted because another thread had stored the key during
    // the read.
    return found.size();
}

void TimeFrequencyMatrixCache::clearMemory() {
    // Matrices are freed outside the lock: lookups on other threads need not wait for that.
    decltype(storage_) cleared;
    // The guard must be declared after `cleared`: locals are destroyed in reverse order, so the
    // lock is released before the matrices are freed. The disk is not touched, and `hydrate` can
    // load its entries again.
    std::lock_guard guard(lock_);
    cleared.swap(storage_);
}

void TimeFrequencyMatrixCache::removeAll() {
    std::shared_ptr<AnalysisMatrixStoring> disk;
    {
        std::lock_guard guard(lock_);
        storage_.clear();
        disk = disk_;
    }
    if (disk) disk->removeAll();
}

std::shared_ptr<AnalysisMatrixStoring> TimeFrequencyMatrixCache::disk() const {
    std::lock_guard guard(lock_);
    return disk_;
}

// Affects later calls only; matrices already in memory are not written to the new store.
void TimeFrequencyMatrixCache::setDisk(std::shared_ptr<AnalysisMatrixStoring> disk) {
    std::lock_guard guard(lock_);
    disk_ = std::move(disk);
}

}  // namespace qarn
