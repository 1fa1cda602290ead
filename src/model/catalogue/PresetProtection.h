#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qarn {

// How the payloads of a preset pack are protected.
enum class PresetProtection : uint8_t { none, encrypted, signedPayloads };

// "none", "encrypted", "signed".
std::string_view toString(PresetProtection protection);
template <class E> std::optional<E> fromString(std::string_view text);
template <> std::optional<PresetProtection> fromString<PresetProtection>(std::string_view text);

}  // namespace qarn

template <> struct std::hash<qarn::PresetProtection> {
    size_t operator()(qarn::PresetProtection p) const noexcept { return static_cast<size_t>(p); }
};
