#pragma once
// Look-ups shared by the section edits of the arranger.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/document/SectionMarker.h"
#include "platform/Unicode.h"

namespace qarn::section_support {

// The first section whose name is the same text as `name` (canonical equivalence; case counts).
inline std::optional<size_t> indexByName(const std::vector<SectionMarker>& sections, std::string_view name) {
    for (size_t i = 0; i < sections.size(); ++i) {
        if (unicode::canonicallyEquivalent(sections[i].name, name)) return i;
    }
    return std::nullopt;
}

inline std::optional<size_t> indexByID(const std::vector<SectionMarker>& sections, std::string_view id) {
    for (size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].id.string() == id) return i;
    }
    return std::nullopt;
}

// By start, then by identifier text; stable.
inline void sortByTick(std::vector<SectionMarker>& sections) {
    std::stable_sort(sections.begin(), sections.end(), [](const SectionMarker& a, const SectionMarker& b) {
        if (a.startTick != b.startTick) return a.startTick < b.startTick;
        return a.id.string() < b.id.string();
    });
}

}  // namespace qarn::section_support
