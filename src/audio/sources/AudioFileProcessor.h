#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/sources/WaveformExtractor.h"
#include "foundation/PCMSampleBuffer.h"
#include "platform/Error.h"

namespace qarn {

// Probing an audio file without decoding it.
namespace AudioFileMetadata {

struct Info {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::optional<int> bitDepth;
    std::int64_t frameCount = 0;

    double durationSec() const { return sampleRate > 0 ? static_cast<double>(frameCount) / sampleRate : 0; }
    bool isStereo() const { return channelCount > 1; }
    bool operator==(const Info&) const = default;
};

// Nothing when the file cannot be opened.
std::optional<Info> read(const std::filesystem::path& url);

}  // namespace AudioFileMetadata

// Destructive edits of a clip's audible region, written as a new 32-bit float WAV file; the
// source file is never modified. Every call decodes, computes and writes on the caller's thread.
namespace AudioFileProcessor {

struct NormalizePeak {
    float targetDb = 0;
    bool operator==(const NormalizePeak&) const = default;
};
struct NormalizeRMS {
    float targetDb = 0;
    bool operator==(const NormalizeRMS&) const = default;
};
struct GainDb {
    float db = 0;
    bool operator==(const GainDb&) const = default;
};
struct Silence {
    double startSec = 0;
    double lengthSec = 0;
    bool operator==(const Silence&) const = default;
};
struct FadeBake {
    double fadeInSec = 0;
    double fadeOutSec = 0;
    bool operator==(const FadeBake&) const = default;
};
struct Reverse {
    bool operator==(const Reverse&) const = default;
};
struct RemoveDC {
    bool operator==(const RemoveDC&) const = default;
};

using Operation = std::variant<NormalizePeak, NormalizeRMS, GainDb, Silence, FadeBake, Reverse, RemoveDC>;

// Seconds × rate truncated toward zero: the one rule by which files are cut into regions, the
// timeline builder cuts a buffer at the playhead and the pitch bake places notes in it. Nothing
// when the product is not finite or passes what a 64-bit index holds.
std::optional<std::int64_t> frameIndex(double seconds, double sampleRate);

// The operation's part of the output file name ("norm", "normrms", "gain", "sil", "fade", "rev", "dcc").
std::string tag(const Operation& operation);

// The outcome of one destructive processing step on a clip's audio: the new file, already
// written, its length in seconds and its overview peaks.
struct Result {
    std::filesystem::path url;
    double durationSec = 0;
    WaveformExtractor::Peaks peaks;

    bool operator==(const Result&) const = default;
};

struct DecodedRegion {
    std::vector<float> left;
    std::vector<float> right;  // empty for a one-channel file
    std::vector<float> mono;   // `left` for one channel, else the mean of `left` and `right`
    double sampleRate = 0;

    std::size_t frameCount() const { return left.size(); }
    bool isStereo() const { return !right.empty(); }
};

class ProcessingError : public Error {
public:
    enum class Kind { writeFailed, unreadableSource, invalidRegion };

    // `detail`: the writer's error for writeFailed; why the decode was refused, if it was.
    ProcessingError(Kind kind, std::string detail = {});
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string describe() const override;

private:
    Kind kind_;
    std::string detail_;
};

// `audibleLengthSec` <= 0 takes everything from `audibleStartSec` to the end. `projectRoot`
// empty for an unsaved project. Throws ProcessingError; nothing is written on a failure.
Result process(const std::filesystem::path& source, const Operation& operation, double audibleStartSec,
               double audibleLengthSec, const std::filesystem::path& projectRoot);

// Throws ProcessingError (unreadableSource or invalidRegion).
DecodedRegion decodeRegion(const std::filesystem::path& source, double startSec, double lengthSec);

// Where a new processed file of `source` goes: "<base>_<tag>_<ms since 1970>.wav" in the project's
// "assets/processed" folder, or the application-support "Processed" folder without a project.
// Creates the folder; a failure to do so is left to the write to report.
std::filesystem::path processedOutputURL(const std::filesystem::path& source, const std::string& tag,
                                         const std::filesystem::path& projectRoot);

// Writes `buffer` as a 32-bit float WAV at `url` through a temporary file beside it, or at the next
// free millisecond name where a file already holds `url`; returns where. Throws ProcessingError
// writeFailed with the writer's error, leaving nothing under `url`.
std::filesystem::path writeProcessedFile(const PCMSampleBuffer& buffer, const std::filesystem::path& url);

// Applies `operation` in place to frames 0 ..< frames of every plane (each holds at least that many).
void apply(const Operation& operation, std::vector<std::vector<float>>& planes, std::int64_t frames, double sampleRate);

}  // namespace AudioFileProcessor

}  // namespace qarn
