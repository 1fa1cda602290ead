#pragma once
#include <filesystem>

#include "audio/sources/WaveformExtractor.h"

namespace qarn {

namespace AudioFileProcessor {

// The outcome of one destructive processing step on a clip's audio: the new file, already
// written, its length in seconds and its overview peaks.
struct Result {
    std::filesystem::path url;
    double durationSec = 0;
    WaveformExtractor::Peaks peaks;

    bool operator==(const Result&) const = default;
};

}  // namespace AudioFileProcessor

}  // namespace qarn
