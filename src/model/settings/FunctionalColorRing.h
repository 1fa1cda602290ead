#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// A colour as red, green and blue from 0 to 1.
struct RGBColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    friend bool operator==(const RGBColor&, const RGBColor&) = default;
};

// Twelve colours around the hue circle, keyed by instrument and controller.
struct FunctionalColorRing {
    FunctionalColorRing() = delete;

    static const std::array<RGBColor, 12>& band();
    static const RGBColor fallbackGray;

    // The ring colour at an index wrapped into 0...11.
    static RGBColor band(int64_t index);
    // The ring colour of an instrument code of the sound catalogue ("bass", "drum", ...), compared
    // exactly; fallbackGray for any other code.
    static RGBColor color(std::string_view instrumentCode);
    // The ring index of an instrument code, or none.
    static std::optional<int> index(std::string_view instrumentCode);
    // The ring index of a controller number (0...255), or none.
    static std::optional<int> ccHueIndex(int controller);
};

}  // namespace qarn
