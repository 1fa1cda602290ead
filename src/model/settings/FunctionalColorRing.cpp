#include "model/settings/FunctionalColorRing.h"

namespace qarn::FunctionalColorRing {

std::optional<int> hueIndex(std::string_view instrumentCode) {
    for (const auto& [code, index] : codeHueIndex)
        if (code == instrumentCode) return index;
    return std::nullopt;
}

ColorRGB color(std::string_view instrumentCode) {
    auto index = hueIndex(instrumentCode);
    return index ? band[static_cast<size_t>(*index)] : fallbackGray;
}

}  // namespace qarn::FunctionalColorRing
