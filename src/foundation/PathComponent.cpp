/*
 * Judges whether text can serve as a single path component, and builds a time stamp that can.
 * `splitPlain` applies `isPlain` to each piece as it cuts, so one unsuitable piece rejects the
 * whole path.
 */
#include "foundation/PathComponent.h"

#include "platform/Date.h"

namespace qarn::pathcomponent {

bool isPlain(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::vector<std::string>> splitPlain(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // "a//b" yields an empty piece in the middle and "a/" one at the end, and both fail here,
        // as does an empty path.
        if (!isPlain(part)) return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

std::string utcStamp() {
    std::string text = Date::now().iso8601();  // "2026-03-01T14:05:09Z"
    // Drops the "Z"; the colons then become hyphens, since some file systems do not accept them in
    // names.
    text.pop_back();
    for (char& c : text)
        if (c == ':') c = '-';
    return text;
}

}  // namespace qarn::pathcomponent
