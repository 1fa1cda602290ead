#pragma once
#include <array>
#include <string>

namespace qarn {

// The fader's travel (0...1) against its level in dB along a fixed piecewise-linear curve, with
// unity gain at three quarters of the travel.
struct FaderScale {
    static constexpr float floorDb = -120;
    static constexpr float unityDb = 0;
    static constexpr float maxDb = 6;
    static constexpr float aiMinDb = -60;
    static constexpr const char* aiMinDbText = "-60";
    static constexpr float glideSpanDb = 12;
    static constexpr std::array<float, 10> tickMarksDb{-60, -40, -30, -20, -10, -5, -3, 0, 3, 6};

    struct Breakpoint {
        float position;
        float db;
    };
    static constexpr std::array<Breakpoint, 5> curve{{{0, -120}, {0.04f, -70}, {0.2f, -40}, {0.75f, 0}, {1, 6}}};

    // -120...6; NaN gives -120.
    static float clamped(float db);
    // Level at a travel position (clamped to 0...1, NaN as 0).
    static float db(float at);
    // Travel position of a level (clamped to -120...6, NaN as -120).
    static float position(float ofDb);
    // 0 at or below -120, else 10^(dB/20); NaN stays NaN.
    static float amplitude(float forDb);
    // "-∞" at or below -60, else one decimal ("-6.0").
    static std::string display(float db);
};

}  // namespace qarn
