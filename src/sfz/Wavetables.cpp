#include "sfz/Wavetables.h"

#include <cmath>

namespace qarn::sfz {

const Wavetables& Wavetables::shared() {
    static const Wavetables* tables = new Wavetables();
    return *tables;
}

Wavetables::Wavetables() {
    constexpr std::size_t stride = size + 1;
    // Sines of every table phase, so the sums below index instead of calling sin.
    std::vector<double> sines(size);
    for (std::uint32_t i = 0; i < size; ++i) sines[i] = std::sin(2.0 * M_PI * i / size);
    sine_.resize(stride);
    for (std::uint32_t i = 0; i <= size; ++i) sine_[i] = static_cast<float>(sines[i % size]);

    // Fourier series: saw 2/pi sum (-1)^(k+1) sin(kx)/k, rising through zero at phase 0 like
    // the sine; square 4/pi sum over odd k of sin(kx)/k; triangle 8/pi^2 sum over odd k of
    // (-1)^((k-1)/2) sin(kx)/k^2.
    const auto coefficient = [](int shape, std::uint32_t k) -> double {
        if (shape == 0) return (k % 2 ? 2.0 : -2.0) / (M_PI * k);
        if (k % 2 == 0) return 0.0;
        if (shape == 2) return 4.0 / (M_PI * k);
        return (((k - 1) / 2) % 2 ? -8.0 : 8.0) / (M_PI * M_PI * double(k) * k);
    };
    std::vector<double> sum(size);
    for (int shape = 0; shape < 3; ++shape) {
        auto& tables = shapes_[static_cast<std::size_t>(shape)];
        tables.resize(stride * levels);
        std::fill(sum.begin(), sum.end(), 0.0);
        std::uint32_t harmonics = 0;
        for (int level = 0; level < levels; ++level) {
            // Each level adds the harmonics up to 2^level to the sum of the level below.
            const std::uint32_t top = 1u << level;
            for (std::uint32_t k = harmonics + 1; k <= top; ++k) {
                const double c = coefficient(shape, k);
                if (c == 0.0) continue;
                for (std::uint32_t i = 0; i < size; ++i) sum[i] += c * sines[(std::uint64_t{k} * i) % size];
            }
            harmonics = top;
            float* table = tables.data() + stride * static_cast<std::size_t>(level);
            for (std::uint32_t i = 0; i <= size; ++i) table[i] = static_cast<float>(sum[i % size]);
        }
    }
}

const float* Wavetables::table(Generator generator, int level) const {
    const std::size_t stride = size + 1;
    switch (generator) {
        case Generator::saw: return shapes_[0].data() + stride * static_cast<std::size_t>(level);
        case Generator::triangle: return shapes_[1].data() + stride * static_cast<std::size_t>(level);
        case Generator::square: return shapes_[2].data() + stride * static_cast<std::size_t>(level);
        default: return sine_.data();
    }
}

}  // namespace qarn::sfz
