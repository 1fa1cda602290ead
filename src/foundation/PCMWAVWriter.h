#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/PCMSampleBuffer.h"
#include "platform/Error.h"

namespace qarn {

// Writes a buffer as a RIFF/WAVE file in one of two fixed layouts: a 44-byte header for 16- and
// 24-bit integer samples, or a 4096-byte header for 32-bit float samples so that the sample data
// start on a 4096-byte boundary.
namespace PCMWAVWriter {

class WriterError : public Error {
public:
    enum class Case { emptyBuffer, unsupportedBitDepth };
    explicit WriterError(Case c);
    Case errorCase() const { return case_; }
    std::string describe() const override;
    bool operator==(const WriterError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// Throws WriterError, or std::system_error when the destination cannot be written (a partial
// file may stay behind; the write is not atomic).
void write(const PCMSampleBuffer& buffer, const std::filesystem::path& url, int bitDepth);

// The whole file in memory: header and samples. Throws WriterError.
std::vector<std::uint8_t> encode(const PCMSampleBuffer& buffer, int bitDepth);

// Header bytes of each layout.
inline constexpr std::size_t integerHeaderSize = 44;
inline constexpr std::size_t floatHeaderSize = 4096;

// Sample encoding shared with streamed writers. 16/24 bits: limited to -1...1 (NaN counts as 1),
// scaled by 2^(bits-1)-1, rounded half away from zero. 32 bits: the float bits unchanged.
void encodeSamples(const float* interleaved, std::size_t count, int bitDepth, std::uint8_t* out);
// The header for `dataSize` bytes of samples; empty for an unsupported depth.
std::vector<std::uint8_t> header(int channels, std::uint32_t sampleRate, int bitDepth, std::uint32_t dataSize);

}  // namespace PCMWAVWriter

}  // namespace qarn
