#pragma once
// The decoded base buffers of audio clips for the life of the process: a clip's trimmed range read
// from its file, converted to the engine's rate and two channels, with its gain and fades applied.
// Building a playback timeline again (restart, seek, refresh, snapshot, mixdown) then reads no file
// for clips whose key is unchanged. Least recently used buffers leave first once the cached bytes
// pass the budget. Any thread except the render thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/UUID.h"

namespace qarn {

struct Arrangement;
class AudioClip;

class AudioClipBaseBufferCache {
public:
    AudioClipBaseBufferCache() = delete;

    using Planes = std::vector<std::vector<float>>;

    static constexpr std::int64_t byteBudget = 503316480;  // 480 MiB

    // What a base buffer depends on. Start, duration, playback rate, pitch edit and source start
    // are applied after the cache, so moving a clip, changing its rate or editing its pitch reuses
    // the buffer.
    struct Key {
        UUID clipID;
        std::string asset;  // "p:" + project asset identifier, or "e:" + absolute path
        double trimStart = 0;
        double trimLength = 0;
        float gain = 1;
        double fadeIn = 0;
        double fadeOut = 0;
        double sampleRate = 0;

        Key(const AudioClip& clip, double sampleRate);
        Key(UUID clipID, std::string asset, double trimStart, double trimLength, float gain, double fadeIn,
            double fadeOut, double sampleRate);
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    // The cached planes (shared, never changed), and the key becomes the most recently used.
    static std::shared_ptr<const Planes> get(const Key& key);
    // Counts a decode of the key and stores its planes; older buffers leave while the budget is
    // passed, never the one just stored.
    static void put(const Key& key, Planes planes);
    // The same without a copy: planes that other holders may share (counted whole for each key).
    static void put(const Key& key, std::shared_ptr<const Planes> planes);

    // Whether every clip of every enabled audio track is cached at `sampleRate` (each probe counts
    // as a use) and no enabled vocal-synthesis track has a vocal render.
    static bool isReady(const Arrangement& arrangement, double sampleRate);
    // Stores of the key since the last clear.
    static std::int64_t decodeCount(const Key& key);
    // Stores, since the last clear, of the keys of all clips of the enabled audio tracks.
    static std::int64_t decodeCount(const Arrangement& arrangement, double sampleRate);
    // Stores since the process started; `clear` keeps it.
    static std::int64_t decodeCount();

    static void clear();
    static std::int64_t count();
    static std::int64_t cachedByteCount();

    // Empties the cache, resets the process-wide decode count and sets the budget (tests).
    static void resetForTesting(std::int64_t budget = byteBudget);
};

}  // namespace qarn
