/*
 * Models automation playback as three states in which writing includes reading, so no state writes
 * without reading. The two toggles move between these states, and the text conversions map each
 * mode to its name and back.
 */
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// The global read/write mode of automation playback.
enum class AutomationMode : std::uint8_t { off, read, readWrite };

namespace automation_mode {
inline constexpr std::array<AutomationMode, 3> allCases{AutomationMode::off, AutomationMode::read,
                                                        AutomationMode::readWrite};
}

constexpr bool isRead(AutomationMode mode) { return mode != AutomationMode::off; }
constexpr bool isWrite(AutomationMode mode) { return mode == AutomationMode::readWrite; }
// From readWrite this goes to off, so switching reading off ends writing too.
constexpr AutomationMode togglingRead(AutomationMode mode) {
    return mode == AutomationMode::off ? AutomationMode::read : AutomationMode::off;
}
// From off this goes straight to readWrite; switching writing off falls back to read.
constexpr AutomationMode togglingWrite(AutomationMode mode) {
    return mode == AutomationMode::readWrite ? AutomationMode::read : AutomationMode::readWrite;
}

// "off", "read", "readWrite".
constexpr std::string_view toString(AutomationMode mode) {
    switch (mode) {
        case AutomationMode::off: return "off";
        case AutomationMode::read: return "read";
        case AutomationMode::readWrite: return "readWrite";
    }
    return "off";
}

template <class E> std::optional<E> fromString(std::string_view text);
template <> inline std::optional<AutomationMode> fromString<AutomationMode>(std::string_view text) {
    // A mode left out of allCases would have a name but would not parse.
    for (AutomationMode mode : automation_mode::allCases) {
        if (toString(mode) == text) return mode;
    }
    return std::nullopt;
}

}  // namespace qarn
