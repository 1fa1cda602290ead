#include "audio/mix/SoloTrackGlide.h"

namespace qarn {

std::string_view toString(SoloTrackGlide::GlideCurve curve) {
    switch (curve) {
    case SoloTrackGlide::GlideCurve::easeOut: return "easeOut";
    case SoloTrackGlide::GlideCurve::linear: return "linear";
    case SoloTrackGlide::GlideCurve::sCurve: return "sCurve";
    }
    return "easeOut";
}

template <> std::optional<SoloTrackGlide::GlideCurve> fromString<SoloTrackGlide::GlideCurve>(std::string_view text) {
    if (text == "easeOut") return SoloTrackGlide::GlideCurve::easeOut;
    if (text == "linear") return SoloTrackGlide::GlideCurve::linear;
    if (text == "sCurve") return SoloTrackGlide::GlideCurve::sCurve;
    return std::nullopt;
}

}  // namespace qarn
