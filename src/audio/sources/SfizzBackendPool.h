#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

class SfizzBackend;

// Keys in use order, least recently used first.
struct LRUKeys {
    std::vector<std::string> keys;
    std::ptrdiff_t maxSize = 16;
    // Moves the key to the end; answers the oldest key when the list grew beyond `maxSize`.
    std::optional<std::string> touch(const std::string& key);
    void remove(const std::string& key);
};

// SFZ back-ends of tracks that left the running engine, kept with their loaded instruments so
// that a returning track needs no reload. Main thread only.
class SfizzBackendPool {
public:
    static constexpr std::ptrdiff_t capacity = 16;

    // The back-end parked under the key when it fits the rate and voice limit; one that does not
    // fit is dropped.
    std::shared_ptr<SfizzBackend> take(const std::string& key, double sampleRate, int numVoices);
    // Back-ends created with a load-time customisation are never parked.
    void store(std::shared_ptr<SfizzBackend> backend, const std::string& key, double sampleRate);
    std::size_t count() const { return pool_.size(); }
    // The back-end parked under the key, left in the pool; null when none.
    std::shared_ptr<SfizzBackend> parked(const std::string& key) const {
        auto it = pool_.find(key);
        return it == pool_.end() ? nullptr : it->second;
    }
    const LRUKeys& order() const { return lruKeys_; }

private:
    std::map<std::string, std::shared_ptr<SfizzBackend>> pool_;
    std::map<std::string, double> entrySampleRates_;
    LRUKeys lruKeys_{{}, capacity};
};

}  // namespace qarn
