#include "model/settings/FunctionalColorRing.h"

#include <utility>

namespace qarn {

namespace {
constexpr RGBColor over255(int red, int green, int blue) { return RGBColor{red / 255.0, green / 255.0, blue / 255.0}; }

constexpr std::array<RGBColor, 12> bands{
    over255(196, 100, 100), over255(196, 148, 100), over255(196, 196, 100), over255(148, 196, 100),
    over255(100, 196, 100), over255(100, 196, 148), over255(100, 196, 196), over255(100, 148, 196),
    over255(100, 100, 196), over255(148, 100, 196), over255(196, 100, 196), over255(196, 100, 148),
};

constexpr std::pair<std::string_view, int> codeHueIndex[] = {
    {"agt", 1}, {"bass", 7}, {"drum", 4}, {"egt", 1}, {"egt2", 1}, {"key", 9}, {"ep", 9},
    {"strings", 11}, {"sgegt", 1}, {"pad", 6}, {"brass", 1}, {"sy", 7}, {"voice", 11},
};
}  // namespace

const RGBColor FunctionalColorRing::fallbackGray = over255(139, 147, 163);

const std::array<RGBColor, 12>& FunctionalColorRing::band() { return bands; }

RGBColor FunctionalColorRing::band(int64_t index) { return bands[static_cast<size_t>(((index % 12) + 12) % 12)]; }

std::optional<int> FunctionalColorRing::index(std::string_view instrumentCode) {
    for (const auto& [code, band] : codeHueIndex)
        if (code == instrumentCode) return band;
    return std::nullopt;
}

RGBColor FunctionalColorRing::color(std::string_view instrumentCode) {
    auto i = index(instrumentCode);
    return i ? bands[static_cast<size_t>(*i)] : fallbackGray;
}

}  // namespace qarn
