#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/FFT.h"

namespace qarn {

// Rendered audio as a grid of band levels: one column ("frame") every `hop` samples over a window
// of `windowSize`, each column holding one dB value per band, lowest band first.
struct TimeFrequencyMatrix {
    std::vector<std::vector<float>> frames;
    std::vector<double> bandEdges;
    int windowSize = 2048;
    int hop = 1024;
    double sampleRate = 0.0;
    // Total samples per channel ÷ sample rate, including the tail no complete window covers.
    double durationSec = 0.0;

    int frameCount() const { return int(frames.size()); }
    int bandCount() const { return bandEdges.empty() ? 0 : int(bandEdges.size()) - 1; }

    bool operator==(const TimeFrequencyMatrix&) const = default;

    // Keys are the field names; every key is required when reading (throws JsonError).
    nlohmann::json toJson() const;
    static TimeFrequencyMatrix fromJson(const nlohmann::json& j);
};

// The fixed analysis of display and mix measurement. Every function is pure and may run on any
// thread; the window and the version text are built once, thread-safely.
namespace TimeFrequencyMatrixAnalyzer {

inline constexpr int windowSize = 2048;
inline constexpr int hop = 1024;
inline constexpr int bandCount = 64;
inline constexpr double bandLowHz = 20.0;
inline constexpr double bandHighHz = 20000.0;
inline constexpr float noiseFloorDb = -120.0f;
// 10·log10(2048 · 2048 · 0.375): a bin-centred unit sine under the Hann window, through the
// packed transform (twice the plain DFT), reads 0 dB.
inline constexpr double referenceLevelDb = 61.96691172335305;

// Names the constants above; cached results carry it so results of other constants never meet.
const std::string& cacheVersion();
// Periodic Hann window of `windowSize` floats (divisor 2048).
const std::vector<float>& hannWindow();

// Half-open range of FFT bins [start, end).
struct BandRange {
    int start = 0;
    int end = 0;
    bool operator==(const BandRange&) const = default;
};

// The transform and scratch buffers one column needs. Serves one thread at a time; computing a
// column allocates nothing.
class FrameSetup {
public:
    // Nothing when the transform cannot be planned.
    static std::unique_ptr<FrameSetup> make();

private:
    explicit FrameSetup(std::unique_ptr<FFT> fft);
    friend std::vector<float> frameRow(const float*, const float*, FrameSetup&, const std::vector<BandRange>&);
    friend void frameRowInto(const float*, const float*, FrameSetup&, const std::vector<BandRange>&, float*);
    friend void bandPowers(const float*, FrameSetup&, const std::vector<BandRange>&, float*);

    std::unique_ptr<FFT> fft_;
    FFTFloats windowedL_, windowedR_, bins_, powersL_, powersR_;
};

// The 65 standard edges: 20 · 1000^(k/64) for k = 0…64 (edge 64 is 20000).
std::vector<double> standardBandEdges();
// One bin range per band (`bandCount` of them) over bins 1…1023; bands never overlap, and a band
// narrower than the bin spacing holds none. `edges` holds at least bandCount + 1 values.
std::vector<BandRange> bandRanges(const std::vector<double>& edges, double sampleRate);

// Linear powers of the `bandCount` bands of one windowed frame: the sum of |packed bin|², i.e.
// 4·Σ|DFT|²; 0 for an empty band. Writes `bandCount` values to `out`.
void bandPowers(const float* windowed, FrameSetup& setup, const std::vector<BandRange>& ranges, float* out);

// One column over `windowSize` samples of `left` (and of `right` when not null, averaging the
// powers). Non-finite samples count as silence; every value is finite and at least the floor.
std::vector<float> frameRow(const float* left, const float* right, FrameSetup& setup,
                            const std::vector<BandRange>& ranges);
// The same, written to `out` (`bandCount` floats) without allocating.
void frameRowInto(const float* left, const float* right, FrameSetup& setup, const std::vector<BandRange>& ranges,
                  float* out);

// Columns over n samples: 0 below one window, else (n − windowSize) / hop + 1.
int64_t frameCount(int64_t sampleCount);

// The whole matrix of `left` (mono) or `left` and `right`. A right channel shorter than the left
// is ignored and the left analysed alone.
TimeFrequencyMatrix analyze(const std::vector<float>& left, const std::vector<float>* right, double sampleRate);
TimeFrequencyMatrix analyze(const float* left, const float* right, int64_t frameCount, double sampleRate);

// `analyze` in parts, which may run on separate threads: `unfilled` gives its result with every
// column still empty, and `fillColumns` computes columns [first, last) of it from the same
// samples (false, nothing written, when the transform cannot be planned; `analyze` then has no
// columns at all).
TimeFrequencyMatrix unfilled(const float* left, int64_t frameCount, double sampleRate);
bool fillColumns(TimeFrequencyMatrix& matrix, const float* left, const float* right, int64_t first, int64_t last);

}  // namespace TimeFrequencyMatrixAnalyzer

// Builds a matrix while a render is running, from blocks of any size; the result equals
// `TimeFrequencyMatrixAnalyzer::analyze` over the same samples, bit for bit. One task at a time.
class StreamingMatrixAccumulator {
public:
    // Fatal when the transform cannot be planned.
    explicit StreamingMatrixAccumulator(double sampleRate);
    StreamingMatrixAccumulator(const StreamingMatrixAccumulator&) = delete;
    StreamingMatrixAccumulator& operator=(const StreamingMatrixAccumulator&) = delete;

    // `frames` samples per channel; `right` null for mono. The first non-empty call fixes the
    // layout: later right samples of a mono stream are ignored, and a stereo stream given none
    // takes silence on the right.
    void append(const float* left, const float* right, int64_t frames);

    int completedColumns() const { return int(rows_.size()); }
    // The columns finished so far; the accumulator is unchanged.
    TimeFrequencyMatrix snapshotPrefix(double sampleRate) const;
    // The same as `snapshotPrefix`; the accumulator stays usable.
    TimeFrequencyMatrix finish(double sampleRate) const { return snapshotPrefix(sampleRate); }

private:
    std::vector<float> pendingL_;
    std::vector<float> pendingR_;
    bool isStereo_ = false;
    bool stereoDecided_ = false;
    std::vector<std::vector<float>> rows_;
    int64_t sampleCount_ = 0;
    std::unique_ptr<TimeFrequencyMatrixAnalyzer::FrameSetup> setup_;
    std::vector<TimeFrequencyMatrixAnalyzer::BandRange> ranges_;
};

}  // namespace qarn
