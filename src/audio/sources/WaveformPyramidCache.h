#pragma once
// Waveform pyramids for the shell's waveform views, kept for the life of the process under a byte
// budget, least recently used leaving first. Views look a clip's pyramid up when they draw, ask for
// a missing one to be built in the background, and prewarm every clip of a project; each stored
// build is announced on the main loop so the view can redraw. At most one build per key runs at a
// time. Any thread except the render thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/sources/WaveformPyramid.h"

namespace qarn {

class AudioClip;

class WaveformPyramidCache {
public:
    WaveformPyramidCache() = delete;

    static constexpr std::int64_t byteBudget = 100663296;  // 96 MiB

    // "p:" + project asset identifier, or "e:" + absolute path (a clip's asset key).
    struct Key {
        std::string asset;
        bool operator==(const Key&) const = default;
    };
    static Key key(const AudioClip& clip);

    // The cached pyramid (shared, never changed), or null; a hit becomes the most recently used.
    static std::shared_ptr<const WaveformPyramid> get(const Key& key);
    static std::shared_ptr<const WaveformPyramid> pyramid(const std::string& assetKey);
    static std::shared_ptr<const WaveformPyramid> pyramid(const AudioClip& clip);

    // Stores (or replaces) a pyramid; older ones leave while the budget is passed, never the one
    // just stored.
    static void put(WaveformPyramid pyramid, const Key& key);
    static void put(WaveformPyramid pyramid, const std::string& assetKey);

    // Builds the pyramid of `url` with RMS in the background unless it is cached or being built;
    // `onReady` runs on the main loop once it is stored. A file that cannot be read or would decode
    // past the bound stores nothing and calls nothing (one log line); a later request tries again.
    static void request(const std::string& assetKey, const std::filesystem::path& url, std::function<void()> onReady);

    // Builds the pyramids of the clips one after another on the cache's own queue, in list order:
    // each asset once, skipping clips without a stored summary, cached or building keys and assets
    // that cannot be resolved. `onReady` runs on the main loop after each stored pyramid.
    static void prewarm(const std::vector<AudioClip>& clips, const std::optional<std::filesystem::path>& projectRoot,
                        std::function<void()> onReady);

    static std::int64_t residentBytes();
    static std::int64_t count();

    // Empties the cache and sets the budget (tests). Only while no build runs.
    static void resetForTesting(std::int64_t budget = byteBudget);
};

}  // namespace qarn
