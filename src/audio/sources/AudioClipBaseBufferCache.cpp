/*
 * Keeps decoded clip samples in one process-wide store with a byte budget, keyed by the clip's
 * identity, its edits and the sample rate. Callers `get` shared, read-only planes and `put` them
 * after a miss, while `isReady` tells whether an arrangement's enabled audio clips are all held.
 * Each `put` is also counted, in total and per key. One mutex guards the store and the per-key
 * counts.
 */
#include "audio/sources/AudioClipBaseBufferCache.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "audio/sources/ByteBudgetStore.h"
#include "model/document/Arrangement.h"
#include "model/document/AudioClip.h"

namespace qarn {

namespace {

using BaseBufferStore =
    ByteBudgetStore<AudioClipBaseBufferCache::Key, std::shared_ptr<const AudioClipBaseBufferCache::Planes>,
                    AudioClipBaseBufferCache::KeyHash>;

// `lock` guards both members. The counts live apart from the buffers, so storing other entries
// never lowers them; only `clear` and `resetForTesting` empty them.
struct BaseBufferState {
    std::mutex lock;
    BaseBufferStore buffers{AudioClipBaseBufferCache::byteBudget};
    std::unordered_map<AudioClipBaseBufferCache::Key, std::int64_t, AudioClipBaseBufferCache::KeyHash>
        decodeCountsByKey;
};

BaseBufferState& baseBufferState() {
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive at once.
    static BaseBufferState state;
    return state;
}

// Atomic so that the total can be read without the lock.
std::atomic<std::int64_t> totalDecodes{0};

// Counts 4 bytes per sample: two planes of 48000 samples make 384000 bytes. Container overhead is
// left out.
std::int64_t planeBytes(const AudioClipBaseBufferCache::Planes& planes) {
    std::int64_t bytes = 0;
    for (const auto& plane : planes) bytes += 4 * static_cast<std::int64_t>(plane.size());
    return bytes;
}

void mixHash(std::size_t& seed, std::size_t value) {
    // The shifted copies of the seed make the result depend on order, so swapping the values of
    // two fields normally changes the hash.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Only the values passed here tell entries apart. A change to anything else in the clip finds the
// same planes again, while another gain, fade, trim or sample rate needs its own entry.
AudioClipBaseBufferCache::Key::Key(const AudioClip& clip, double sampleRate)
    : Key(clip.id, clip.asset().storageDescription(), clip.trimStart, clip.trimLength, clip.gain, clip.fadeInSec,
          clip.fadeOutSec, sampleRate) {}

AudioClipBaseBufferCache::Key::Key(UUID clipID, std::string asset, double trimStart, double trimLength, float gain,
                                   double fadeIn, double fadeOut, double sampleRate)
    : clipID(clipID), asset(std::move(asset)), trimStart(trimStart), trimLength(trimLength), gain(gain), fadeIn(fadeIn),
      fadeOut(fadeOut), sampleRate(sampleRate) {}

std::size_t AudioClipBaseBufferCache::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t seed = std::hash<UUID>{}(key.clipID);
    mixHash(seed, std::hash<std::string>{}(key.asset));
    mixHash(seed, std::hash<double>{}(key.trimStart));
    mixHash(seed, std::hash<double>{}(key.trimLength));
    mixHash(seed, std::hash<float>{}(key.gain));
    mixHash(seed, std::hash<double>{}(key.fadeIn));
    mixHash(seed, std::hash<double>{}(key.fadeOut));
    mixHash(seed, std::hash<double>{}(key.sampleRate));
    return seed;
}

std::shared_ptr<const AudioClipBaseBufferCache::Planes> AudioClipBaseBufferCache::get(const Key& key) {
    auto& state = baseBufferState();
    std::lock_guard guard(state.lock);
    const auto* found = state.buffers.find(key, true);
    // `found` points into the store and is valid only under the lock. The returned shared pointer
    // is a copy, so the caller's planes stay alive even if the entry is dropped meanwhile. A miss
    // gives null.
    return found ? *found : nullptr;
}

void AudioClipBaseBufferCache::put(const Key& key, Planes planes) {
    put(key, std::make_shared<const Planes>(std::move(planes)));
}

void AudioClipBaseBufferCache::put(const Key& key, std::shared_ptr<const Planes> shared) {
    if (!shared) return;
    // Measured before the lock is taken, and before `shared` is moved away below.
    const std::int64_t bytes = planeBytes(*shared);
    auto& state = baseBufferState();
    std::lock_guard guard(state.lock);
    // Storing under a key that is already present counts again, so a count above 1 shows repeated
    // work for the same key.
    ++totalDecodes;
    ++state.decodeCountsByKey[key];
    state.buffers.store(key, std::move(shared), bytes);
}

// The lock is taken for each clip, not for the whole scan, so another thread may change the store
// before the answer is used. An arrangement without enabled tracks is ready.
bool AudioClipBaseBufferCache::isReady(const Arrangement& arrangement, double sampleRate) {
    auto& state = baseBufferState();
    for (const auto& track : arrangement.audioTracks) {
        if (!track.isEnabled) continue;
        for (const auto& clip : track.clips) {
            const Key key(clip, sampleRate);
            std::lock_guard guard(state.lock);
            if (!state.buffers.find(key, true)) return false;
        }
    }
    for (const auto& track : arrangement.tracks) {
        // Vocal renders are not looked up in this store, so one enabled vocal track with a render
        // is enough for a no.
        if (track.isVocalSynth && track.isEnabled && track.vocalRender) return false;
    }
    return true;
}

std::int64_t AudioClipBaseBufferCache::decodeCount(const Key& key) {
    auto& state = baseBufferState();
    std::lock_guard guard(state.lock);
    const auto found = state.decodeCountsByKey.find(key);
    return found == state.decodeCountsByKey.end() ? 0 : found->second;
}

// Sums over the clips of enabled tracks as they are now; puts made for an earlier trim or gain
// have another key and are not included.
std::int64_t AudioClipBaseBufferCache::decodeCount(const Arrangement& arrangement, double sampleRate) {
    auto& state = baseBufferState();
    std::lock_guard guard(state.lock);
    std::int64_t total = 0;
    for (const auto& track : arrangement.audioTracks) {
        if (!track.isEnabled) continue;
        for (const auto& clip : track.clips) {
            const auto found = state.decodeCountsByKey.find(Key(clip, sampleRate));
            if (found != state.decodeCountsByKey.end()) total += found->second;
        }
    }
    return total;
}

std::int64_t AudioClipBaseBufferCache::decodeCount() { return totalDecodes.load(); }

// The swap moves the old entries into `emptied`, which is destroyed after the inner block, so
// freeing large buffers does not hold up other threads. The budget is kept, and so is the total
// decode count.
void AudioClipBaseBufferCache::clear() {
    auto& state = baseBufferState();
    BaseBufferStore emptied(state.buffers.byteBudget());
    {
        std::lock_guard guard(state.lock);
        std::swap(emptied, state.buffers);
        state.decodeCountsByKey.clear();
    }
}

std::int64_t AudioClipBaseBufferCache::count() {
    auto& state = baseBufferState();
    std::lock_guard guard(state.lock);
    return static_cast<std::int64_t>(state.buffers.count());
}

std::int64_t AudioClipBaseBufferCache::cachedByteCount() {
    auto& state = baseBufferState();
    std::lock_guard guard(state.lock);
    return state.buffers.totalBytes();
}

// Differs from `clear` in setting a new budget, which later clears keep, and in zeroing the total
// count.
void AudioClipBaseBufferCache::resetForTesting(std::int64_t budget) {
    auto& state = baseBufferState();
    BaseBufferStore emptied(budget);
    {
        std::lock_guard guard(state.lock);
        std::swap(emptied, state.buffers);
        state.decodeCountsByKey.clear();
        totalDecodes = 0;
    }
}

}  // namespace qarn
