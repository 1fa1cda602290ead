#include <algorithm>
#include <cmath>

#include "arranger/Arranger.h"

namespace qarn {

std::optional<size_t> Arranger::busesIndex(std::string_view busID) const {
    const auto& buses = arrangement_.buses;
    for (size_t i = 0; i < buses.size(); ++i) {
        if (buses[i].id.string() == busID) return i;
    }
    return std::nullopt;
}

}  // namespace qarn
