// The piecewise WAV writer against the whole-buffer writer it stands in for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "foundation/AudioFileFace.h"
#include "foundation/PCMWAVWriter.h"
#include "foundation/WAVFileStream.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 32-bit writer stamps its peak chunk with the time of the header's last write.
// Quantiser corners (halves, the limits, beyond them, infinities) among a loud, uneven signal
// whose peaks lie in different pieces for the two channels.
PCMSampleBuffer awkwardStereo(std::size_t frames) {
    std::vector<float> left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // Every 97th sample is half as loud again, so the sine can reach 1.35 and go past full
        // scale between ordinary samples.
        left[i] = 0.9f * std::sin(0.013f * static_cast<float>(i)) * (i % 97 == 0 ? 1.5f : 1.0f);
        right[i] = 0.7f * std::cos(0.021f * static_cast<float>(i));
    }
    // 0.5 / 32767 lies half-way between two 16-bit steps, and 1.5 / 8388607 does the same for 24
    // bits, where a different rounding would show.
    const std::vector<float> corners = {0.5f / 32767,
                                        -0.5f / 32767,
                                        1.5f / 8388607,
                                        1.0f,
                                        -1.0f,
                                        1.0001f,
                                        -3.0f,
                                        std::numeric_limits<float>::infinity(),
                                        -std::numeric_limits<float>::infinity(),
                                        0.0f,
                                        -0.0f};
    // The eleven corners land on left frames 0, 5, up to 50; the second condition keeps a short
    // buffer from being overrun.
    for (std::size_t k = 0; k < corners.size() && k * 5 < frames; ++k) left[k * 5] = corners[k];
    // Puts the right channel's peak almost at the end, far from the left's infinities at frames 35
    // and 40. The index needs at least three frames.
    right[frames - 3] = 1.75f;
    return PCMSampleBuffer({std::move(left), std::move(right)}, 48000);
}

TEST(WAVFileStreamTest, PiecesMakeTheBytesOfTheWholeBufferWrite) {
    testing::TempDir dir;
    // 20011 is a multiple of neither 7 nor 4096, so those runs end in a short piece: 5 frames and
    // 3627 frames.
    const PCMSampleBuffer buffer = awkwardStereo(20011);
    const std::vector<float> interleaved = buffer.interleaved();
    for (const int bits : {16, 24, 32}) {
        const fs::path whole = dir / ("whole" + std::to_string(bits) + ".wav");
        AudioFileFace::writeWAV(buffer, whole, bits);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, buffer.frameCount()}) {
            const fs::path streamed = dir / "streamed.wav";
            const int fd = ::open(streamed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            {
                // The stream gets a descriptor the test opened, and the test closes it itself once
                // the stream's scope has ended.
                WAVFileStream stream(fd, 48000, 2, bits);
                // `at` counts frames while the data holds two floats per frame, hence the doubled
                // offset; the minimum trims the last piece.
                for (std::size_t at = 0; at < buffer.frameCount(); at += piece)
                    stream.append(interleaved.data() + 2 * at, std::min(piece, buffer.frameCount() - at));
                stream.finish();
                EXPECT_EQ(stream.frames(), buffer.frameCount());
                EXPECT_TRUE(stream.matchesWholeWrite());
            }
            ::close(fd);
            // The 32-bit header's peak chunk carries a time of writing that may differ between the
            // two files, so it is taken out of both before they are compared.
            EXPECT_EQ(testing::wavWithoutPeakTime(readBytes(streamed)), testing::wavWithoutPeakTime(readBytes(whole)))
                << bits << " bits in pieces of " << piece;
        }
    }
}

TEST(WAVFileStreamTest, SaysWhenPiecesMayDifferAndRefusesWhatTheWholeWriteRefuses) {
    testing::TempDir dir;
    const fs::path path = dir / "out.wav";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Two stereo frames, appended one at a time; the NaN is the right sample of the first, so the
    // answer is already due after that piece.
    const float frames[4] = {0.25f, std::nanf(""), -0.5f, 0.5f};
    // Integer samples quantise a NaN the same in any piece; float peaks do not.
    for (const int bits : {16, 24, 32}) {
        WAVFileStream stream(fd, 44100, 2, bits);
        stream.append(frames, 1);
        EXPECT_EQ(stream.matchesWholeWrite(), bits != 32) << bits;
        stream.append(frames + 2, 1);
    }
    WAVFileStream empty(fd, 44100, 2, 16);
    // A stream that received no frames cannot be finished.
    EXPECT_THROW(empty.finish(), PCMWAVWriter::WriterError);
    // The kind of exception depends on the input. An unsupported depth and a zero rate at 24 bits
    // give the PCM writer's error, while 1.0e10 is too large for the header's 32-bit rate field
    // and gives a system_error. The same zero rate at 32 bits gives an AudioFileError, so callers
    // cannot rely on catching one type.
    EXPECT_THROW(WAVFileStream(fd, 44100, 2, 8), PCMWAVWriter::WriterError);
    EXPECT_THROW(WAVFileStream(fd, 0, 2, 24), PCMWAVWriter::WriterError);
    EXPECT_THROW(WAVFileStream(fd, 1.0e10, 2, 24), std::system_error);
    EXPECT_THROW(WAVFileStream(fd, 0, 2, 32), AudioFileError);
    ::close(fd);
}

}  // namespace
}  // namespace qarn
