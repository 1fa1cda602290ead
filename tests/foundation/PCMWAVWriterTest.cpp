/*
 * Checks the WAV bytes that PCMWAVWriter produces, the files it writes and the way back through
 * AudioFileFace. The helpers at the top read little-endian fields at byte offsets, so the header
 * tests spell out the layout: samples start at byte 44 for 16 and 24 bits and at 4096 for 32-bit
 * float. Later tests compare a written file with the result of encode, read it back, and check
 * which error type bad input raises.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "foundation/AudioFileFace.h"
#include "foundation/PCMWAVWriter.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Planes = std::vector<std::vector<float>>;
using Bytes = std::vector<std::uint8_t>;

// The top byte is cast before the shift because it would otherwise promote to int, where a shift
// by 24 can reach the sign bit. The caller must make sure that at + 3 lies inside b.
std::uint32_t u32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::string tagAt(const Bytes& b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }
std::int16_t s16(const Bytes& b, std::size_t at) { return static_cast<std::int16_t>(u16(b, at)); }

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The left channel climbs from -0.5 to just under 0.5 and the right is its negative, so swapped
// channels would show.
PCMSampleBuffer stereoRamp(std::size_t frames, double rate = 44100) {
    Planes planes(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        planes[0][i] = static_cast<float>(i) / static_cast<float>(frames) - 0.5f;
        planes[1][i] = -planes[0][i];
    }
    return PCMSampleBuffer(std::move(planes), rate);
}

TEST(PCMWAVWriter, IntegerLayoutsHaveTheClassicHeader) {
    struct Case {
        int bits;
        std::uint32_t dataSize, bytesPerSecond;
        std::uint16_t bytesPerFrame;
    };
    // For 1000 stereo frames, 16 bits give 1000 * 4 = 4000 data bytes and 44100 * 4 = 176400 bytes
    // per second; 24 bits use 6 bytes per frame.
    for (const Case& c : {Case{16, 4000, 176400, 4}, Case{24, 6000, 264600, 6}}) {
        Bytes b = PCMWAVWriter::encode(stereoRamp(1000), c.bits);
        SCOPED_TRACE(c.bits);
        ASSERT_EQ(b.size(), 44u + c.dataSize);
        EXPECT_EQ(tagAt(b, 0), "RIFF");
        // The RIFF size leaves out its own tag and size field, 8 bytes, so it is 44 - 8 = 36 more
        // than the data.
        EXPECT_EQ(u32(b, 4), c.dataSize + 36);
        EXPECT_EQ(tagAt(b, 8), "WAVE");
        EXPECT_EQ(tagAt(b, 12), "fmt ");
        EXPECT_EQ(u32(b, 16), 16u);
        EXPECT_EQ(u16(b, 20), 1u);
        EXPECT_EQ(u16(b, 22), 2u);
        EXPECT_EQ(u32(b, 24), 44100u);
        EXPECT_EQ(u32(b, 28), c.bytesPerSecond);
        EXPECT_EQ(u16(b, 32), c.bytesPerFrame);
        EXPECT_EQ(u16(b, 34), c.bits);
        EXPECT_EQ(tagAt(b, 36), "data");
        EXPECT_EQ(u32(b, 40), c.dataSize);
    }
}

TEST(PCMWAVWriter, FloatLayoutAlignsSamplesTo4096) {
    PCMSampleBuffer buffer = stereoRamp(1000);
    Bytes b = PCMWAVWriter::encode(buffer, 32);
    // 4096 bytes come before the samples, and 1000 frames * 2 channels * 4 bytes add 8000.
    ASSERT_EQ(b.size(), 12096u);
    EXPECT_EQ(u32(b, 4), 12088u);
    EXPECT_EQ(tagAt(b, 12), "JUNK");
    EXPECT_EQ(u32(b, 16), 28u);
    EXPECT_EQ(tagAt(b, 48), "fmt ");
    EXPECT_EQ(u16(b, 56), 3u);
    EXPECT_EQ(u32(b, 64), 44100u * 8);
    EXPECT_EQ(u16(b, 68), 8u);
    EXPECT_EQ(u16(b, 70), 32u);
    EXPECT_EQ(tagAt(b, 72), "FLLR");
    // Filler length: its content starts at 80 and the data header must start at 4088, so 4088 - 80
    // = 4008.
    EXPECT_EQ(u32(b, 76), 4008u);
    EXPECT_EQ(tagAt(b, 4088), "data");
    EXPECT_EQ(u32(b, 4092), 8000u);
    for (std::size_t i = 20; i < 48; ++i) ASSERT_EQ(b[i], 0) << i;
    for (std::size_t i = 80; i < 4088; ++i) ASSERT_EQ(b[i], 0) << i;
    float first;
    std::memcpy(&first, &b[4096], 4);
    EXPECT_EQ(first, buffer.channels[0][0]);
}

TEST(PCMWAVWriter, OddDataSizeHasNoPadByte) {
    Bytes b = PCMWAVWriter::encode(PCMSampleBuffer(Planes{{0.1f, 0.2f, 0.3f}}, 8000), 24);
    // 3 samples * 3 bytes = 9 data bytes, 44 + 9 = 53; a pad byte would make it 54.
    EXPECT_EQ(b.size(), 53u);
    EXPECT_EQ(u32(b, 40), 9u);
    EXPECT_EQ(u32(b, 4), 45u);
}

TEST(PCMWAVWriter, IntegerSamplesClipRoundAndTreatNaNAsFullScale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Planes planes{{1.5f, 1.0f, 0.5f, -0.5f, -1.0f, -2.0f, nan, -inf, 0.0f}};
    Bytes b = PCMWAVWriter::encode(PCMSampleBuffer(planes, 44100), 16);
    // Samples are scaled by 32767, not 32768: 0.5 gives 16383.5, rounded away from zero to 16384,
    // and -1.0 gives -32767. NaN ends up at positive full scale.
    const std::vector<int> expected{32767, 32767, 16384, -16384, -32767, -32767, 32767, -32767, 0};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s16(b, 44 + 2 * i), expected[i]) << i;

    Bytes b24 = PCMWAVWriter::encode(PCMSampleBuffer(Planes{{0.5f, -1.0f, nan}}, 44100), 24);
    // Little-endian 24-bit values: 0.5 is 0x400000, -1.0 is 0x800001 and NaN is 0x7FFFFF.
    EXPECT_EQ(Bytes(b24.begin() + 44, b24.end()), (Bytes{0x00, 0x00, 0x40, 0x01, 0x00, 0x80, 0xFF, 0xFF, 0x7F}));
}

TEST(PCMWAVWriter, FloatSamplesAreStoredUnchanged) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Planes planes{{2.5f, -7.0f, nan}};
    Bytes b = PCMWAVWriter::encode(PCMSampleBuffer(planes, 44100), 32);
    for (std::size_t i = 0; i < 3; ++i) {
        std::uint32_t got, want;
        // Compare bit patterns, since NaN is not equal to itself as a float.
        std::memcpy(&got, &b[4096 + 4 * i], 4);
        std::memcpy(&want, &planes[0][i], 4);
        EXPECT_EQ(got, want) << i;
    }
}

TEST(PCMWAVWriter, SampleRateIsRoundedHalfAway) {
    // 0.5 tells the rounding modes apart: half away from zero gives 1, half to even would give 0.
    for (auto [rate, written] : {std::pair{44099.5, 44100u}, std::pair{22050.4, 22050u}, std::pair{0.5, 1u}}) {
        Bytes b = PCMWAVWriter::encode(PCMSampleBuffer(Planes{{0.0f}}, rate), 16);
        EXPECT_EQ(u32(b, 24), written) << rate;
    }
}

TEST(PCMWAVWriter, RefusesEmptyBuffersBeforeBadDepths) {
    using Case = PCMWAVWriter::WriterError::Case;
    auto failure = [](const PCMSampleBuffer& buffer, int bits) -> std::optional<Case> {
        try {
            PCMWAVWriter::encode(buffer, bits);
        } catch (const PCMWAVWriter::WriterError& e) {
            return e.errorCase();
        }
        return std::nullopt;
    };
    // Both the buffer and the depth are bad here, so the result shows which check comes first.
    EXPECT_EQ(failure(PCMSampleBuffer(Planes{{}, {}}, 44100), 8), Case::emptyBuffer);
    EXPECT_EQ(failure(PCMSampleBuffer(Planes{}, 44100), 16), Case::emptyBuffer);
    // A rate of 0 or NaN counts as an empty buffer even when there is a sample.
    EXPECT_EQ(failure(PCMSampleBuffer(Planes{{1}}, 0), 16), Case::emptyBuffer);
    EXPECT_EQ(failure(PCMSampleBuffer(Planes{{1}}, std::nan("")), 16), Case::emptyBuffer);
    EXPECT_EQ(failure(PCMSampleBuffer(Planes{{1}}, 44100), 8), Case::unsupportedBitDepth);
    EXPECT_EQ(failure(PCMSampleBuffer(Planes{{1}}, 44100), 20), Case::unsupportedBitDepth);
    EXPECT_EQ(PCMWAVWriter::WriterError(Case::emptyBuffer).describe(), "emptyBuffer");
    // Header fields cannot describe such a rate.
    EXPECT_THROW(PCMWAVWriter::encode(PCMSampleBuffer(Planes{{1}}, 1e12), 16), std::system_error);
}

TEST(PCMWAVWriter, WritesFilesThatReadBack) {
    testing::TempDir dir;
    PCMSampleBuffer buffer = stereoRamp(4410, 44100);
    for (int bits : {16, 24, 32}) {
        SCOPED_TRACE(bits);
        auto path = dir / ("ramp" + std::to_string(bits) + ".wav");
        PCMWAVWriter::write(buffer, path, bits);
        EXPECT_EQ(readFile(path), PCMWAVWriter::encode(buffer, bits));

        auto meta = AudioFileFace::readMetadata(path);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->frameCount, 4410);
        EXPECT_EQ(meta->channelCount, 2);
        EXPECT_EQ(meta->sampleRate, 44100);
        EXPECT_EQ(meta->bitDepth, bits);

        auto back = AudioFileFace::readWholeFile(path);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->frameCount(), 4410u);
        // The tolerance is about two quantization steps for 16 and 24 bits; float must come back
        // exactly.
        const double tolerance = bits == 16 ? 1.0 / 16000 : bits == 24 ? 1.0 / 4000000 : 0;
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < 4410; i += 97)
                ASSERT_NEAR(back->channels[c][i], buffer.channels[c][i], tolerance) << c << ":" << i;
    }
}

TEST(PCMWAVWriter, ReplacesAnExistingFileAndReportsUnwritablePlaces) {
    testing::TempDir dir;
    auto path = dir / "x.wav";
    { std::ofstream(path) << std::string(100000, 'x'); }
    PCMWAVWriter::write(PCMSampleBuffer(Planes{{0.0f}}, 8000), path, 16);
    // 44 header bytes and one 2-byte sample: nothing of the old 100000 bytes is left.
    EXPECT_EQ(std::filesystem::file_size(path), 46u);
    EXPECT_THROW(PCMWAVWriter::write(PCMSampleBuffer(Planes{{0.0f}}, 8000), dir / "missing" / "x.wav", 16),
                 std::system_error);
}

TEST(AudioFileFaceWriteWAV, ThirtyTwoBitsGoThroughTheFileWriter) {
    testing::TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    PCMSampleBuffer buffer(Planes{{0.25f, 1.5f, nan, -3}, {0, 0, 0, 1}}, 48000);

    AudioFileFace::writeWAV(buffer, dir / "f.wav");
    auto meta = AudioFileFace::readMetadata(dir / "f.wav");
    ASSERT_TRUE(meta);
    // Sample rate, channels, frames, bits; the writeWAV call above named no depth and got 32.
    EXPECT_EQ(*meta, (AudioFileFace::Metadata{48000, 2, 4, 32}));
    auto back = AudioFileFace::readWholeFile(dir / "f.wav");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->channels[0][0], 0.25f);
    EXPECT_EQ(back->channels[0][1], 1.5f);
    EXPECT_TRUE(std::isnan(back->channels[0][2]));
    EXPECT_EQ(back->channels[0][3], -3.0f);

    AudioFileFace::writeWAV(buffer, dir / "i.wav", 16);
    EXPECT_EQ(std::filesystem::file_size(dir / "i.wav"), 44u + 16);
    EXPECT_THROW(AudioFileFace::writeWAV(buffer, dir / "b.wav", 20), PCMWAVWriter::WriterError);
    EXPECT_THROW(AudioFileFace::writeWAV(buffer, dir / "no" / "f.wav"), AudioFileError);
    // Without a depth, the bad rate surfaces as AudioFileError, not as the WriterError that encode
    // throws.
    EXPECT_THROW(AudioFileFace::writeWAV(PCMSampleBuffer(Planes{{1}}, 0), dir / "z.wav"), AudioFileError);
}

}  // namespace
}  // namespace qarn
