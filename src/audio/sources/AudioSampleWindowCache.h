#pragma once
// Raw samples of short time windows of audio files, for waveform views zoomed in to single
// samples. Files are read in blocks of 65,536 frames, kept under a byte budget (the oldest stored
// leave first) and windows are assembled from them. `peek` never reads a file, so a view can call
// it on every redraw; `ensure` loads missing blocks on the cache's own queue and notifies on the
// main loop; `loadSync` loads a small window on the caller's thread. An asset key names immutable
// file content: nothing is invalidated when a file changes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

class AudioSampleWindowCache {
public:
    AudioSampleWindowCache() = delete;

    static constexpr std::int64_t blockFrames = 65536;
    static constexpr std::int64_t byteBudget = 50331648;  // 48 MiB
    // The longest span callers should ask for; the cache does not enforce it.
    static constexpr double maxSpanSec = 1.5;

    struct Window {
        std::vector<std::vector<float>> channels;  // all of the window's length
        double startSec = 0;                       // time of the first frame in the file
        double sampleRate = 0;                     // the file's rate

        std::int64_t frameCount() const { return channels.empty() ? 0 : std::int64_t(channels.front().size()); }
        double endSec() const { return sampleRate > 0 ? startSec + double(frameCount()) / sampleRate : startSec; }
        bool isStereo() const { return channels.size() > 1; }
        bool operator==(const Window&) const = default;
    };

    // Frames from fromSec up to and including the frame at toSec, clamped to the file; nothing
    // unless fromSec < toSec and the metadata and every block of the range are resident.
    static std::optional<Window> peek(const std::string& assetKey, double fromSec, double toSec);
    // Loads what is missing (at most `maxBlocks` blocks in range, else nothing is read) and
    // assembles. Nothing when the file cannot be read, a block of it would pass the budget, or a
    // block read fails (blocks read so far stay).
    static std::optional<Window> loadSync(const std::string& assetKey, const std::filesystem::path& url, double fromSec,
                                          double toSec, std::int64_t maxBlocks);
    // Queues every block of the range that is neither resident nor queued, and returns at once;
    // `onReady` runs on the main loop once per queued block, after its read (successful or not).
    static void ensure(const std::string& assetKey, const std::filesystem::path& url, double fromSec, double toSec,
                       std::function<void()> onReady);

    static std::int64_t residentBytes();
    static std::int64_t residentBlockCount();

    // Forgets every block and file fact and sets the budget (tests). Only while nothing is queued.
    static void resetForTesting(std::int64_t budget = byteBudget);
};

}  // namespace qarn
