/*
 * Brings a layer's key window, velocity window and transpose into range and applies them to live
 * notes. The five-argument constructor does the clamping and ordering, and `normalized` reuses it
 * before turning a neutral filter into an absent one. Note-on and note-off share one transposing
 * helper, so both reach the same key while the filter stays unchanged between them.
 */
#include "model/layers/LayerFilter.h"

#include <algorithm>

namespace qarn {

namespace {

std::int64_t clamped(std::int64_t value, LayerFilter::Range range) {
    return std::clamp(value, range.lower, range.upper);
}

// key + transpose within 0...127, without overflow for any transpose a caller stored.
std::uint8_t transposedKey(std::int64_t key, std::int64_t transpose) {
    // The inner clamp keeps the sum small without changing the outcome, since 256 already carries
    // a key past either end: key 60 with transpose 1000 becomes 316, then 127.
    return static_cast<std::uint8_t>(
        std::clamp<std::int64_t>(key + std::clamp<std::int64_t>(transpose, -256, 256), 0, 127));
}

}  // namespace

LayerFilter::LayerFilter(std::int64_t keyLow, std::int64_t keyHigh, std::int64_t velLow, std::int64_t velHigh,
                         std::int64_t transpose) {
    const std::int64_t k1 = clamped(keyLow, keyRange);
    const std::int64_t k2 = clamped(keyHigh, keyRange);
    const std::int64_t v1 = clamped(velLow, velocityRange);
    const std::int64_t v2 = clamped(velHigh, velocityRange);
    // Ordering follows clamping: bounds 200 and 40 become 127 and 40, then the window 40 to 127.
    this->keyLow = std::min(k1, k2);
    this->keyHigh = std::max(k1, k2);
    this->velLow = std::min(v1, v2);
    this->velHigh = std::max(v1, v2);
    this->transpose = clamped(transpose, transposeRange);
}

bool LayerFilter::isPassThrough() const {
    return keyLow == 0 && keyHigh == 127 && velLow == 1 && velHigh == 127 && transpose == 0;
}

std::optional<LayerFilter> LayerFilter::normalized(const std::optional<LayerFilter>& filter) {
    if (!filter) return std::nullopt;
    const LayerFilter result(filter->keyLow, filter->keyHigh, filter->velLow, filter->velHigh, filter->transpose);
    if (result.isPassThrough()) return std::nullopt;
    return result;
}

std::optional<std::uint8_t> LayerFilter::liveNoteOn(const std::optional<LayerFilter>& filter, std::uint8_t key,
                                                    std::uint8_t velocity) {
    if (!filter) return key;
    // The full velocity window starts at 1, so an untouched 0 would fail even there.
    const std::int64_t tested = std::max<std::int64_t>(velocity, 1);
    if (key < filter->keyLow || key > filter->keyHigh || tested < filter->velLow || tested > filter->velHigh)
        return std::nullopt;
    return transposedKey(key, filter->transpose);
}

std::uint8_t LayerFilter::liveNoteOff(const std::optional<LayerFilter>& filter, std::uint8_t key) {
    if (!filter) return key;
    return transposedKey(key, filter->transpose);
}

}  // namespace qarn
