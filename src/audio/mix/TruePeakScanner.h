#pragma once
#include <memory>

#include "platform/FFT.h"

namespace qarn {

// The inter-sample peak of 8192-sample blocks, by fourfold oversampling through a zero-extended
// spectrum: the block is taken as one period, transformed, its spectrum placed in the low bins
// of a 32768-point spectrum and transformed back. Only the middle of the block (samples
// 64 ... 8127) is searched; the 64 samples either side are context for the block walk.
//
// One scanner serves one walk on one thread at a time; scanning allocates nothing.
class TruePeakScanner {
public:
    static constexpr int blockSize = 8192;
    static constexpr int oversampledSize = 4 * blockSize;
    static constexpr int guard = 64;

    // Nothing when the FFT set-up cannot be made.
    static std::unique_ptr<TruePeakScanner> create();

    // Reads exactly `blockSize` samples whatever `count` says, returns the block's peak (linear)
    // and raises `peak()` to it. Non-finite samples count as silence.
    float scan(const float* block, int count = blockSize);

    // The largest block peak scanned so far; 0 before the first scan.
    float peak() const { return peak_; }

private:
    TruePeakScanner(std::unique_ptr<FFT> forward, std::unique_ptr<FFT> inverse);

    float peak_ = 0.0f;
    std::unique_ptr<FFT> forward_;       // 8192 points
    std::unique_ptr<FFT> inverse_;       // 32768 points
    FFTFloats input_;                    // the block, non-finite samples zeroed
    FFTFloats realRegion_, imagRegion_;  // 4096 each: the block's packed spectrum
    FFTFloats realPadded_, imagPadded_;  // 16384 each: the extended spectrum
    FFTFloats out_;                      // 32768: the oversampled block
};

}  // namespace qarn
