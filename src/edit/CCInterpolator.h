#pragma once
// Dense controller data from a few anchors: between neighbouring anchors a point on every step of
// a rhythmic grid, shaped by a named curve; repeated values are dropped.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "edit/ControllerPoint.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

using Json = nlohmann::json;

namespace CCInterpolator {

struct Anchor {
    uint32_t tick = 0;  // absolute
    uint8_t value = 0;

    // A value above 127 becomes 127.
    Anchor(uint32_t tick, uint8_t value);

    // From tool arguments: "value" (a number, clamped to 0...127) and the position from the first
    // of "tick", "startTick" (whole ticks) and "bar" (real, counted from 0) that holds a number;
    // with "bar", a positive "beat" moves the anchor that many beats into the bar. None when the
    // object does not qualify or the position lies outside the 32-bit tick range.
    static std::optional<Anchor> fromJson(const Json& json, const std::vector<TimeSignatureSlot>& timeSignatures,
                                          int64_t tpq);

    bool operator==(const Anchor&) const = default;
};

enum class Curve : uint8_t { linear, step, easeIn, easeOut, easeInOut };
enum class Density : uint8_t { beat, eighth, sixteenth };

inline constexpr std::array<Curve, 5> allCurves{Curve::linear, Curve::step, Curve::easeIn, Curve::easeOut,
                                                Curve::easeInOut};
inline constexpr std::array<Density, 3> allDensities{Density::beat, Density::eighth, Density::sixteenth};

// Grid steps per quarter note: 1, 2 and 4.
int64_t divisor(Density density);

// The anchors in tick order with grid points between them, strictly ascending, without repeated
// values. Empty when `tpq` gives a step below one tick (two anchors or more) or when more than
// `maxControllerPoints` points would be needed.
std::vector<ControllerPoint> interpolate(const std::vector<Anchor>& anchors, Curve curve, Density density, int64_t tpq);
// The most points `interpolate` can make from these anchors (the anchors plus every grid step
// between neighbours), computed without making them; 0 when the grid step is below one tick.
uint64_t pointBound(const std::vector<Anchor>& anchors, Density density, int64_t tpq);

}  // namespace CCInterpolator

std::string_view toString(CCInterpolator::Curve curve);
std::string_view toString(CCInterpolator::Density density);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact, case-sensitive names.
template <> std::optional<CCInterpolator::Curve> fromString<CCInterpolator::Curve>(std::string_view text);
template <> std::optional<CCInterpolator::Density> fromString<CCInterpolator::Density>(std::string_view text);

}  // namespace qarn
