/*
 * Turns a velocity into a colour by finding the two neighbouring stops around it and blending
 * linearly between them. Both stop lists must rise in v from 0 to 1.
 */
#include "model/settings/PianoRollVelocityColor.h"

#include <algorithm>
#include <cmath>

namespace qarn {

// The last hue is 1.0, not the equal 0.0, so that blending from 0.96 goes forward instead of back
// around the circle.
const std::array<PianoRollVelocityColor::Stop, 4> PianoRollVelocityColor::darkStops = {{
    {0.0, 0.56, 0.38, 0.98},
    {0.5, 0.78, 0.55, 0.90},
    {0.65, 0.96, 0.78, 0.86},
    {1.0, 1.0, 0.86, 0.62},
}};

const std::array<PianoRollVelocityColor::Stop, 4> PianoRollVelocityColor::lightStops = {{
    {0.0, 0.56, 0.42, 0.90},
    {0.5, 0.78, 0.58, 0.82},
    {0.65, 0.98, 0.80, 0.78},
    {1.0, 1.0, 0.88, 0.50},
}};

const std::array<PianoRollVelocityColor::Stop, 4>& PianoRollVelocityColor::stops(bool isDark) {
    return isDark ? darkStops : lightStops;
}

double PianoRollVelocityColor::wrapHue(double hue) {
    const double fraction = hue - std::trunc(hue);
    // Truncation leaves -0.25 negative; adding 1 makes it 0.75.
    const double shifted = fraction + 1;
    return shifted - std::trunc(shifted);
}

HSBColor PianoRollVelocityColor::hsb(int velocity, bool isDark) {
    const double t = std::clamp(velocity / 127.0, 0.0, 1.0);
    const auto& list = stops(isDark);
    const Stop& first = list.front();
    if (t <= first.v) return {wrapHue(first.h), first.s, first.b};
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        const Stop& a = list[i];
        const Stop& c = list[i + 1];
        if (t > c.v) continue;
        const double span = c.v - a.v;
        // Velocity 100 gives t 0.787, so f is 0.137 / 0.35 = 0.39 in the last pair.
        const double f = span > 0 ? (t - a.v) / span : 1;
        return {wrapHue(a.h + (c.h - a.h) * f), a.s + (c.s - a.s) * f, a.b + (c.b - a.b) * f};
    }
    const Stop& last = list.back();
    return {wrapHue(last.h), last.s, last.b};
}

}  // namespace qarn
