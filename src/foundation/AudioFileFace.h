#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/PCMSampleBuffer.h"
#include "platform/Error.h"

namespace qarn {

// A failure of the audio-file writers behind `AudioFileFace::writeWAV` with 32-bit samples and
// `AudioFileFace::writeAAC`.
class AudioFileError : public Error {
public:
    enum class Code {
        fileWriteUnknown,  // the format or buffer could not be made (code 512)
        cannotCreate,      // the destination could not be created
        writeFailed,       // the samples could not be written
    };
    AudioFileError(Code code, std::string reason);
    Code code() const { return code_; }
    std::string describe() const override;

private:
    Code code_;
    std::string reason_;
};

// Stateless reading, conversion and writing of audio files. Reads report failure by returning
// nothing and never throw; they block on input and allocate, so never on the render thread.
namespace AudioFileFace {

struct Metadata {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;
    std::optional<int> bitDepth;

    double durationSec() const { return sampleRate > 0 ? static_cast<double>(frameCount) / sampleRate : 0; }
    bool isStereo() const { return channelCount > 1; }
    bool operator==(const Metadata&) const = default;
};

std::optional<Metadata> readMetadata(const std::filesystem::path& url);
std::optional<PCMSampleBuffer> readWholeFile(const std::filesystem::path& url);

// Files are outside input, and a small compressed file can claim gigabytes of samples: a decode is
// bounded before it starts by what it would hold, frames × channels × 4 bytes of float planes.
// No decode passes this, whatever the caller's own budget.
inline constexpr std::int64_t maxDecodeBytes = std::int64_t(1) << 30;
// What a waveform summary may decode (2^26 samples): every source long enough to have a pyramid
// tier fits in stereo.
inline constexpr std::int64_t waveformDecodeBytes = std::int64_t(1) << 28;

// Bytes `frames` frames of `channels` channels take as 32-bit floats; nothing when either is
// negative or the size passes 2^62.
std::optional<std::int64_t> decodedBytes(std::int64_t frames, std::int64_t channels);
// Why decoding `frames` frames of a file with these facts is refused: nothing when the size is
// within both `budgetBytes` and `maxDecodeBytes`.
std::optional<std::string> decodeRefusal(const Metadata& metadata, std::int64_t frames, std::int64_t budgetBytes);
// readWholeFile within a budget: refused before anything is decoded when the length the file
// declares passes the bound, and never reading past the bound when the file holds more than it
// declares. When the bound refuses the decode, `refusal` (if given) says why; it stays as it was
// for a file that cannot be read.
std::optional<PCMSampleBuffer> readWholeFile(const std::filesystem::path& url, std::int64_t budgetBytes,
                                             std::string* refusal = nullptr);
// `sampleRateHint` plays no part in the result.
std::optional<PCMSampleBuffer> readWindow(const std::filesystem::path& url, std::int64_t startFrame,
                                          std::int64_t frameCount, double sampleRateHint);
// Resamples with libsoxr and maps channels: mono feeds every output channel, a mix to mono
// averages all inputs, otherwise channels map by index (extra outputs silent, extra inputs dropped).
std::optional<PCMSampleBuffer> convertToStandard(const PCMSampleBuffer& buffer, double sampleRate, int channels);

// 16 and 24 bits go to PCMWAVWriter; 32 bits are written as float samples through libsndfile
// (the file type follows the extension, WAV when unknown). Throws on failure.
void writeWAV(const PCMSampleBuffer& buffer, const std::filesystem::path& url, int bitDepth);
void writeWAV(const PCMSampleBuffer& buffer, const std::filesystem::path& url);

// Bits per second of writeAAC without a bit rate, for stereo; mono gets half.
inline constexpr int defaultAACBitRate = 256000;
// AAC-LC in an M4A file, 44.1 or 48 kHz, mono or stereo, written atomically: a failure leaves no
// partial file and the old file as it was. Throws AudioFileError: fileWriteUnknown for a rate,
// channel count or bit rate the format does not take or an empty buffer, cannotCreate when the
// file cannot be made, writeFailed when encoding or writing fails.
void writeAAC(const PCMSampleBuffer& buffer, const std::filesystem::path& url, int bitRate);
void writeAAC(const PCMSampleBuffer& buffer, const std::filesystem::path& url);

}  // namespace AudioFileFace

}  // namespace qarn
