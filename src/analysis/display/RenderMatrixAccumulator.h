#pragma once
// Builds a time-frequency matrix from blocks a render delivers, sized ahead for the render's
// length, so that appending on the render thread allocates nothing and takes no lock. The
// columns equal those of `TimeFrequencyMatrixAnalyzer::analyze` over the same samples, bit for
// bit. One thread at a time.
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/TimeFrequencyMatrix.h"

namespace qarn {

class RenderMatrixAccumulator {
public:
    // Room for the columns of `capacityFrames` samples; more samples still work, but then a
    // column may allocate. Fatal when the transform cannot be planned.
    RenderMatrixAccumulator(double sampleRate, std::int64_t capacityFrames);
    RenderMatrixAccumulator(const RenderMatrixAccumulator&) = delete;
    RenderMatrixAccumulator& operator=(const RenderMatrixAccumulator&) = delete;

    // `right` null for mono. The first non-empty call fixes the layout: a stereo stream given no
    // right samples later takes silence there, a mono one ignores them.
    void append(const float* left, const float* right, std::int64_t frames) noexcept;

    int completedColumns() const { return int(columns_); }
    std::int64_t sampleCount() const { return sampleCount_; }
    // The columns finished so far, with the standard edges, window and hop, and the samples
    // appended ÷ `sampleRate` as duration; the accumulator is unchanged and stays usable.
    TimeFrequencyMatrix snapshotPrefix(double sampleRate) const;
    TimeFrequencyMatrix finish(double sampleRate) const { return snapshotPrefix(sampleRate); }
    // Brings `matrix`, an earlier snapshot of this accumulator, up to `snapshotPrefix`'s value by
    // appending only the columns finished since: repeated snapshots cost their new columns.
    void extendSnapshot(TimeFrequencyMatrix& matrix, double sampleRate) const;

    // A matrix without columns with the standard edges, window and hop.
    static TimeFrequencyMatrix standardMatrix(double sampleRate, double durationSec);

private:
    std::unique_ptr<TimeFrequencyMatrixAnalyzer::FrameSetup> setup_;
    std::vector<TimeFrequencyMatrixAnalyzer::BandRange> ranges_;
    std::vector<float> windowL_;
    std::vector<float> windowR_;
    std::int64_t filled_ = 0;
    bool isStereo_ = false;
    bool stereoDecided_ = false;
    std::vector<float> cells_;  // column after column, `bandCount` values each
    std::int64_t columns_ = 0;
    std::int64_t sampleCount_ = 0;
};

}  // namespace qarn
