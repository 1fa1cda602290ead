#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "foundation/AudioFileFace.h"

namespace qarn {

class SoundFile;

// One audio file kept open for repeated reads of frame ranges. Serves one caller at a time:
// every read moves the file's read position.
class AudioFileHandle {
public:
    static std::shared_ptr<AudioFileHandle> open(const std::filesystem::path& url);
    ~AudioFileHandle();

    const AudioFileFace::Metadata& metadata() const { return metadata_; }

    // Frames [lower, upper).
    std::optional<PCMSampleBuffer> readFrameRange(std::int64_t lower, std::int64_t upper);
    // Two channels at `targetSampleRate`.
    std::optional<PCMSampleBuffer> readSegment(std::int64_t startingFrame, std::int64_t frameCount,
                                               double targetSampleRate);

private:
    AudioFileHandle(std::unique_ptr<SoundFile> file, AudioFileFace::Metadata metadata);

    std::unique_ptr<SoundFile> file_;
    AudioFileFace::Metadata metadata_;
};

}  // namespace qarn
