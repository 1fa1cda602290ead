#pragma once
// Controller movements as points: a repeating waveform with its own period (`generate`) or one
// shaped line between two values (`linePoints`). Pure functions; the noise shape draws from the
// system's random source.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "edit/ControllerPoint.h"
#include "foundation/FunctionRef.h"

namespace qarn {

namespace CCWaveform {

enum class Shape : uint8_t { sine, square, sawtooth, triangle, linear, easeIn, easeOut, easeInOut, step, noise };

inline constexpr std::array<Shape, 10> allShapes{Shape::sine,   Shape::square, Shape::sawtooth, Shape::triangle,
                                                 Shape::linear, Shape::easeIn, Shape::easeOut,  Shape::easeInOut,
                                                 Shape::step,   Shape::noise};

inline constexpr uint32_t samplesPerPeriod = 32;

struct Config {
    Shape shape = Shape::sine;
    uint32_t periodTicks = 1;
    uint8_t minValue = 0;
    uint8_t maxValue = 127;
    double phase = 0;  // in periods
    double squareDuty = 0.5;

    // Period at least 1, the values in order, the duty within 0...1 (not-a-number becomes 0).
    Config(Shape shape, uint32_t periodTicks, uint8_t minValue, uint8_t maxValue, double phase, double squareDuty);
    bool operator==(const Config&) const = default;
};

using LinePoint = std::pair<uint32_t, float>;

bool isPeriodic(Shape shape);
bool isRamp(Shape shape);

// The shape's value, normally within 0...1, at `progress` through the span and `cycle` periods.
double shapeFactor(Shape shape, double progress, double cycle, double squareDuty);

// Points from startTick, one step apart, while below startTick + durationTicks; ticks past the
// 32-bit range are left out. Empty for a zero span, for `step` or `noise` with a `tpq` below 1,
// and when more than `maxControllerPoints` points would be needed.
std::vector<ControllerPoint> generate(uint32_t startTick, uint32_t durationTicks, const Config& config, int64_t tpq);
// The points of `generate` handed to `emit` in order instead of stored, so a caller filling its
// own list makes no second one. Emits nothing where `generate` would be empty.
void forEachPoint(uint32_t startTick, uint32_t durationTicks, const Config& config, int64_t tpq,
                  FunctionRef<void(ControllerPoint)> emit);
// How many points `generate` would make, computed without making them (0 where it makes none
// for want of a step; the count also when it is above `maxControllerPoints`).
uint64_t pointCount(uint32_t startTick, uint32_t durationTicks, const Config& config, int64_t tpq);

// Points from startTick to endTick (always included), `step` apart; one period or one ramp over
// the whole line. Equal ticks give the one point (startTick, startValue), unclamped. Empty when
// more than `maxControllerPoints` points would be needed.
std::vector<LinePoint> linePoints(uint32_t startTick, uint32_t endTick, uint32_t step, Shape shape, float startValue,
                                  float endValue, double squareDuty, const std::function<float(float)>& clamp);

}  // namespace CCWaveform

// The shape's name in tool arguments ("sine", "easeInOut", ...).
std::string_view toString(CCWaveform::Shape shape);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact, case-sensitive names.
template <> std::optional<CCWaveform::Shape> fromString<CCWaveform::Shape>(std::string_view text);

}  // namespace qarn
