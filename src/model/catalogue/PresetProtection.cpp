/*
 * Maps payload protections to their raw texts and back.
 */
#include "model/catalogue/PresetProtection.h"

namespace qarn {

std::string_view toString(PresetProtection protection) {
    switch (protection) {
        case PresetProtection::none: return "none";
        case PresetProtection::encrypted: return "encrypted";
        // The text differs from the enumerator's name, and `fromString` has to accept this same
        // spelling for packs to survive a round trip.
        case PresetProtection::signedPayloads: return "signed";
    }
    return "none";
}

template <> std::optional<PresetProtection> fromString<PresetProtection>(std::string_view text) {
    if (text == "none") return PresetProtection::none;
    if (text == "encrypted") return PresetProtection::encrypted;
    if (text == "signed") return PresetProtection::signedPayloads;
    // Unknown text gives nothing rather than `none`, leaving the fallback to the caller.
    return std::nullopt;
}

}  // namespace qarn
