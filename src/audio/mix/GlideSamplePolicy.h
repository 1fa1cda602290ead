#pragma once
#include <optional>
#include <string_view>

namespace qarn {

// How a sampled note is treated during a monophonic glide.
enum class GlideSamplePolicy { automatic, hold, retrigger };  // wire texts "auto", "hold", "retrigger"

const char* toString(GlideSamplePolicy policy);
std::optional<GlideSamplePolicy> glideSamplePolicyFromString(std::string_view text);

namespace SoloTrackGlide {
enum class GlideCurve { easeOut, linear, sCurve };
const char* toString(GlideCurve curve);
std::optional<GlideCurve> glideCurveFromString(std::string_view text);  // exact, case-sensitive
}  // namespace SoloTrackGlide

}  // namespace qarn
