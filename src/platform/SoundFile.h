#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace qarn {

class AACFileReader;

// One audio file open for reading: the facts of its format, seeking, and reading planar float
// frames. MP4/M4A and ADTS files, known by their content, are decoded through AACFileReader,
// every other format through libsndfile. Only regular files are opened, never following a
// blocking FIFO.
class SoundFile {
public:
    static std::unique_ptr<SoundFile> open(const std::filesystem::path& path);
    ~SoundFile();
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;

    int channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    // The length the file's header reports; the file may hold fewer frames.
    std::int64_t frames() const { return frames_; }
    // Bits per sample of linear PCM and float encodings; nothing for compressed ones.
    std::optional<int> bitDepth() const;
    // The container's libsndfile type code (SF_FORMAT_WAV, SF_FORMAT_FLAC, ...), without the
    // encoding; 0 for the files AACFileReader decodes.
    int fileType() const;

    // The first loop of the file's instrument data (a WAV `smpl` chunk, AIFF markers), in frames;
    // `end` is the first frame after the loop. Nothing when the file names no loop.
    struct Loop {
        std::int64_t start = 0;
        std::int64_t end = 0;
    };
    std::optional<Loop> instrumentLoop() const;

    bool seek(std::int64_t frame);
    // Reads up to `maxFrames` frames from the current position, stopping at the end of the file.
    // Memory grows with what is actually decoded, never with what the header claims. Nothing on
    // a read error.
    std::optional<std::vector<std::vector<float>>> readPlanes(std::int64_t maxFrames);

private:
    SoundFile() = default;
    std::int64_t reserveHint(std::int64_t maxFrames) const;
    std::optional<std::vector<std::vector<float>>> readPlanesOrThrow(std::int64_t maxFrames);

    void* file_ = nullptr;  // SNDFILE*
    std::unique_ptr<AACFileReader> aac_;
    int channels_ = 0;
    double sampleRate_ = 0;
    std::int64_t frames_ = 0;
    int format_ = 0;
    std::int64_t fileSize_ = 0;
};

}  // namespace qarn
