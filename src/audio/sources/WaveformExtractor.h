#pragma once
// Waveforms are drawn from summaries, never from all samples: a fixed number of buckets of peak
// values per channel, optionally with RMS.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/PCMSampleBuffer.h"
#include "model/document/AudioClip.h"

namespace qarn {

namespace WaveformExtractor {

inline constexpr int defaultBuckets = 800;

// One value per bucket in every list; a bucket is drawn from +max down to -min.
struct Peaks {
    std::vector<float> maxL;  // largest positive sample of the first channel; 0 when none is above 0
    std::vector<float> minL;  // depth of the lowest sample at or below 0, as a magnitude; 0 when none
    std::vector<float> maxR;  // as maxL for the second channel; empty without one
    std::vector<float> minR;
    std::vector<float> rmsL;  // empty unless RMS was asked for
    std::vector<float> rmsR;  // empty unless RMS was asked for and there is a second channel

    bool isStereo() const { return !maxR.empty(); }
    bool operator==(const Peaks&) const = default;
};

// Buckets of `frames / buckets` frames (one frame each when there are fewer frames than buckets,
// one bucket of all frames when `buckets` < 1); the last bucket takes what remains, so the count
// can reach almost twice the request. Channels past the second are ignored.
Peaks peaks(const PCMSampleBuffer& buffer, int buckets, bool includeRMS);

// Decodes the whole file; nothing when it cannot be read or holds no channel or no frames.
std::optional<Peaks> peaks(const std::filesystem::path& url, int buckets, bool includeRMS);

// Stores the peaks as the clip's waveform: the first channel's always, the second's only when
// there is one (a mono clip keeps its right lists as they were).
void apply(const Peaks& peaks, AudioClip& clip);

}  // namespace WaveformExtractor

}  // namespace qarn
