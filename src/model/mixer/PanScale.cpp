/*
 * Converts pan positions to fractions, controller values and labels, limiting the range on the
 * way.
 */
#include "model/mixer/PanScale.h"

#include <cmath>

namespace qarn {

float PanScale::clamped(float pan) {
    // NaN fails this comparison and so becomes -100; the operand order matters.
    const float v = pan >= -maxPos ? pan : -maxPos;
    return v < maxPos ? v : maxPos;
}

float PanScale::pan01(float pan) { return (clamped(pan) + 100) / 200; }

float PanScale::posFromFraction(float fraction) { return clamped((fraction + fraction) * 100 + -100); }

std::uint8_t PanScale::midi(float pan) {
    const float v = pan01(pan) * 127;
    if (v < 0) return 0;
    if (v >= 127) return 127;
    // Rounds halves away from zero, so the centre, 0.5 * 127 = 63.5, gives 64.
    return static_cast<std::uint8_t>(std::round(v));
}

float PanScale::posFromMIDI(std::int64_t value) {
    const std::int64_t v = value < 0 ? 0 : (value > 127 ? 127 : value);
    const float p = static_cast<float>(v) / 127 * 2 * 100 - 100;
    // Both 63 and 64 land about 0.79 from the centre and become 0; 65 gives about 2.4.
    if (std::fabs(p) < 1) return 0;
    return clamped(p);
}

std::string PanScale::display(float pan) {
    const float p = pan >= -maxPos ? pan : -maxPos;
    if (p >= maxPos) return "R100";
    // From 0.5 on, rounding gives at least 1, so "L0" and "R0" never appear.
    if (std::fabs(p) < 0.5f) return "C";
    if (p < 0) return "L" + std::to_string(static_cast<long>(std::round(-p)));
    return "R" + std::to_string(static_cast<long>(std::round(p)));
}

}  // namespace qarn
