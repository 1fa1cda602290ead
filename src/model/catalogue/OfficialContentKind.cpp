/*
 * Maps content kinds to their wire texts and back, with toString as the single table for both
 * directions.
 */
#include "model/catalogue/OfficialContentKind.h"

namespace qarn {

std::string_view toString(OfficialContentKind kind) {
    switch (kind) {
        case OfficialContentKind::trackPreset: return "track_preset";
        case OfficialContentKind::presetSet: return "preset_set";
        case OfficialContentKind::templateProject: return "template";
    }
    return "track_preset";
}

// Matches exactly, case included; a kind missing from allCases could be written but not read back.
template <> std::optional<OfficialContentKind> fromString<OfficialContentKind>(std::string_view text) {
    for (OfficialContentKind k : official_content_kind::allCases)
        if (toString(k) == text) return k;
    return std::nullopt;
}

}  // namespace qarn
