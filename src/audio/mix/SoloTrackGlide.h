#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// Glide (portamento) of a track that plays one note at a time.
struct SoloTrackGlide {
    // Shape of the glide's pitch ramp.
    enum class GlideCurve : uint8_t { easeOut, linear, sCurve };
    // A track's glide settings as the engine plays them; defined with the glide region tables.
    struct Config;
};

// "easeOut", "linear", "sCurve".
std::string_view toString(SoloTrackGlide::GlideCurve curve);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact, case-sensitive.
template <> std::optional<SoloTrackGlide::GlideCurve> fromString<SoloTrackGlide::GlideCurve>(std::string_view text);

}  // namespace qarn
