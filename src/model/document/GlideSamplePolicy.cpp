/*
 * Maps the two glide enums to fixed words and back. Each pair of functions must keep the same
 * spelling, since a word changed on one side alone would no longer read back.
 */
#include "model/document/GlideSamplePolicy.h"

namespace qarn {

std::string_view toString(GlideSamplePolicy policy) {
    switch (policy) {
        case GlideSamplePolicy::automatic: return "auto";
        case GlideSamplePolicy::hold: return "hold";
        case GlideSamplePolicy::retrigger: return "retrigger";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "auto";
}

template <> std::optional<GlideSamplePolicy> fromString<GlideSamplePolicy>(std::string_view text) {
    if (text == "auto") return GlideSamplePolicy::automatic;
    if (text == "hold") return GlideSamplePolicy::hold;
    if (text == "retrigger") return GlideSamplePolicy::retrigger;
    // Unknown text gives no value instead of a default, leaving the choice to the caller.
    return std::nullopt;
}

std::string_view toString(GlideCurve curve) {
    switch (curve) {
        case GlideCurve::easeOut: return "easeOut";
        case GlideCurve::linear: return "linear";
        case GlideCurve::sCurve: return "sCurve";
    }
    return "easeOut";
}

template <> std::optional<GlideCurve> fromString<GlideCurve>(std::string_view text) {
    if (text == "easeOut") return GlideCurve::easeOut;
    if (text == "linear") return GlideCurve::linear;
    if (text == "sCurve") return GlideCurve::sCurve;
    return std::nullopt;
}

}  // namespace qarn
