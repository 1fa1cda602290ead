/*
 * Maps the glide policy to its wire text and back; both directions must list the same words, or a
 * written policy would not read back.
 */
#include "audio/mix/GlideSamplePolicy.h"

namespace qarn {

std::string_view toString(GlideSamplePolicy policy) {
    switch (policy) {
        case GlideSamplePolicy::automatic: return "auto";
        case GlideSamplePolicy::hold: return "hold";
        case GlideSamplePolicy::retrigger: return "retrigger";
    }
    return "auto";
}

template <> std::optional<GlideSamplePolicy> fromString<GlideSamplePolicy>(std::string_view text) {
    // Matching is exact, so "Hold" gives nothing.
    if (text == "auto") return GlideSamplePolicy::automatic;
    if (text == "hold") return GlideSamplePolicy::hold;
    if (text == "retrigger") return GlideSamplePolicy::retrigger;
    return std::nullopt;
}

}  // namespace qarn
