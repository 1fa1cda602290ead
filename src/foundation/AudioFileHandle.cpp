/*
 * Keeps one file open and serves ranges of its frames, raw or converted to stereo at a chosen
 * rate. Metadata is taken once at opening, and later range checks rely on that copy.
 */
#include "foundation/AudioFileHandle.h"

#include "platform/SoundFile.h"

namespace qarn {

AudioFileHandle::AudioFileHandle(std::unique_ptr<SoundFile> file, AudioFileFace::Metadata metadata)
    : file_(std::move(file)), metadata_(std::move(metadata)) {}

// Defined here because destroying the unique_ptr needs the full SoundFile type, which the header
// only declares.
AudioFileHandle::~AudioFileHandle() = default;

std::shared_ptr<AudioFileHandle> AudioFileHandle::open(const std::filesystem::path& url) {
    auto file = SoundFile::open(url);
    if (!file) return nullptr;
    AudioFileFace::Metadata metadata{file->sampleRate(), file->channels(), file->frames(), file->bitDepth()};
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<AudioFileHandle>(new AudioFileHandle(std::move(file), std::move(metadata)));
}

std::optional<PCMSampleBuffer> AudioFileHandle::readFrameRange(std::int64_t lower, std::int64_t upper) {
    // A range past the end is refused whole, unlike readWindow, which shortens it.
    if (lower < 0 || upper <= lower || upper > metadata_.frameCount) return std::nullopt;
    if (!file_->seek(lower)) return std::nullopt;
    auto planes = file_->readPlanes(upper - lower);
    if (!planes || planes->empty() || planes->front().empty()) return std::nullopt;
    return PCMSampleBuffer(std::move(*planes), metadata_.sampleRate);
}

std::optional<PCMSampleBuffer> AudioFileHandle::readSegment(std::int64_t startingFrame, std::int64_t frameCount,
                                                            double targetSampleRate) {
    if (frameCount <= 0) return std::nullopt;
    // Checked by subtraction, as the sum in the next line could overflow.
    if (startingFrame > INT64_MAX - frameCount) return std::nullopt;
    auto range = readFrameRange(startingFrame, startingFrame + frameCount);
    if (!range || range->channels.empty() || range->channels.front().empty()) return std::nullopt;
    return AudioFileFace::convertToStandard(*range, targetSampleRate, 2);
}

}  // namespace qarn
