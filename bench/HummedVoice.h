#pragma once
// A sung melody for the pitch benchmarks: notes of 0.4 s with 0.1 s breaths (noise only), ±30
// cents of vibrato at 5.5 Hz, eight harmonics, 20 ms edges and a little noise throughout.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

inline std::vector<float> hummedVoice(double rate, double seconds) {
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 0.003);
    const double melody[] = {57, 59, 60, 62, 64, 62, 60, 59, 55, 57, 64, 67};
    double phase = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / rate;
        const auto note = static_cast<std::size_t>(t / 0.5);
        const double inNote = t - double(note) * 0.5;
        double x = noise(random);
        if (inNote < 0.4) {
            const double midi = melody[note % std::size(melody)] + 0.3 * std::sin(2 * std::numbers::pi * 5.5 * t);
            phase += 2 * std::numbers::pi * 440 * std::pow(2.0, (midi - 69) / 12) / rate;
            const double envelope = std::min({1.0, inNote / 0.02, (0.4 - inNote) / 0.02});
            for (int k = 1; k <= 8; ++k) x += 0.25 * envelope * std::sin(k * phase) / k;
        }
        out[i] = static_cast<float>(x);
    }
    return out;
}
