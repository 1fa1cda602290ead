#pragma once
#include <optional>
#include <string_view>

namespace qarn::SoloTrackGlide {

// Shape of a monophonic glide.
enum class GlideCurve { easeOut, linear, sCurve };
const char* toString(GlideCurve curve);
std::optional<GlideCurve> glideCurveFromString(std::string_view text);  // exact, case-sensitive

}  // namespace qarn::SoloTrackGlide
