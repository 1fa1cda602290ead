/*
 * Gives each scheme a fixed English word and a Chinese label, and finds a scheme again by
 * comparing text with toString's results, so each word is spelled in one place.
 */
#include "model/settings/AutoColorScheme.h"

namespace qarn {

std::string_view toString(AutoColorScheme scheme) {
    switch (scheme) {
        case AutoColorScheme::off: return "off";
        case AutoColorScheme::gradient: return "gradient";
        case AutoColorScheme::random: return "random";
    }
    // Reached only by a value outside the enumerators, which then reads as off.
    return "off";
}

std::optional<AutoColorScheme> autoColorSchemeFromString(std::string_view text) {
    for (AutoColorScheme scheme : allAutoColorSchemes)
        if (toString(scheme) == text) return scheme;
    return std::nullopt;
}

std::string_view displayName(AutoColorScheme scheme) {
    switch (scheme) {
        case AutoColorScheme::off: return "关闭";
        case AutoColorScheme::gradient: return "渐变";
        case AutoColorScheme::random: return "随机";
    }
    return "关闭";
}

}  // namespace qarn
