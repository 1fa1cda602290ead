#pragma once
#include <array>

namespace qarn {

// A colour as hue, saturation and brightness from 0 to 1.
struct HSBColor {
    double hue = 0;
    double saturation = 0;
    double brightness = 0;
    friend bool operator==(const HSBColor&, const HSBColor&) = default;
};

// Note colours by velocity, interpolated between four stops.
struct PianoRollVelocityColor {
    PianoRollVelocityColor() = delete;

    struct Stop {
        double v;  // normalised velocity
        double h;
        double s;
        double b;
        friend bool operator==(const Stop&, const Stop&) = default;
    };

    static const std::array<Stop, 4> darkStops;
    static const std::array<Stop, 4> lightStops;

    static const std::array<Stop, 4>& stops(bool isDark);
    // velocity / 127 clamped to 0...1, placed between the stops; hue interpolated as a plain
    // number and wrapped into [0, 1).
    static HSBColor hsb(int velocity, bool isDark);

    // Any real number into [0, 1): 1.0 gives 0.0, -0.25 gives 0.75.
    static double wrapHue(double hue);
};

}  // namespace qarn
