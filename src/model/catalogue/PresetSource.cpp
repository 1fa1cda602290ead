/*
 * Gives each preset source its raw text and uses that text, followed by a colon, to recognise the
 * namespace of an identifier.
 */
#include "model/catalogue/PresetSource.h"

namespace qarn {

std::string_view toString(PresetSource source) {
    switch (source) {
        case PresetSource::factory: return "factory";
        case PresetSource::user: return "user";
        case PresetSource::cloud: return "cloud";
    }
    return "factory";
}

template <> std::optional<PresetSource> fromString<PresetSource>(std::string_view text) {
    for (PresetSource s : preset_source::allCases)
        if (toString(s) == text) return s;
    return std::nullopt;
}

namespace preset_source {

std::string idPrefix(PresetSource source) { return std::string(toString(source)) + ":"; }

std::optional<PresetSource> fromIDNamespace(std::string_view identifier) {
    for (PresetSource s : allCases) {
        std::string prefix = idPrefix(s);
        // `substr` cuts at the end of a short identifier, so no length check is needed. "user:a"
        // fails against "factory:" and then matches "user:"; plain "user" matches nothing, as the
        // colon is missing.
        if (identifier.substr(0, prefix.size()) == prefix) return s;
    }
    return std::nullopt;
}

}  // namespace preset_source
}  // namespace qarn
