/*
 * Defines two playhead-following modes, a list for looping over them and their text conversions.
 */
#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace qarn {

// How views follow the playhead.
enum class ScrollFollowMode { page, center };

// A new enumerator must be added here by hand.
inline constexpr std::array<ScrollFollowMode, 2> allScrollFollowModes = {ScrollFollowMode::page,
                                                                         ScrollFollowMode::center};

std::string_view toString(ScrollFollowMode mode);
std::optional<ScrollFollowMode> scrollFollowModeFromString(std::string_view text);

}  // namespace qarn
