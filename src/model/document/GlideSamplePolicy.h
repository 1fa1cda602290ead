#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// Which samples sound while a note glides.
enum class GlideSamplePolicy : uint8_t { automatic, hold, retrigger };

// "auto", "hold", "retrigger".
std::string_view toString(GlideSamplePolicy policy);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact, case-sensitive.
template <> std::optional<GlideSamplePolicy> fromString<GlideSamplePolicy>(std::string_view text);

// Shape of a glide's pitch ramp.
enum class GlideCurve : uint8_t { easeOut, linear, sCurve };

// "easeOut", "linear", "sCurve".
std::string_view toString(GlideCurve curve);
// Exact, case-sensitive.
template <> std::optional<GlideCurve> fromString<GlideCurve>(std::string_view text);

}  // namespace qarn
