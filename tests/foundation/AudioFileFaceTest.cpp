/*
 * Checks reading audio files whole, by window and by frame range, and converting buffers between
 * sample rates and channel counts. The fixture writes WAV files with known samples into a
 * temporary folder; the tests read them back through AudioFileFace or an open AudioFileHandle and
 * compare values. Two tests patch header bytes on disk after writing, so that the stated length
 * and the real one disagree. A failed read or conversion is expected to give an empty result. The
 * conversion tests use buffers in memory and no files.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "foundation/AudioFileFace.h"
#include "foundation/AudioFileHandle.h"
#include "foundation/PCMWAVWriter.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Planes = std::vector<std::vector<float>>;

// Frame i of channel c holds (i + 1) / 4096 * (c ? -1 : 1): exact in 16 bits, easy to locate.
PCMSampleBuffer marked(std::size_t frames, std::size_t channels, double rate) {
    Planes planes(channels, std::vector<float>(frames));
    // The ramp restarts every 4000 frames, so the largest value is 4000 / 4096 and no sample
    // reaches full scale. In longer buffers frame 4000 holds 1 / 4096 again, like frame 0.
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < frames; ++i)
            planes[c][i] = static_cast<float>((i % 4000) + 1) / 4096.0f * (c ? -1.0f : 1.0f);
    return PCMSampleBuffer(std::move(planes), rate);
}

class AudioFileFaceTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const PCMSampleBuffer& buffer, int bits = 32) {
        auto path = dir / name;
        PCMWAVWriter::write(buffer, path, bits);
        return path;
    }
    testing::TempDir dir;
};

TEST_F(AudioFileFaceTest, MetadataDuration) {
    auto path = write("one.wav", marked(44100, 1, 44100), 16);
    auto meta = AudioFileFace::readMetadata(path);
    ASSERT_TRUE(meta);
    EXPECT_DOUBLE_EQ(meta->durationSec(), 1.0);
    EXPECT_FALSE(meta->isStereo());
    EXPECT_EQ(meta->bitDepth, 16);

    // The bit depth is optional and left out here. With a zero among the inputs the duration must
    // still come out as a plain 0, not as infinity or NaN.
    AudioFileFace::Metadata zero{0, 2, 100, std::nullopt};
    EXPECT_EQ(zero.durationSec(), 0);
    EXPECT_TRUE(zero.isStereo());
}

TEST_F(AudioFileFaceTest, WindowsAreClippedToTheFile) {
    auto path = write("w.wav", marked(1000, 2, 44100));
    // Only 1000 - 900 = 100 of the 500 frames asked for exist. The first one returned is frame
    // 900, which holds 901 / 4096, and index 99 is the file's last frame, 999.
    auto tail = AudioFileFace::readWindow(path, 900, 500, 12345);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->frameCount(), 100u);
    EXPECT_EQ(tail->channelCount(), 2u);
    EXPECT_EQ(tail->channels[0][0], 901.0f / 4096);
    EXPECT_EQ(tail->channels[1][99], -1000.0f / 4096);

    auto middle = AudioFileFace::readWindow(path, 10, 5, 0);
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->channels[0],
              (std::vector<float>{11 / 4096.f, 12 / 4096.f, 13 / 4096.f, 14 / 4096.f, 15 / 4096.f}));

    // Clipping stops where no frame is left: 1000 is one past the last frame, a length of 0 asks
    // for nothing, and a negative start is refused rather than moved to 0.
    EXPECT_FALSE(AudioFileFace::readWindow(path, 1000, 10, 0));
    EXPECT_FALSE(AudioFileFace::readWindow(path, 0, 0, 0));
    EXPECT_FALSE(AudioFileFace::readWindow(path, -1, 10, 0));
}

TEST_F(AudioFileFaceTest, UnreadableInputsGiveNothing) {
    auto text = dir / "notes.txt";
    std::ofstream(text) << "not audio at all, just some words";
    auto empty = dir / "empty.wav";
    std::ofstream(empty).flush();
    auto fifo = dir / "fifo.wav";
    // Opening a FIFO for reading normally waits until a writer appears. None does here, so a
    // reader that opened it without care would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto silent = write("silent.wav", PCMSampleBuffer(Planes{{0.0f}}, 8000), 16);
    std::filesystem::resize_file(silent, 44);  // header only, no frame

    for (const auto& path : {text, empty, fifo, dir.path(), dir / "missing.wav"}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(AudioFileFace::readMetadata(path));
        EXPECT_FALSE(AudioFileFace::readWholeFile(path));
        EXPECT_FALSE(AudioFileFace::readWindow(path, 0, 10, 0));
        EXPECT_FALSE(AudioFileHandle::open(path));
    }
    // The header-only file stays out of the loop above because only the whole-file read is settled
    // for it; what its metadata gives is left open.
    EXPECT_FALSE(AudioFileFace::readWholeFile(silent));
}

TEST_F(AudioFileFaceTest, HeaderClaimingMoreThanTheFileHoldsReadsWhatIsThere) {
    auto path = write("liar.wav", marked(100, 2, 44100), 16);
    {
        // Claim almost 4 GiB of samples.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        const unsigned char riff[4] = {0xF0, 0xFF, 0xFF, 0xFF};
        const unsigned char data[4] = {0xC8, 0xFF, 0xFF, 0xFF};
        // Offsets 4 and 40 are the RIFF and data sizes of a 44-byte WAV header, stored low byte
        // first. 0xFFFFFFC8 bytes at 4 bytes per stereo frame claim 1,073,741,810 frames, while
        // the file holds 100. The block ends after these writes so that the stream is closed
        // before the file is read.
        f.seekp(4).write(reinterpret_cast<const char*>(riff), 4);
        f.seekp(40).write(reinterpret_cast<const char*>(data), 4);
    }
    auto whole = AudioFileFace::readWholeFile(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frameCount(), 100u);
    EXPECT_EQ(whole->channels[0][99], 100.0f / 4096);

    auto window = AudioFileFace::readWindow(path, 50, 1'000'000'000, 0);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->frameCount(), 50u);

    auto handle = AudioFileHandle::open(path);
    ASSERT_TRUE(handle);
    // The end is taken from the metadata and capped, so the request is valid whichever frame count
    // the handle reports. The result must still be the 100 frames that exist.
    auto range = handle->readFrameRange(0, std::min<std::int64_t>(handle->metadata().frameCount, 1'000'000'000));
    ASSERT_TRUE(range);
    EXPECT_EQ(range->frameCount(), 100u);
}

TEST_F(AudioFileFaceTest, CompressedLengthClaimDoesNotDriveAllocation) {
    auto path = dir / "liar.flac";
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr);
        std::vector<float> samples(4000, 0.25f);
        sf_writef_float(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
        // The FLAC file is complete only once it is closed, so the header patch below has to come
        // after this call.
        sf_close(sf);
    }
    {
        // STREAMINFO's 36-bit total-samples field: claim 2^36 - 1 frames.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        char byte21;
        f.seekg(21).read(&byte21, 1);
        // The total-samples field starts in the low four bits of byte 21 and goes on through the
        // next four bytes. The high four bits belong to the sample size, so they are kept; the bit
        // depth of 16 checked below depends on them.
        byte21 = static_cast<char>(byte21 | 0x0F);
        const char rest[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
        // A file stream needs a seek between reading and writing. This one also goes back to byte
        // 21, since the read moved on to 22.
        f.seekp(21).write(&byte21, 1).write(rest, 4);
    }
    auto meta = AudioFileFace::readMetadata(path);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->bitDepth, 16);
    EXPECT_EQ(meta->frameCount, (std::int64_t{1} << 36) - 1);
    // A buffer sized by the claimed 2^36 - 1 frames would need about 256 GiB of floats for the
    // single channel. The read has to grow with what is really decoded, which is 4000 frames.
    auto whole = AudioFileFace::readWholeFile(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frameCount(), 4000u);
    EXPECT_EQ(whole->channels[0][3999], 0.25f);
}

TEST_F(AudioFileFaceTest, HandleReadsRanges) {
    auto path = write("h.wav", marked(1000, 2, 44100));
    auto handle = AudioFileHandle::open(path);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->metadata().frameCount, 1000);

    // The end of a range is exclusive, so 500 to 510 is ten frames. The second read goes back to
    // the start, which shows that a range does not depend on where the previous one stopped.
    auto a = handle->readFrameRange(500, 510);
    auto b = handle->readFrameRange(0, 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->channels[0].front(), 501.0f / 4096);
    EXPECT_EQ(a->frameCount(), 10u);
    EXPECT_EQ(b->channels[1], (std::vector<float>{-1 / 4096.f, -2 / 4096.f}));

    EXPECT_FALSE(handle->readFrameRange(100, 100));
    // Unlike readWindow, a range past the end is refused and not shortened: 1001 fails on a file
    // of 1000 frames, while 999 to 1000 gives the last frame.
    EXPECT_FALSE(handle->readFrameRange(0, 1001));
    EXPECT_FALSE(handle->readFrameRange(-1, 10));
    EXPECT_FALSE(handle->readFrameRange(10, 5));
    EXPECT_TRUE(handle->readFrameRange(999, 1000));
}

TEST_F(AudioFileFaceTest, SegmentsComeBackAsStereoAtTheTargetRate) {
    auto path = write("mono.wav", marked(44100, 1, 44100));
    auto handle = AudioFileHandle::open(path);
    ASSERT_TRUE(handle);
    auto segment = handle->readSegment(0, 44100, 48000);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->channelCount(), 2u);
    EXPECT_EQ(segment->sampleRate(), 48000);
    // One second at 48 kHz is 48000 frames; the margin of 16 leaves room for rounding and filter
    // edges in the resampler.
    EXPECT_NEAR(static_cast<double>(segment->frameCount()), 48000, 16);
    EXPECT_EQ(segment->channels[0], segment->channels[1]);

    // The arguments are a start and a length here, not a start and an end as in readFrameRange.
    // With equal rates the samples must stay exact, so frame 100 is still 101 / 4096, now in the
    // right channel too.
    auto same = handle->readSegment(100, 10, 44100);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->channelCount(), 2u);
    EXPECT_EQ(same->channels[1][0], 101.0f / 4096);

    EXPECT_FALSE(handle->readSegment(0, 0, 48000));
    // The segment would end at 44000 + 200 = 44200, beyond the 44100 frames of the file, and it is
    // refused as a whole.
    EXPECT_FALSE(handle->readSegment(44000, 200, 48000));
}

TEST(AudioFileFaceConvert, EqualFormatsReturnTheInput) {
    PCMSampleBuffer buffer = marked(100, 2, 48000);
    auto same = AudioFileFace::convertToStandard(buffer, 48000, 2);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->channels, buffer.channels);
    EXPECT_EQ(same->sampleRate(), 48000);
}

TEST(AudioFileFaceConvert, ResamplingKeepsDurationAndPitch) {
    // One second of a 1 kHz sine at 44.1 kHz.
    const double pi = std::acos(-1.0);
    std::vector<float> sine(44100);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(0.5 * std::sin(2 * pi * 1000 * i / 44100.0));
    // Both channels carry the same sine, so mixing them down for the mono case leaves the
    // amplitude at 0.5 and one ideal curve serves all cases.
    PCMSampleBuffer buffer(Planes{sine, sine}, 44100);

    struct Case {
        double rate;
        int channels;
    };
    for (const Case& c : {Case{48000, 2}, Case{22050, 1}, Case{96000, 2}}) {
        SCOPED_TRACE(c.rate);
        auto out = AudioFileFace::convertToStandard(buffer, c.rate, c.channels);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->sampleRate(), c.rate);
        EXPECT_EQ(out->channelCount(), static_cast<std::size_t>(c.channels));
        EXPECT_NEAR(static_cast<double>(out->frameCount()), c.rate, 2);
        EXPECT_LE(out->frameCount(), static_cast<std::size_t>(c.rate) + 16);
        // Compare a stretch in the middle with the ideal sine at the new rate.
        const std::size_t mid = out->frameCount() / 2;
        // The ideal sine is counted from output frame 0, so a delay would show as well as a wrong
        // pitch. At 48 kHz a shift of one frame changes the value by up to about 0.065, far more
        // than the tolerance of 0.002.
        for (std::size_t i = mid; i < mid + 50; ++i)
            ASSERT_NEAR(out->channels[0][i], 0.5 * std::sin(2 * pi * 1000 * i / c.rate), 2e-3) << i;
    }
}

TEST(AudioFileFaceConvert, ChannelMapping) {
    PCMSampleBuffer stereo(Planes{{1, 1}, {0, 0}}, 8000);
    // Mono is the average of the channels, (1 + 0) / 2 = 0.5, not their sum.
    auto mono = AudioFileFace::convertToStandard(stereo, 8000, 1);
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->channels, (Planes{{0.5f, 0.5f}}));

    auto spread = AudioFileFace::convertToStandard(PCMSampleBuffer(Planes{{0.25f}}, 8000), 8000, 2);
    ASSERT_TRUE(spread);
    EXPECT_EQ(spread->channels, (Planes{{0.25f}, {0.25f}}));

    // Going from mono to stereo copies the channel at full level, but channels beyond an existing
    // stereo pair are filled with silence.
    auto quad = AudioFileFace::convertToStandard(stereo, 8000, 4);
    ASSERT_TRUE(quad);
    EXPECT_EQ(quad->channels, (Planes{{1, 1}, {0, 0}, {0, 0}, {0, 0}}));
}

TEST(AudioFileFaceConvert, ImpossibleFormatsGiveNothing) {
    PCMSampleBuffer buffer = marked(100, 2, 48000);
    EXPECT_FALSE(AudioFileFace::convertToStandard(buffer, 0, 2));
    EXPECT_FALSE(AudioFileFace::convertToStandard(buffer, -44100, 2));
    // NaN compares false with everything, so a plain test for a rate of zero or less would let it
    // through.
    EXPECT_FALSE(AudioFileFace::convertToStandard(buffer, std::nan(""), 2));
    EXPECT_FALSE(AudioFileFace::convertToStandard(buffer, 44100, 0));
    EXPECT_FALSE(AudioFileFace::convertToStandard(PCMSampleBuffer(Planes{}, 48000), 44100, 2));
    EXPECT_FALSE(AudioFileFace::convertToStandard(PCMSampleBuffer(Planes{{}, {}}, 48000), 44100, 2));
    EXPECT_FALSE(AudioFileFace::convertToStandard(PCMSampleBuffer(Planes{{1}}, 0), 44100, 2));
    // This rate is positive and finite, but 100 frames at 48 kHz would become about 2e297 frames,
    // more than any frame count can hold.
    EXPECT_FALSE(AudioFileFace::convertToStandard(buffer, 1e300, 2));
}

}  // namespace
}  // namespace qarn
