/*
 * Samples a repeating wave, a one-way ramp, a flat step or noise into controller points. The
 * spacing follows from the shape and the point count from the spacing; a count over the limit
 * yields no points instead of a shortened list. Points go to a callback one by one, and the vector
 * form merely collects them. The line form reuses the shape formulas but takes its step from the
 * caller, works in floats and includes its end tick.
 */
#include "edit/CCWaveform.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/SecureRandom.h"

namespace qarn {

namespace CCWaveform {

namespace {

constexpr uint64_t tickRangeEnd = uint64_t{1} << 32;  // first tick past the 32-bit range

double fraction(double cycle) { return cycle - std::trunc(cycle); }

// Uniform over the closed interval [0, 1] with 53 bits: both ends can come up.
double closedUnitRandom() {
    constexpr uint64_t steps = uint64_t{1} << 53;
    return static_cast<double>(SecureRandom::below(steps + 1)) / static_cast<double>(steps);
}

// Half away from zero, as everywhere in the tools; not-a-number gives `fallback`.
uint8_t toByte(double value, uint8_t fallback) {
    if (std::isnan(value)) return fallback;
    // The limits, infinities included, are handled before the cast to int, which is undefined for
    // values that do not fit.
    if (value <= 0) return 0;
    if (value >= 255) return 255;
    const double whole = static_cast<double>(static_cast<int>(value));  // exact below 255
    // Tests the remainder instead of adding 0.5 first, since that sum can itself round up: 63.5
    // gives 64, 63.49 gives 63.
    return static_cast<uint8_t>(whole + (value - whole >= 0.5 ? 1.0 : 0.0));
}

// Ticks between points. Ramps take a quarter of tpq, so 480 gives 120, and fall back to 1; step
// and noise take one tpq, and a tpq below 1 gives 0, which pointCount turns into no points.
uint64_t stepFor(Shape shape, uint32_t periodTicks, int64_t tpq) {
    if (isPeriodic(shape)) return std::max<uint64_t>(periodTicks / samplesPerPeriod, 1);
    if (isRamp(shape)) return tpq < 4 ? 1 : static_cast<uint64_t>(tpq / 4);
    return tpq < 1 ? 0 : static_cast<uint64_t>(tpq);
}

}  // namespace

// Inside the parentheses the names mean the parameters, so minValue 100 and maxValue 20 are stored
// as 20 and 100. The period is a divisor later and must not be 0; NaN is caught because std::clamp
// would pass it through.
Config::Config(Shape shape, uint32_t periodTicks, uint8_t minValue, uint8_t maxValue, double phase, double squareDuty)
    : shape(shape), periodTicks(std::max<uint32_t>(periodTicks, 1)), minValue(std::min(minValue, maxValue)),
      maxValue(std::max(minValue, maxValue)), phase(phase),
      squareDuty(std::isnan(squareDuty) ? 0.0 : std::clamp(squareDuty, 0.0, 1.0)) {}

bool isPeriodic(Shape shape) {
    return shape == Shape::sine || shape == Shape::square || shape == Shape::sawtooth || shape == Shape::triangle;
}

bool isRamp(Shape shape) {
    return shape == Shape::linear || shape == Shape::easeIn || shape == Shape::easeOut || shape == Shape::easeInOut;
}

// Ramps read progress, waves read cycle; the caller scales the result by its value span. Sine
// starts midway at 0.5 and peaks at cycle 0.25, triangle starts at 0 and peaks at cycle 0.5, and
// noise draws afresh on each call.
double shapeFactor(Shape shape, double progress, double cycle, double squareDuty) {
    const double p = progress;
    switch (shape) {
        case Shape::sine: return 0.5 + 0.5 * std::sin(2 * std::numbers::pi * cycle);
        case Shape::square: return fraction(cycle) < squareDuty ? 1.0 : 0.0;
        case Shape::sawtooth: return fraction(cycle);
        case Shape::triangle: return 1 - std::abs(2 * fraction(cycle) - 1);
        case Shape::linear: return p;
        case Shape::easeIn: return p * p;
        case Shape::easeOut: return 1 - (1 - p) * (1 - p);
        case Shape::easeInOut: return p * p * (3 - 2 * p);
        case Shape::step: return 0;
        case Shape::noise: return closedUnitRandom();
    }
    return 0;
}

uint64_t pointCount(uint32_t startTick, uint32_t durationTicks, const Config& config, int64_t tpq) {
    if (durationTicks == 0) return 0;
    const uint64_t step = stepFor(config.shape, config.periodTicks, tpq);
    if (step == 0) return 0;
    const uint64_t start = startTick;
    const uint64_t end = std::min<uint64_t>(start + durationTicks, tickRangeEnd);
    // Rounds up because the start tick itself counts: 1000 ticks at a step of 120 give 9 points,
    // the last at offset 960.
    return (end - start + step - 1) / step;
}

void forEachPoint(uint32_t startTick, uint32_t durationTicks, const Config& config, int64_t tpq,
                  FunctionRef<void(ControllerPoint)> emit) {
    const uint64_t count = pointCount(startTick, durationTicks, config, tpq);
    if (count == 0 || count > maxControllerPoints) return;
    const uint64_t step = stepFor(config.shape, config.periodTicks, tpq);
    const uint64_t start = startTick;
    const uint64_t end = std::min<uint64_t>(start + durationTicks, tickRangeEnd);
    const double low = config.minValue;
    const double span = static_cast<double>(config.maxValue) - low;
    const auto valueFor = [&](double progress, double cycle) {
        return toByte(low + shapeFactor(config.shape, progress, cycle, config.squareDuty) * span, config.minValue);
    };

    if (!isPeriodic(config.shape)) {
        // The unclipped length, so a ramp cut off by the tick range keeps its slope. The end tick
        // is excluded: a linear ramp from 0 to 100 over 480 ticks at step 120 gives 0, 25, 50, 75.
        const double duration = durationTicks;
        for (uint64_t t = start; t < end; t += step)
            emit({static_cast<uint32_t>(t), valueFor(static_cast<double>(t - start) / duration, 0)});
        return;
    }
    // A periodic value depends only on the position within its period. Whole periods are dropped
    // before dividing, so every period comes out alike and the sine's argument stays small; when a
    // period holds whole steps (at most 63 of them), its values are worked out once.
    const uint64_t periodTicks = config.periodTicks;  // at least the step
    const double period = static_cast<double>(periodTicks);
    const auto periodicValue = [&](uint64_t within) {
        return valueFor(0, fraction(config.phase + static_cast<double>(within) / period));
    };
    std::array<uint8_t, 64> once{};
    // 0 means the table is not used: the period is no whole multiple of the step, or holds more
    // steps than the table.
    const uint64_t perPeriod = periodTicks % step == 0 && periodTicks / step <= once.size() ? periodTicks / step : 0;
    for (uint64_t i = 0; i < std::min(perPeriod, count); ++i) once[i] = periodicValue(i * step);
    uint64_t within = 0;
    uint64_t index = 0;
    for (uint64_t t = start; t < end; t += step) {
        emit({static_cast<uint32_t>(t), perPeriod ? once[index] : periodicValue(within)});
        within += step;
        ++index;
        // One subtraction is enough, as the step never exceeds the period. A remainder carries
        // over: a step of 3 in a period of 100 goes from 99 to 2.
        if (within >= periodTicks) {
            within -= periodTicks;
            index = 0;
        }
    }
}

std::vector<ControllerPoint> generate(uint32_t startTick, uint32_t durationTicks, const Config& config, int64_t tpq) {
    std::vector<ControllerPoint> points;
    const uint64_t count = pointCount(startTick, durationTicks, config, tpq);
    if (count == 0 || count > maxControllerPoints) return points;
    points.reserve(static_cast<size_t>(count));
    forEachPoint(startTick, durationTicks, config, tpq, [&](ControllerPoint p) { points.push_back(p); });
    return points;
}

std::vector<LinePoint> linePoints(uint32_t startTick, uint32_t endTick, uint32_t step, Shape shape, float startValue,
                                  float endValue, double squareDuty, const std::function<float(float)>& clamp) {
    std::vector<LinePoint> points;
    if (startTick == endTick) {
        points.emplace_back(startTick, startValue);
        return points;
    }
    if (startTick > endTick || step == 0) return points;
    const uint64_t length = endTick - startTick;
    // Steps rounded up, plus the start: length 1000 at step 300 gives 5 points, at offsets 0, 300,
    // 600, 900 and 1000.
    const uint64_t count = (length + step - 1) / step + 1;
    if (count > maxControllerPoints) return points;
    points.reserve(static_cast<size_t>(count));
    const auto shaped = [&](float value) { return clamp ? clamp(value) : value; };
    for (uint64_t t = startTick;;) {
        // Serves as both progress and cycle, so a wave runs through one period along the line.
        const double position = static_cast<double>(t - startTick) / static_cast<double>(length);
        const float factor = static_cast<float>(shapeFactor(shape, position, position, squareDuty));
        points.emplace_back(static_cast<uint32_t>(t), shaped(startValue + (endValue - startValue) * factor));
        if (t == endTick) break;
        t = std::min<uint64_t>(t + step, endTick);
    }
    return points;
}

}  // namespace CCWaveform

std::string_view toString(CCWaveform::Shape shape) {
    using S = CCWaveform::Shape;
    switch (shape) {
        case S::sine: return "sine";
        case S::square: return "square";
        case S::sawtooth: return "sawtooth";
        case S::triangle: return "triangle";
        case S::linear: return "linear";
        case S::easeIn: return "easeIn";
        case S::easeOut: return "easeOut";
        case S::easeInOut: return "easeInOut";
        case S::step: return "step";
        case S::noise: return "noise";
    }
    return "";
}

// Searches by toString name, so a shape must be listed in allShapes to be found.
template <> std::optional<CCWaveform::Shape> fromString<CCWaveform::Shape>(std::string_view text) {
    for (CCWaveform::Shape shape : CCWaveform::allShapes)
        if (toString(shape) == text) return shape;
    return std::nullopt;
}

}  // namespace qarn
