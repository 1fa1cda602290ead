#pragma once
// The one-line label the interface shows for a layer ("C1–B2 · v1–100 · −12").
#include <cstdint>
#include <optional>
#include <string>

#include "model/layers/LayerFilter.h"

namespace qarn {

class LayerFilterSummary {
public:
    static constexpr const char* separator = " \xC2\xB7 ";  // blank, U+00B7 MIDDLE DOT, blank

    // Note name with sharps and the octave key / 12 - 2: key 0 is C-2, 60 is C3, 127 is G8.
    static std::string keyName(std::int64_t key);
    // "0", "+7", or U+2212 MINUS SIGN followed by the magnitude ("−12").
    static std::string transposeText(std::int64_t semitones);
    // The badge alone when there is one; otherwise the filter's parts, or absent for none.
    static std::optional<std::string> text(const std::optional<LayerFilter>& filter,
                                           const std::optional<std::string>& scriptBadge);
};

}  // namespace qarn
