#pragma once
// A clip's waveform at every zoom: peaks at 4, 32 and 256 samples per bucket, built in one pass.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/sources/WaveformExtractor.h"
#include "foundation/PCMSampleBuffer.h"

namespace qarn {

struct WaveformPyramid {
    struct Tier {
        std::int64_t samplesPerBucket = 0;
        WaveformExtractor::Peaks peaks;

        std::int64_t bucketCount() const { return static_cast<std::int64_t>(peaks.maxL.size()); }
        std::int64_t byteCount() const;
        bool operator==(const Tier&) const = default;
    };

    static constexpr std::array<std::int64_t, 3> tierSamplesPerBucket{4, 32, 256};
    // A source needing more buckets than this gets no such tier.
    static constexpr std::array<std::int64_t, 3> tierMaxBuckets{800000, 500000, 96000};
    // A tier serves a zoom when at least this many of its buckets fall on one pixel.
    static constexpr std::int64_t minBucketsPerPixel = 16;

    std::int64_t frameCount = 0;
    double sampleRate = 0;
    std::vector<Tier> tiers;  // ascending samples per bucket; may be empty

    double durationSec() const { return sampleRate > 0 ? static_cast<double>(frameCount) / sampleRate : 0; }
    // What the pyramid cache budgets: 4 bytes per stored value.
    std::int64_t byteCount() const;

    // The coarsest tier still putting 16 buckets on a pixel, else the finest; nothing without tiers
    // or for a value not above 0.
    const Tier* tier(double samplesPerPixel) const;
    // The tier for drawing the whole source `width` pixels wide; the finest for a width not above 0.
    const Tier* tierForWholeClipPixels(double width) const;

    bool operator==(const WaveformPyramid&) const = default;
};

namespace WaveformPyramidBuilder {

// Nothing for a buffer without samples. Channels past the second are ignored; a sample that is not
// a finite number counts as silence, so every value of a pyramid is finite.
std::optional<WaveformPyramid> build(const PCMSampleBuffer& buffer, bool includeRMS);

// The pyramid of a whole file, decoded within AudioFileFace::waveformDecodeBytes; a truncated
// file gives the pyramid of what could be read. Nothing when the file cannot be read, holds no
// samples or its decode would pass the bound; `refusal` (if given) then says why.
std::optional<WaveformPyramid> build(const std::filesystem::path& url, bool includeRMS, std::string* refusal = nullptr);

}  // namespace WaveformPyramidBuilder

}  // namespace qarn
