#pragma once
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace qarn {

// A colour as red, green and blue components in 0...1.
struct ColorRGB {
    double red = 0;
    double green = 0;
    double blue = 0;
    bool operator==(const ColorRGB&) const = default;

    static constexpr ColorRGB over255(int red, int green, int blue) {
        return ColorRGB{red / 255.0, green / 255.0, blue / 255.0};
    }
};

// The twelve-band colour ring that gives instrument codes their colours.
namespace FunctionalColorRing {

// Band colours 0...11, each component a whole number of 255ths.
inline constexpr std::array<ColorRGB, 12> band{
    ColorRGB::over255(196, 100, 100), ColorRGB::over255(196, 148, 100), ColorRGB::over255(196, 196, 100),
    ColorRGB::over255(148, 196, 100), ColorRGB::over255(100, 196, 100), ColorRGB::over255(100, 196, 148),
    ColorRGB::over255(100, 196, 196), ColorRGB::over255(100, 148, 196), ColorRGB::over255(100, 100, 196),
    ColorRGB::over255(148, 100, 196), ColorRGB::over255(196, 100, 196), ColorRGB::over255(196, 100, 148),
};

// Instrument code to band index.
inline constexpr std::array<std::pair<std::string_view, int>, 13> codeHueIndex{{
    {"agt", 1}, {"bass", 7}, {"drum", 4}, {"egt", 1}, {"egt2", 1}, {"key", 9}, {"ep", 9},
    {"strings", 11}, {"sgegt", 1}, {"pad", 6}, {"brass", 1}, {"sy", 7}, {"voice", 11},
}};

inline constexpr ColorRGB fallbackGray = ColorRGB::over255(139, 147, 163);

// The band index `codeHueIndex` gives for a code (exact, case-sensitive).
std::optional<int> hueIndex(std::string_view instrumentCode);
// The band colour of the code's band, or the fallback grey for a code the ring does not list.
ColorRGB color(std::string_view instrumentCode);

}  // namespace FunctionalColorRing
}  // namespace qarn
