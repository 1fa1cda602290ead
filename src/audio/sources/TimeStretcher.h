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
// `coarseStep`-th sample, then sample by sample around the coarse winner. Reads
// signal[0 ... nominal + radius + frameLength) and signal[refStart ... refStart + frameLength)
// without bounds tests: the caller pads the signal.
struct FrameSearch {
    const float* signal = nullptr;
    std::int64_t frameLength = 0;
    std::int64_t radius = 0;
    std::int64_t coarseStep = 4;

    // The offset to add to `nominal`; 0 against a silent reference.
    std::int64_t bestDelta(std::int64_t nominal, std::int64_t refStart) const;
};

}  // namespace TimeStretcher

}  // namespace qarn
