#pragma once
// Stereo test material for the analysis benchmarks: two sines (220 Hz and 3.52 kHz) with a little
// noise of opposite sign in the two channels, at 48 kHz.
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace qarn::bench {

struct StereoMaterial {
    static constexpr double rate = 48000.0;
    std::vector<float> left, right;

    explicit StereoMaterial(std::size_t frames) {
        left.resize(frames);
        right.resize(frames);
        std::mt19937 random(1);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = double(i) / rate;
            const double noise = double(random()) / 4294967296.0 - 0.5;
            const double tone = 0.3 * std::sin(2 * M_PI * 220.0 * t) + 0.1 * std::sin(2 * M_PI * 3520.0 * t);
            left[i] = float(tone + 0.05 * noise);
            right[i] = float(0.9 * tone - 0.05 * noise);
        }
    }
};

}  // namespace qarn::bench
