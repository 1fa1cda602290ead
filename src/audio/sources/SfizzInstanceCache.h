#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/sources/SfizzSynth.h"
#include "audio/sources/SoundLoadInjection.h"

namespace qarn {

// The loaded instruments of one SFZ back-end, keyed by file, bend range and load-time injection,
// in least-recently-used order. Installing beyond the capacity evicts the oldest instance that the
// owner is not playing. Engine thread only (loading happens under the cache's lock); never touched
// by the render thread.
class SfizzInstanceCache {
public:
    struct Key {
        std::string path;
        std::optional<std::int64_t> bendRange;
        SoundLoadInjection injection;
        bool operator==(const Key&) const = default;
    };

    SfizzInstanceCache(std::size_t capacity, double sampleRate, int numVoices);
    ~SfizzInstanceCache();

    // The instrument file with the load options, cached or newly built; nothing when it cannot load.
    // Edits are made to the expanded text (includes and defines applied), which loads under the
    // file's own path so that samples resolve from its folder.
    std::shared_ptr<SfizzSynth> load(const std::filesystem::path& file, std::optional<std::int64_t> bendRangeSemitones,
                                     const SoundLoadInjection& injection);
    // An instrument that exists only as text, keyed by its full virtual path.
    std::shared_ptr<SfizzSynth> loadSynthesized(const std::string& virtualPath, const std::string& text,
                                                const SoundEnvelopeForLoad& envelope);
    // The paths the owner plays now (none or one); they are never evicted.
    void markActive(const std::vector<std::filesystem::path>& files);

    std::size_t count() const;
    std::size_t capacity() const { return capacity_; }
    double sampleRate() const { return sampleRate_; }
    int numVoices() const { return numVoices_; }

private:
    std::shared_ptr<SfizzSynth> find(const Key& key);
    void install(const Key& key, std::shared_ptr<SfizzSynth> synth);

    const std::size_t capacity_;
    const double sampleRate_;
    const int numVoices_;
    mutable std::mutex lock_;
    // Least recently used first; linear searches are fine at 32 entries.
    std::vector<std::pair<Key, std::shared_ptr<SfizzSynth>>> entries_;
    std::vector<std::string> activePaths_;
};

}  // namespace qarn
