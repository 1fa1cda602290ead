/*
 * Turns the two follow modes into lower-case words and back, matching exactly; any other text
 * gives no mode.
 */
#include "model/settings/ScrollFollowMode.h"

namespace qarn {

std::string_view toString(ScrollFollowMode mode) { return mode == ScrollFollowMode::page ? "page" : "center"; }

std::optional<ScrollFollowMode> scrollFollowModeFromString(std::string_view text) {
    if (text == "page") return ScrollFollowMode::page;
    if (text == "center") return ScrollFollowMode::center;
    return std::nullopt;
}

}  // namespace qarn
