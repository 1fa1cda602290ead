#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/MixAnalysisReport.h"
#include "analysis/TimeFrequencyMatrix.h"

namespace qarn {

// Measures a rendered mono or stereo buffer (and optionally its time-frequency matrix) into a
// report. Pure functions, callable from any thread. Non-finite samples count as silence, as in
// the loudness measurement, so no figure of a report is ever NaN or infinite.
namespace MixAnalyzer {

// A requested song section, seconds from the start of the measured buffer.
struct Section {
    std::string name;
    double startSec = 0.0;
    double endSec = 0.0;
};

inline constexpr double octaveCentres[10] = {31.5, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
inline constexpr double sqrt2 = 1.4142135623730951;
inline constexpr double lowLimitHz = 250.0;
inline constexpr double highLimitHz = 4000.0;
inline constexpr double powerOffsetDb = 120.0;
inline constexpr double onsetRatio = 2.51188643150958;
inline constexpr int onsetHoldOff = 4;
inline constexpr double silenceDb = -60.0;
inline constexpr double shortestSegmentSec = 0.2;
inline constexpr int contourStep = 10;

// Without a matrix one is computed here (and moved to `computed` when given); `durationSec` and
// `sampleRate` of the report always follow the buffer. The report equals the one the domain
// operations below give one by one; the work is spread over the shared worker pool's threads and
// the calling thread, which takes part, so this may be called from a pool thread too.
// `walkedTruePeak`, when given, is the true-peak walk's result over exactly these samples (as a
// render measured it) and is taken instead of walking them again.
MixAnalysisReport analyze(const float* left, const float* right, int64_t frameCount, double sampleRate,
                          const TimeFrequencyMatrix* matrix = nullptr, const std::vector<Section>* sections = nullptr,
                          TimeFrequencyMatrix* computed = nullptr, std::optional<float> walkedTruePeak = std::nullopt);
// `right`, when given, holds at least as many samples as `left`.
MixAnalysisReport analyze(const std::vector<float>& left, const std::vector<float>* right, double sampleRate,
                          const TimeFrequencyMatrix* matrix = nullptr, const std::vector<Section>* sections = nullptr);

LoudnessDomain loudnessDomain(const float* left, const float* right, int64_t frameCount, double sampleRate,
                              const std::vector<double>& shortTerm);
SpectrumDomain spectrumDomain(const TimeFrequencyMatrix& matrix);
DynamicsDomain dynamicsDomain(const float* left, const float* right, int64_t frameCount,
                              const TimeFrequencyMatrix& matrix);
StereoDomain stereoDomain(const float* left, const float* right, int64_t frameCount);
TimeDomain timeDomain(const TimeFrequencyMatrix& matrix);

// The shortest segment in whole frames: ⌈0.2 ÷ (hop ÷ sampleRate)⌉, at least 1.
int shortestSegmentFrames(int hop, double sampleRate);

}  // namespace MixAnalyzer

}  // namespace qarn
