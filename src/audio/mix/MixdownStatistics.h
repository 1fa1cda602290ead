#pragma once
// The last step of an offline render: measure the finished mix and hold its true peak under the
// export ceiling (−1 dBTP). The histogram is taken before the gain, every other figure after it.
// Runs on the render's own thread; allocates only the histogram.
#include <cstdint>
#include <optional>
#include <vector>

namespace qarn {

struct MixdownResult;

namespace MixdownStatistics {

inline constexpr int64_t ceilingChunkSamples = 65536;

struct Figures {
    float peak = 0;
    float rms = 0;
    double lufs = -70;
    double truePeakDb = -70;
    float ceilingGain = 1;
    std::vector<float> histogram;        // one linear true peak per chunk, before the gain
    std::optional<float> finalTruePeak;  // the walk's peak when the gain left the samples as walked

    // Writes the figures into the result's fields of the same meaning.
    void storeIn(MixdownResult& result) const;
    bool operator==(const Figures&) const = default;
};

// Scales `left` and `right` (`count` frames each) in place when their true peak, or a larger
// `truePeakHint` (a linear true peak the render already knows of), is above the ceiling; a hint
// that is not finite is ignored. Non-finite samples count as silence in every figure.
Figures measureAndCeil(float* left, float* right, int64_t count, std::optional<float> truePeakHint, bool loudnessStats,
                       double sampleRate);

}  // namespace MixdownStatistics

}  // namespace qarn
