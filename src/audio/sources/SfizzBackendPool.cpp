/*
 * Parks back-ends under a key and hands them back, dropping the least recently stored one when
 * full. The instances, their sample rates and the key order live in three containers that must
 * change together.
 */
#include "audio/sources/SfizzBackendPool.h"

#include <algorithm>

#include "audio/sources/SfizzBackend.h"

namespace qarn {

// Removing the key first means a repeated key cannot lengthen the list. It therefore exceeds the
// limit by at most one, and giving up one key is enough: with a limit of 16, the 17th distinct key
// pushes out the first.
std::optional<std::string> LRUKeys::touch(const std::string& key) {
    remove(key);
    keys.push_back(key);
    if (static_cast<std::ptrdiff_t>(keys.size()) <= maxSize) return std::nullopt;
    std::string oldest = std::move(keys.front());
    keys.erase(keys.begin());
    return oldest;
}

void LRUKeys::remove(const std::string& key) { std::erase(keys, key); }

// The entry leaves all three containers before the checks, so a back-end with the wrong rate or
// voice limit is not offered again.
std::shared_ptr<SfizzBackend> SfizzBackendPool::take(const std::string& key, double sampleRate, int numVoices) {
    const auto found = pool_.find(key);
    if (found == pool_.end()) return nullptr;
    std::shared_ptr<SfizzBackend> backend = std::move(found->second);
    pool_.erase(found);
    lruKeys_.remove(key);
    const auto rate = entrySampleRates_.find(key);
    const bool sameRate = rate != entrySampleRates_.end() && rate->second == sampleRate;
    if (rate != entrySampleRates_.end()) entrySampleRates_.erase(rate);
    if (!sameRate || backend->configuredVoiceLimit() != numVoices) return nullptr;
    return backend;
}

void SfizzBackendPool::store(std::shared_ptr<SfizzBackend> backend, const std::string& key, double sampleRate) {
    // `take` compares only rate and voice limit and could not tell a customised back-end from a
    // plain one.
    if (!backend || backend->hasLoadCustomisation()) return;
    if (const auto evicted = lruKeys_.touch(key)) {
        pool_.erase(*evicted);
        entrySampleRates_.erase(*evicted);
    }
    pool_[key] = std::move(backend);
    entrySampleRates_[key] = sampleRate;
}

}  // namespace qarn
