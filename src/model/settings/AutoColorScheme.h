#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace qarn {

// How new tracks, buses and sections get their colours.
enum class AutoColorScheme { off, gradient, random };

inline constexpr std::array<AutoColorScheme, 3> allAutoColorSchemes = {AutoColorScheme::off, AutoColorScheme::gradient,
                                                                       AutoColorScheme::random};

std::string_view toString(AutoColorScheme scheme);
std::optional<AutoColorScheme> autoColorSchemeFromString(std::string_view text);
// "关闭", "渐变", "随机".
std::string_view displayName(AutoColorScheme scheme);

}  // namespace qarn
