#pragma once
// A layer's key window, velocity window and transpose. Absent (std::nullopt) means pass-through;
// writers store a pass-through filter as absent by going through `normalized`.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace qarn {

struct LayerFilter {
    struct Range {
        std::int64_t lower;
        std::int64_t upper;
    };
    static constexpr Range keyRange{0, 127};
    static constexpr Range velocityRange{1, 127};
    static constexpr Range transposeRange{-48, 48};

    // Fields may be assigned one by one, which can break the ranges and the order of the
    // windows; the live operations then use them as they stand.
    std::int64_t keyLow = 0;
    std::int64_t keyHigh = 127;
    std::int64_t velLow = 1;
    std::int64_t velHigh = 127;
    std::int64_t transpose = 0;

    // The pass-through filter.
    LayerFilter() = default;
    // Clamps every field to its range and orders each window; never fails.
    LayerFilter(std::int64_t keyLow, std::int64_t keyHigh, std::int64_t velLow, std::int64_t velHigh,
                std::int64_t transpose);

    // Full key range, full velocity range, no transpose.
    bool isPassThrough() const;

    // Clamped and ordered as by the initialiser; absent when absent or pass-through.
    static std::optional<LayerFilter> normalized(const std::optional<LayerFilter>& filter);

    // The key a layer sounds for a played note-on, or absent when the layer drops it. A velocity
    // of 0 is tested as 1.
    static std::optional<std::uint8_t> liveNoteOn(const std::optional<LayerFilter>& filter, std::uint8_t key,
                                                  std::uint8_t velocity);
    // The key to release: key + transpose, with no window test.
    static std::uint8_t liveNoteOff(const std::optional<LayerFilter>& filter, std::uint8_t key);

    // JSON form: the five keys as integers. Reading takes the default for a missing or null key,
    // fails (JsonError) on a value of another type, then clamps and orders; it keeps a
    // pass-through filter as read.
    static LayerFilter fromJson(const nlohmann::json& json, const std::string& path = {});
    nlohmann::json toJson() const;

    friend bool operator==(const LayerFilter&, const LayerFilter&) = default;
};

}  // namespace qarn
