#pragma once
#include <cstdint>
#include <vector>

namespace qarn {

// FFT magnitudes grouped into bands spaced evenly on a logarithmic frequency axis.
struct SpectrumLogBinning {
    struct Config {
        std::int64_t bandCount = 200;
        double minHz = 20;
        double maxHz = 20000;
    };

    // minHz × r^i for i = 0 … m − 1, with m = bandCount (at least 2) and r = (maxHz / minHz)^(1 / (m − 1)).
    static std::vector<double> bandCenters(const Config& config);

    // One linear level per band from the magnitudes of the n/2 bins of an n-point FFT: the largest
    // bin between the band's edges (centre / √r and centre × √r), or, for a band narrower than a
    // bin, the log-domain interpolation of the two bins around its centre. Bands at or above half
    // the sample rate have no bins and read 0. Empty with fewer than 2 magnitudes or no positive
    // bin width.
    static std::vector<float> bandValues(const std::vector<float>& magnitudes, std::int64_t fftSize, double sampleRate,
                                         const Config& config);
};

}  // namespace qarn
