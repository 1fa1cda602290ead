#include "audio/mix/SoloTrackGlide.h"

namespace qarn::SoloTrackGlide {

const char* toString(GlideCurve curve) {
    switch (curve) {
        case GlideCurve::easeOut: return "easeOut";
        case GlideCurve::linear: return "linear";
        case GlideCurve::sCurve: return "sCurve";
    }
    return "easeOut";
}

std::optional<GlideCurve> glideCurveFromString(std::string_view text) {
    if (text == "easeOut") return GlideCurve::easeOut;
    if (text == "linear") return GlideCurve::linear;
    if (text == "sCurve") return GlideCurve::sCurve;
    return std::nullopt;
}

}  // namespace qarn::SoloTrackGlide
