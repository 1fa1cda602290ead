#pragma once
// Changes the duration of decoded clip audio by a playback-rate ratio and keeps its pitch:
// waveform-similarity overlap-add. Hann frames are laid at a constant output hop, and each frame's
// read position is nudged, within a search radius, to where the input best continues the previous
// frame. Inputs too short for that are resampled linearly (pitch moves with the duration there).
#include <cstdint>
#include <vector>

namespace qarn {

namespace TimeStretcher {

using Planes = std::vector<std::vector<float>>;

// Frame length at `sampleRate`: 46 ms, even, at least 512 (2208 at 48 kHz).
std::int64_t frameLength(double sampleRate);
// Search radius: 11.6 ms, at least 128 (556 at 48 kHz).
std::int64_t searchRadius(double sampleRate);

// `ratio` is input duration / output duration (2 plays twice as fast), clamped to 0.5 ... 2.
// Every plane comes back round(length / ratio) samples long (at least 1); planes come back as they
// are for a ratio of 1 (or not a number), no plane, an empty first plane or a rate not above 0.
// The first output samples, under only the rising edge of the first window, are 0. Never fails;
// allocates once per call, so never on the render thread.
Planes stretch(Planes planes, double ratio, double sampleRate);

// Finds the read position of one frame: the place within `radius` of the nominal one whose
// waveform best matches the reference, by normalised cross-correlation, first on every
// `coarseStep`-th sample, then sample by sample around the coarse winner. Sample i of the
// searched signal is signal[i - origin]; the search reads samples max(nominal - radius, 0) up to
// nominal + radius + frameLength and refStart up to refStart + frameLength without bounds tests.
// Keeps scratch space: one search per thread.
class FrameSearch {
public:
    FrameSearch(const float* signal, std::int64_t frameLength, std::int64_t radius, std::int64_t coarseStep);

    // The stretch holds only the part of the signal that one search reads.
    void setSignal(const float* signal, std::int64_t origin) {
        signal_ = signal;
        origin_ = origin;
    }

    // The offset to add to `nominal`; 0 against a silent reference.
    std::int64_t bestDelta(std::int64_t nominal, std::int64_t refStart) const;

private:
    const float* signal_;
    std::int64_t origin_ = 0;
    std::int64_t frameLength_;
    std::int64_t radius_;
    std::int64_t coarseStep_;
    // The decimated reference; the searched stretch, decimated by phase; running sums of squares.
    mutable std::vector<float> reference_;
    mutable std::vector<float> phases_;
    mutable std::vector<double> energies_;
};

}  // namespace TimeStretcher

}  // namespace qarn
