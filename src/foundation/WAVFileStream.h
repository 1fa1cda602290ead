#pragma once
// A WAV file written piece by piece into a descriptor the caller owns, with the bytes
// `AudioFileFace::writeWAV` writes for the whole buffer at once: 16 and 24 bits in the 44-byte
// layout of PCMWAVWriter, 32 bits through the same library as the whole-buffer writer (whose peak
// chunk also carries the time of the header's last write). Not for the render thread: it writes
// and allocates.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qarn {

class WAVFileStream {
public:
    // `fd` is open for writing, empty and seekable; it stays open and the caller's. Throws what
    // `AudioFileFace::writeWAV` throws for a format it refuses (PCMWAVWriter::WriterError,
    // AudioFileError or std::system_error).
    WAVFileStream(int fd, double sampleRate, int channels, int bitDepth);
    ~WAVFileStream();
    WAVFileStream(const WAVFileStream&) = delete;
    WAVFileStream& operator=(const WAVFileStream&) = delete;

    // `frames` interleaved frames. Throws std::system_error or AudioFileError; after a failure
    // the file is of no use.
    void append(const float* interleaved, std::size_t frames);
    // Writes the header for what was appended. Throws as `append`, or PCMWAVWriter::WriterError
    // when nothing was appended at 16 or 24 bits.
    void finish();

    std::uint64_t frames() const { return frames_; }
    // False once the file may differ from a whole-buffer write of the same samples, at 32 bits:
    // the library's peak chunk skips any call whose first sample of a channel is not a number,
    // and past 4 GiB the library's own limits decide.
    bool matchesWholeWrite() const { return matchesWholeWrite_; }

private:
    struct Sound;

    int fd_;
    int channels_;
    int bitDepth_;
    std::uint32_t sampleRate_ = 0;
    std::uint64_t frames_ = 0;
    bool matchesWholeWrite_ = true;
    Sound* sound_ = nullptr;  // 32 bits only
    std::vector<std::uint8_t> encoded_;
};

}  // namespace qarn
