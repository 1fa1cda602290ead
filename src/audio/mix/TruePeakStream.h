#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace qarn {

class TruePeakScanner;

// The walk of TruePeakWalk over a signal that arrives piece by piece: each block is scanned once
// its last sample has come, the blocks past the last piece once the length is known. The peak
// equals the walk's over the whole signal exactly, while at most one block of it is held.
// One thread at a time; nothing is allocated after construction.
class TruePeakStream {
public:
    // A block none of whose samples reaches `scannedFrom` ÷ 16 is not scanned: the oversampled
    // peak of a block is at most the trigonometric interpolation's Lebesgue constant (under 7 for
    // 8192 samples) times its largest sample. The peak is then exact when above `scannedFrom`,
    // and otherwise at most `scannedFrom`; 0 scans every block.
    explicit TruePeakStream(float scannedFrom = 0.0f);
    ~TruePeakStream();
    TruePeakStream(const TruePeakStream&) = delete;
    TruePeakStream& operator=(const TruePeakStream&) = delete;

    void push(const float* left, const float* right, std::int64_t frames);
    // The linear true peak of everything pushed (0 without a scanner or a sample); pushing ends.
    float finish();

private:
    void scanBlock();

    float quietBelow_;
    std::unique_ptr<TruePeakScanner> scanner_;
    std::vector<float> left_, right_;
    // Samples held, the first being sample `h − guard` of the signal for the next block h.
    std::int64_t held_ = 0;
    std::int64_t next_ = 0;
    std::int64_t pushed_ = 0;
};

}  // namespace qarn
