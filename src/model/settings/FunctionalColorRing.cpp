/*
 * Finds ring positions for instrument codes and controller numbers, and turns a position into one
 * of twelve fixed colours. An instrument's colour comes from index() and then band(int64_t), which
 * wraps the position before it reads the array. Controllers stop at the position.
 */
#include "model/settings/FunctionalColorRing.h"

#include <utility>

#include "model/settings/AutoColorPalette.h"

namespace qarn {

namespace {
constexpr RGBColor rgb255(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
}  // namespace

const RGBColor FunctionalColorRing::fallbackGray = rgb255(139, 147, 163);

const std::array<RGBColor, 12>& FunctionalColorRing::band() {
    // The channels use only 100, 148 and 196. As 148 is halfway, neighbours lie 30 degrees of hue
    // apart: 0 is red, 4 green, 8 blue.
    static const std::array<RGBColor, 12> colors = {
        rgb255(196, 100, 100), rgb255(196, 148, 100), rgb255(196, 196, 100), rgb255(148, 196, 100),
        rgb255(100, 196, 100), rgb255(100, 196, 148), rgb255(100, 196, 196), rgb255(100, 148, 196),
        rgb255(100, 100, 196), rgb255(148, 100, 196), rgb255(196, 100, 196), rgb255(196, 100, 148),
    };
    return colors;
}

RGBColor FunctionalColorRing::band(int64_t index) {
    // Wrapping must come before the cast, since a negative index turned straight into size_t would
    // land far outside the array.
    return band()[static_cast<size_t>(AutoColorPalette::clampedIndex(index))];
}

std::optional<int> FunctionalColorRing::index(std::string_view instrumentCode) {
    static constexpr std::pair<std::string_view, int> table[] = {
        {"agt", 1},      {"bass", 7},  {"drum", 4}, {"egt", 1},   {"egt2", 1}, {"key", 9},    {"ep", 9},
        {"strings", 11}, {"sgegt", 1}, {"pad", 6},  {"brass", 1}, {"sy", 7},   {"voice", 11},
    };
    for (const auto& [code, ring] : table)
        if (code == instrumentCode) return ring;
    return std::nullopt;
}

RGBColor FunctionalColorRing::color(std::string_view instrumentCode) {
    std::optional<int> ring = index(instrumentCode);
    // "bass" gives 7 and so (100, 148, 196).
    return ring ? band(*ring) : fallbackGray;
}

// The groups have gaps: 93 and 95 give 11, but 94 gives none.
std::optional<int> FunctionalColorRing::ccHueIndex(int controller) {
    switch (controller) {
        case 1:
        case 2: return 9;
        case 7: return 6;
        case 8:
        case 10: return 1;
        case 11: return 4;
        case 64:
        case 65:
        case 66:
        case 67:
        case 68: return 7;
        case 71:
        case 72:
        case 73:
        case 74: return 2;
        case 91:
        case 92:
        case 93:
        case 95: return 11;
        default: return std::nullopt;
    }
}

}  // namespace qarn
