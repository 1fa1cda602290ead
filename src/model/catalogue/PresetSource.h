#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// The namespaces of catalogue preset identifiers: "factory:", "user:" and "cloud:".
enum class PresetSource : uint8_t { factory, user, cloud };

namespace preset_source {
inline constexpr std::array<PresetSource, 3> allCases{PresetSource::factory, PresetSource::user, PresetSource::cloud};
// The raw value followed by ":".
std::string idPrefix(PresetSource source);
// The first source (in `allCases` order) whose prefix begins the identifier, compared exactly.
std::optional<PresetSource> fromIDNamespace(std::string_view identifier);
}  // namespace preset_source

// "factory", "user", "cloud".
std::string_view toString(PresetSource source);
template <class E> std::optional<E> fromString(std::string_view text);
template <> std::optional<PresetSource> fromString<PresetSource>(std::string_view text);

}  // namespace qarn

template <> struct std::hash<qarn::PresetSource> {
    size_t operator()(qarn::PresetSource source) const noexcept {
        return std::hash<std::string_view>()(qarn::toString(source));
    }
};
