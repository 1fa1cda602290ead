/*
 * Defines the content kinds along with their text conversion, a list for iterating over them and a
 * hash for use as keys.
 */
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qarn {

// What an official content item carries.
enum class OfficialContentKind : uint8_t { trackPreset, presetSet, templateProject };

namespace official_content_kind {
// Searched by fromString; the array size is fixed at 3, so a new kind needs both numbers and
// entries changed.
inline constexpr std::array<OfficialContentKind, 3> allCases{
    OfficialContentKind::trackPreset, OfficialContentKind::presetSet, OfficialContentKind::templateProject};
}

// "track_preset", "preset_set", "template".
std::string_view toString(OfficialContentKind kind);
// Has no general body, so each enum supplies its own specialisation, declared before first use.
template <class E> std::optional<E> fromString(std::string_view text);
template <> std::optional<OfficialContentKind> fromString<OfficialContentKind>(std::string_view text);

}  // namespace qarn

template <> struct std::hash<qarn::OfficialContentKind> {
    // The enumerator's value serves as the hash, so different kinds never collide.
    size_t operator()(qarn::OfficialContentKind kind) const noexcept { return static_cast<size_t>(kind); }
};
