/*
 * Exercises writing and reading of AAC audio through AudioFileFace, with the ffmpeg and ffprobe
 * programs as an independent peer. Signals are made in memory, written to a temporary folder, read
 * back, and compared with the source by length, pitch and error energy. Other tests read files
 * made by ffmpeg, files with patched headers and broken files; a refused read gives an empty
 * result, while a refused write throws AudioFileError. Much of this turns on exact frame counts,
 * because the delay and padding an encoder adds must not show up as audio.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "foundation/AudioFileFace.h"
#include "foundation/AudioFileHandle.h"
#include "foundation/STAudioFileReader.h"
#include "support/LogCapture.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Planes = std::vector<std::vector<float>>;
constexpr double pi = 3.14159265358979323846;

// One sine per channel; channel c plays `hertz[c]`.
PCMSampleBuffer tones(std::vector<double> hertz, std::size_t frames, double rate, float amplitude = 0.5f) {
    Planes planes(hertz.size(), std::vector<float>(frames));
    for (std::size_t c = 0; c < hertz.size(); ++c)
        for (std::size_t i = 0; i < frames; ++i)
            planes[c][i] = amplitude * static_cast<float>(std::sin(2 * pi * hertz[c] * static_cast<double>(i) / rate));
    return PCMSampleBuffer(std::move(planes), rate);
}

// The frequency of a pure tone from its rising zero crossings, placed between samples.
double measuredHertz(const std::vector<float>& x, double rate) {
    // The first crossing is marked as not found yet by -1, which no real position can equal.
    double first = -1, last = -1;
    int crossings = 0;
    // Skips 2048 samples at both ends, where the codec's start and finish can distort the tone.
    // Writing the bound as a sum keeps the unsigned arithmetic from wrapping when the vector is
    // shorter than that; the loop then never runs and the result is 0.
    for (std::size_t i = 2048; i + 2048 < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Places the crossing on the straight line between the two samples: with -0.1 before
            // and 0.3 after, it lies 0.25 of a sample past i - 1.
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // N crossings enclose N - 1 whole periods, so 11 crossings spread over 441 samples at 44100 Hz
    // give 10 * 44100 / 441 = 1000 Hz.
    return (crossings - 1) * rate / (last - first);
}

// Signal energy over error energy in decibels, frame by frame over the shorter length.
double signalToErrorDB(const std::vector<float>& original, const std::vector<float>& decoded) {
    double signal = 0, error = 0;
    for (std::size_t i = 0; i < std::min(original.size(), decoded.size()); ++i) {
        signal += double(original[i]) * original[i];
        error += double(decoded[i] - original[i]) * (decoded[i] - original[i]);
    }
    // The floor on the error avoids a division by zero for identical signals. A result of 30 means
    // the error holds a thousandth of the signal's energy, and a one-sample shift of a high tone
    // is already enough to fall below that.
    return 10 * std::log10(signal / std::max(error, 1e-30));
}

std::string ffmpegTool(const char* name) {
    const std::string path = std::string("/usr/bin/") + name;
    // Throwing makes a test that needs the tool fail on a machine without it, instead of passing
    // with the comparison left out.
    if (!std::filesystem::exists(path))
        throw std::runtime_error(path + " is missing: install the Debian package ffmpeg (scripts/install-deps)");
    return path;
}

// What ffprobe says of the first audio stream.
nlohmann::json probe(const std::filesystem::path& file, const std::filesystem::path& scratch) {
    const auto out = scratch / "probe.json";
    const int status = testing::runProgram(
        {ffmpegTool("ffprobe"), "-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=codec_name,profile,sample_rate,channels,duration_ts,time_base,bit_rate", "-of", "json", "-o",
         out.string(), file.string()},
        true);
    EXPECT_EQ(status, 0);
    std::ifstream in(out);
    // Parsing with exceptions off turns bad output into a discarded value. That case, and a file
    // without an audio stream, both return a null object, for which empty() is true.
    const auto parsed = nlohmann::json::parse(in, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("streams") || parsed["streams"].empty()) return {};
    return parsed["streams"][0];
}

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anything reads it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Frames per channel that the ffmpeg program decodes from `file` (a peer's measure of its length).
std::size_t peerDecodedFrames(const std::filesystem::path& file, const std::filesystem::path& scratch,
                              std::size_t channels) {
    const auto raw = scratch / "peer.f32";
    const std::vector<std::string> arguments{ffmpegTool("ffmpeg"), "-v", "error", "-y",        "-i",
                                             file.string(),        "-f", "f32le", raw.string()};
    if (testing::runProgram(arguments, true) != 0) {
        ADD_FAILURE() << "ffmpeg could not decode " << file;
        return 0;
    }
    // The raw output has no header, only interleaved 4-byte floats, so 8000 bytes of stereo are
    // 8000 / 4 / 2 = 1000 frames. A wrong channel count would scale the result.
    return std::filesystem::file_size(raw) / sizeof(float) / channels;
}

class AudioFileAACTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so file names can repeat between tests
    // without clashing.
    testing::TempDir dir;
};

TEST_F(AudioFileAACTest, RoundTripKeepsLengthRateChannelsAndTones) {
    struct Case {
        const char* name;
        std::vector<double> hertz;
        double rate;
        std::size_t frames;
    };
    // Neither length is a multiple of the 1024 frames in an AAC packet: 66150 leaves 614 over and
    // 96333 leaves 77. The last packet is therefore padded, and the exact length comes back only
    // if the reader trims it. The two channels carry different tones so that a swap is noticed.
    const Case cases[] = {
        {"sine.m4a", {1000}, 44100, 66150},
        {"two-tone.m4a", {440, 1500}, 48000, 96000 + 333},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        const PCMSampleBuffer original = tones(c.hertz, c.frames, c.rate);
        AudioFileFace::writeAAC(original, path);

        const auto meta = AudioFileFace::readMetadata(path);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->sampleRate, c.rate);
        EXPECT_EQ(meta->channelCount, static_cast<std::int64_t>(c.hertz.size()));
        // AAC stores no fixed sample size, so a bit depth is expected only for formats such as
        // PCM.
        EXPECT_FALSE(meta->bitDepth);
        EXPECT_NEAR(static_cast<double>(meta->frameCount), static_cast<double>(c.frames), 1024);
        // The file records the delay and padding exactly, so nothing of either is left.
        EXPECT_EQ(meta->frameCount, static_cast<std::int64_t>(c.frames));

        const auto decoded = AudioFileFace::readWholeFile(path);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->sampleRate(), c.rate);
        ASSERT_EQ(decoded->channelCount(), c.hertz.size());
        EXPECT_NEAR(static_cast<double>(decoded->frameCount()), static_cast<double>(c.frames), 1024);
        EXPECT_EQ(static_cast<std::int64_t>(decoded->frameCount()), meta->frameCount);
        for (std::size_t ch = 0; ch < c.hertz.size(); ++ch) {
            EXPECT_NEAR(measuredHertz(decoded->channels[ch], c.rate), c.hertz[ch], 1.0) << "channel " << ch;
            // A shifted or swapped channel leaves an error as large as the signal.
            EXPECT_GE(signalToErrorDB(original.channels[ch], decoded->channels[ch]), 30.0) << "channel " << ch;
        }
    }
}

TEST_F(AudioFileAACTest, FilesWeWriteAreReadByFFprobe) {
    struct Case {
        const char* name;
        std::size_t channels;
        double rate;
        std::optional<int> bitRate;
        int expectedBitRate;
    };
    // Where no bit rate is passed, the default is expected to follow the channel count: 128000 for
    // mono and 256000 for stereo.
    const Case cases[] = {
        {"stereo.m4a", 2, 44100, std::nullopt, 256000},
        {"mono.m4a", 1, 48000, std::nullopt, 128000},
        {"low.m4a", 2, 48000, 96000, 96000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        const std::size_t frames = 5 * static_cast<std::size_t>(c.rate) + 17;
        // Noise, which takes every bit the encoder is given (a steady tone needs far fewer).
        Planes planes(c.channels, std::vector<float>(frames));
        // A fixed seed gives the same noise on every run, so the measured bit rate is repeatable.
        std::uint32_t seed = 12345;
        for (auto& plane : planes)
            for (auto& sample : plane) {
                // Unsigned overflow wraps modulo 2^32, which this generator relies on.
                seed = seed * 1664525u + 1013904223u;
                // The upper 24 bits fit a float exactly. Divided by 2^23 they span 0 to just under
                // 2, so the sample ends up between -0.3 and 0.3 and cannot clip.
                sample = 0.3f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
            }
        const PCMSampleBuffer buffer(std::move(planes), c.rate);
        if (c.bitRate) AudioFileFace::writeAAC(buffer, path, *c.bitRate);
        else AudioFileFace::writeAAC(buffer, path);
        const auto stream = probe(path, dir.path());
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(stream.value("codec_name", ""), "aac");
        EXPECT_EQ(stream.value("profile", ""), "LC");
        // ffprobe prints the sample rate and bit rate as JSON strings but the channel count and
        // duration as numbers, hence the different types of the defaults.
        EXPECT_EQ(stream.value("sample_rate", ""), std::to_string(static_cast<int>(c.rate)));
        EXPECT_EQ(stream.value("channels", 0), static_cast<int>(c.channels));
        EXPECT_EQ(stream.value("time_base", ""), "1/" + std::to_string(static_cast<int>(c.rate)));
        // With a time base of one over the sample rate, the duration counts frames directly, so
        // the 17 frames beyond five seconds must appear as well.
        EXPECT_EQ(stream.value("duration_ts", std::int64_t{0}), static_cast<std::int64_t>(frames));
        // The encoder stays near the rate it is given (somewhat below it at the highest rates).
        EXPECT_NEAR(std::stod(stream.value("bit_rate", "0")), c.expectedBitRate, c.expectedBitRate * 0.2);
    }
}

TEST_F(AudioFileAACTest, FilesTheFFmpegProgramWritesAreReadWithTheirLength) {
    // The source is a float WAV of a known length; ffmpeg encodes it into each container.
    const std::size_t frames = 3 * 44100 + 500;
    const auto source = dir / "source.wav";
    const PCMSampleBuffer original = tones({660, 990}, frames, 44100);
    AudioFileFace::writeWAV(original, source, 16);
    struct Case {
        const char* name;
        std::vector<std::string> codec;
        double minimumDB;  // agreement with the source
    };
    // Decoded audio is compared with the float tones and not with the 16-bit WAV, so even a
    // lossless codec shows the rounding to 16 bits. For a sine of amplitude 0.5 that is an error
    // about 92 dB down, which leaves some room above the limit of 80.
    const Case cases[] = {
        {"peer.m4a", {"-c:a", "aac", "-b:a", "192k"}, 30},
        {"peer-alac.m4a", {"-c:a", "alac"}, 80},  // lossless, through the sample-format converter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        std::vector<std::string> arguments{ffmpegTool("ffmpeg"), "-v", "error", "-y", "-i", source.string()};
        arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
        arguments.push_back(path.string());
        ASSERT_EQ(testing::runProgram(arguments, true), 0);

        // The program records the trimmed length in milliseconds: the file's length is the one
        // ffprobe reads from it, within a frame of the source.
        const auto stream = probe(path, dir.path());
        const auto recorded = stream.value("duration_ts", std::int64_t{0});
        EXPECT_NEAR(static_cast<double>(recorded), static_cast<double>(frames), 1024);
        const auto decoded = AudioFileFace::readWholeFile(path);
        ASSERT_TRUE(decoded);
        // Agreement with the length in the file is exact; only the step from the source to that
        // recorded length has a tolerance.
        EXPECT_EQ(static_cast<std::int64_t>(decoded->frameCount()), recorded);
        ASSERT_EQ(decoded->channelCount(), 2u);
        for (std::size_t ch = 0; ch < 2; ++ch)
            EXPECT_GE(signalToErrorDB(original.channels[ch], decoded->channels[ch]), c.minimumDB) << "channel " << ch;
    }
}

TEST_F(AudioFileAACTest, ADTSStreamsAreReadWhole) {
    // A raw AAC stream records no delay: its length is every frame the encoder produced.
    const auto source = dir / "source.wav";
    AudioFileFace::writeWAV(tones({1000}, 44100, 44100), source, 16);
    const auto path = dir / "stream.aac";
    ASSERT_EQ(
        testing::runProgram(
            {ffmpegTool("ffmpeg"), "-v", "error", "-y", "-i", source.string(), "-c:a", "aac", path.string()}, true),
        0);
    // The source is mono, hence one channel here. Peer and reader must agree to the frame,
    // although neither count equals the 44100 frames that were encoded.
    const std::size_t peerFrames = peerDecodedFrames(path, dir.path(), 1);

    const auto meta = AudioFileFace::readMetadata(path);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->frameCount, static_cast<std::int64_t>(peerFrames));
    const auto decoded = AudioFileFace::readWholeFile(path);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->frameCount(), peerFrames);
    EXPECT_NEAR(measuredHertz(decoded->channels[0], 44100), 1000, 1.0);
    // The same stream behind an ID3 tag, as some tools write it.
    const auto tagged = dir / "tagged.aac";
    // An ID3v2 header is ten bytes and its last four give the size of the body, here 10. The
    // explicit length is needed because the literal contains zero bytes, at which a plain C string
    // would end.
    std::string tag("ID3\x04\x00\x00\x00\x00\x00\x0a", 10);
    tag.append(10, '\0');
    writeBytes(tagged, tag + bytesOf(path));
    const auto taggedMeta = AudioFileFace::readMetadata(tagged);
    ASSERT_TRUE(taggedMeta);
    EXPECT_EQ(taggedMeta->frameCount, meta->frameCount);
}

TEST_F(AudioFileAACTest, TheReaderIsChosenByContent) {
    const PCMSampleBuffer buffer = tones({440, 440}, 48000, 48000);
    const auto m4aNamedWav = dir / "really-m4a.wav";
    AudioFileFace::writeAAC(buffer, m4aNamedWav);
    const auto wavNamedM4a = dir / "really-wav.m4a";
    AudioFileFace::writeWAV(buffer, wavNamedM4a, 16);
    // The bit depth shows which format was recognised: the AAC file has none despite its .wav
    // name, and the WAV file reports 16 despite its .m4a name.
    const auto aac = AudioFileFace::readMetadata(m4aNamedWav);
    ASSERT_TRUE(aac);
    EXPECT_EQ(aac->frameCount, 48000);
    EXPECT_FALSE(aac->bitDepth);
    const auto wav = AudioFileFace::readMetadata(wavNamedM4a);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->bitDepth, 16);
}

TEST_F(AudioFileAACTest, WindowsEqualTheSameRangeOfTheWholeFile) {
    const std::size_t frames = 20 * 44100;
    // A chirp, so that every window differs from its neighbours.
    Planes planes(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 44100;
        // The phase 200t + 20t² has the slope 200 + 40t, so this channel rises from 200 to 1000 Hz
        // over the 20 seconds, while the other falls from 3000 to 1000 Hz.
        planes[0][i] = 0.4f * static_cast<float>(std::sin(2 * pi * (200 * t + 20 * t * t)));
        planes[1][i] = 0.3f * static_cast<float>(std::sin(2 * pi * (3000 * t - 50 * t * t)));
    }
    const auto path = dir / "long.m4a";
    AudioFileFace::writeAAC(PCMSampleBuffer(std::move(planes), 44100), path);
    const auto whole = AudioFileFace::readWholeFile(path);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->frameCount(), frames);

    struct Window {
        std::int64_t start, count;
    };
    // The ranges cover the start of the file, starts inside a packet, a range much shorter than a
    // packet and one that runs past the end. The last begins 2000 frames before the end and asks
    // for 5000, so 2000 come back.
    const Window windows[] = {{0, 3000},
                              {100, 1000},
                              {5000, 4096},
                              {441000, 44100},
                              {441001, 7},
                              {700000, 100000},
                              {static_cast<std::int64_t>(frames) - 2000, 5000}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.start);
        const auto window = AudioFileFace::readWindow(path, w.start, w.count, 44100);
        ASSERT_TRUE(window);
        const std::size_t expected = std::min<std::size_t>(w.count, frames - w.start);
        ASSERT_EQ(window->frameCount(), expected);
        // Samples must match exactly, not nearly. AAC packets overlap their neighbours, so a
        // decoder started right at the wanted packet would give different values there; earlier
        // packets have to be decoded first.
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < expected; ++i)
                ASSERT_EQ(window->channels[c][i], whole->channels[c][w.start + i]) << "channel " << c << " frame " << i;
    }
    // A window that starts at the very end gives no result at all, not an empty buffer.
    EXPECT_FALSE(AudioFileFace::readWindow(path, static_cast<std::int64_t>(frames), 10, 0));

    // One open file serving ranges out of order, as the clip processing reads it.
    auto handle = AudioFileHandle::open(path);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->metadata().frameCount, static_cast<std::int64_t>(frames));
    // The order jumps back, then forward into frames that overlap the first range, then back
    // again, so decoder state or buffered audio left from one read would spoil the next.
    for (const auto& w : {Window{600000, 500}, Window{10, 500}, Window{600200, 500}, Window{300000, 10}}) {
        SCOPED_TRACE(w.start);
        // The second argument is the end of the range, exclusive, and not a count as in
        // readWindow.
        const auto range = handle->readFrameRange(w.start, w.start + w.count);
        ASSERT_TRUE(range);
        ASSERT_EQ(range->frameCount(), static_cast<std::size_t>(w.count));
        for (std::size_t i = 0; i < range->frameCount(); ++i)
            ASSERT_EQ(range->channels[1][i], whole->channels[1][w.start + i]) << i;
    }
}

// Sets the duration field of the first box of each type to 0, as a file that records no length
// has it (a version-1 box holds 64-bit times).
std::string withoutDurations(std::string bytes, const std::vector<std::string>& types) {
    for (const std::string& type : types) {
        // This finds the four type letters, which come after the box's 4-byte size, so the offsets
        // below count from the letters. The furthest field is the 64-bit duration of a track
        // header, which ends at at + 40, hence the bound.
        const std::size_t at = bytes.find(type);
        if (at == std::string::npos || at + 40 > bytes.size()) {
            ADD_FAILURE() << "no " << type << " box";
            continue;
        }
        // The version byte comes directly after the type letters, followed by three bytes of
        // flags.
        const bool wide = bytes[at + 4] == 1;
        // After the version and flags: two times, then the time scale (media and movie headers) or
        // the track number and a reserved word (track header), then the duration.
        const std::size_t field = at + 8 + (wide ? 16 : 8) + (type == "tkhd" ? 8 : 4);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(field), wide ? 8 : 4, '\0');
    }
    return bytes;
}

// Without a recorded length nothing says where the encoder's padding starts: the length is every
// frame that decodes, as the ffmpeg program decodes the file, and the recorded length's frames
// come first in it.
TEST_F(AudioFileAACTest, AFileThatRecordsNoLengthIsMeasuredByDecoding) {
    const std::size_t frames = 2 * 44100 + 321;
    const auto recorded = dir / "recorded.m4a";
    AudioFileFace::writeAAC(tones({440, 660}, frames, 44100), recorded);
    const auto whole = AudioFileFace::readWholeFile(recorded);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->frameCount(), frames);
    // In the first case the movie and track headers still state a length, yet the reader is
    // expected to count decoded frames just as when all three are blank.
    const struct Case {
        const char* name;
        std::vector<std::string> boxes;
    } cases[] = {
        {"no length in the media header", {"mdhd"}},
        {"no length anywhere", {"mdhd", "mvhd", "tkhd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "unmeasured.m4a";
        writeBytes(path, withoutDurations(bytesOf(recorded), c.boxes));
        const std::size_t peerFrames = peerDecodedFrames(path, dir.path(), 2);
        EXPECT_GE(peerFrames, frames);
        // What is added is the padding of the final packets, which must stay below two packets of
        // 1024 frames.
        EXPECT_LT(peerFrames, frames + 2048);

        const auto meta = AudioFileFace::readMetadata(path);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->frameCount, static_cast<std::int64_t>(peerFrames));
        const auto decoded = AudioFileFace::readWholeFile(path);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->frameCount(), peerFrames);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            // The start of the longer decode must equal the trimmed one sample for sample, which
            // shows that the encoder's delay is still removed at the front and that only the end
            // grows.
            const std::vector<float> head(decoded->channels[ch].begin(),
                                          decoded->channels[ch].begin() + static_cast<std::ptrdiff_t>(frames));
            EXPECT_EQ(head, whole->channels[ch]) << "channel " << ch;
        }
        // Starts 100 frames before the measured end and asks for 1000, so the window must be cut
        // to 100 by the length found through decoding.
        const auto tail = AudioFileFace::readWindow(path, static_cast<std::int64_t>(peerFrames) - 100, 1000, 44100);
        ASSERT_TRUE(tail);
        EXPECT_EQ(tail->frameCount(), 100u);
    }
}

TEST_F(AudioFileAACTest, TheEffectEngineBridgeSeesTheFile) {
    // The arranger's clip import measures files through this reader.
    const auto path = dir / "clip.m4a";
    AudioFileFace::writeAAC(tones({440}, 44100 / 2, 44100), path);
    const auto reader = STAudioFileReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->channels(), 1);
    EXPECT_EQ(reader->sampleRate(), 44100);
    // 22050 frames do not fill whole packets of 1024, so this also shows that padding is kept out
    // of the length the bridge reports.
    EXPECT_EQ(reader->frameCount(), 44100 / 2);
}

TEST_F(AudioFileAACTest, DamagedFilesAreRefusedCleanly) {
    const auto good = dir / "good.m4a";
    AudioFileFace::writeAAC(tones({440, 880}, 44100, 44100), good);
    const std::string bytes = bytesOf(good);
    const auto adts = dir / "good.aac";
    // Copying the codec data rewraps the same packets as a raw ADTS stream without encoding them
    // again.
    ASSERT_EQ(testing::runProgram({ffmpegTool("ffmpeg"), "-v", "error", "-y", "-i", good.string(), "-c:a", "copy", "-f",
                                   "adts", adts.string()},
                                  true),
              0);
    // A valid MP4 container whose only stream is video, to show that an intact file without audio
    // is refused too.
    const auto videoOnly = dir / "video-only.mp4";
    ASSERT_EQ(testing::runProgram({ffmpegTool("ffmpeg"), "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=blue:s=32x32:d=0.2", "-c:v", "mpeg4", videoOnly.string()},
                                  true),
              0);

    struct Case {
        const char* name;
        std::string content;
    };
    std::string flipped = bytes;
    // Damage the packets (between the header boxes and the index at the end).
    for (std::size_t i = 200; i + 2000 < flipped.size(); i += 7) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    // Some entries pass a first look at the format and fail later: the box-named one declares a
    // size of 16 that matches its full length, and the junk stream opens with an ADTS sync
    // pattern. Its literal is split after \x10 because the f of ftyp would otherwise be read as
    // another hex digit. Five bytes are fewer than the seven of the shortest ADTS header.
    const Case cases[] = {
        {"truncated.m4a", bytes.substr(0, bytes.size() / 2)},
        {"header-only.m4a", bytes.substr(0, 40)},
        {"zero.m4a", ""},
        {"no-audio.m4a", bytesOf(videoOnly)},
        {"text.m4a", "This is not audio, only text that ends up named like an M4A file.\n"},
        {"box-named.m4a", std::string("\0\0\0\x10"
                                      "ftypM4A junk",
                                      16)},
        {"adts-junk.aac", std::string("\xFF\xF1", 2) + std::string(300, '\x33')},
        {"adts-cut.aac", bytesOf(adts).substr(0, 5)},
        {"tag-only.aac", std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10)},
        {"damaged.m4a", flipped},
    };
    // The damaged file may go either way. If it decodes, only its length is limited; if it does
    // not, it must meet the same refusals as the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        writeBytes(path, c.content);
        const auto meta = AudioFileFace::readMetadata(path);
        const auto whole = AudioFileFace::readWholeFile(path);
        // Damage the decoder cannot notice decodes as noise, never as more than the file holds.
        if (std::string(c.name) == "damaged.m4a" && whole) {
            EXPECT_LE(whole->frameCount(), 44100u);
            continue;
        }
        EXPECT_FALSE(meta);
        EXPECT_FALSE(whole);
        EXPECT_FALSE(AudioFileFace::readWindow(path, 0, 100, 44100));
        EXPECT_FALSE(AudioFileHandle::open(path));
    }
}

TEST_F(AudioFileAACTest, FFmpegMessagesGoToTheLogAsWarnings) {
    testing::LogCapture log;
    const auto path = dir / "cut.m4a";
    const auto good = dir / "good.m4a";
    AudioFileFace::writeAAC(tones({440}, 44100, 44100), good);
    const std::string bytes = bytesOf(good);
    writeBytes(path, bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(AudioFileFace::readMetadata(path));
    const auto warnings = log.messages(LogLevel::warn);
    ASSERT_FALSE(warnings.empty());
    // FFmpeg ends its messages with a newline, so this holds only if each one is logged as a
    // single line without it.
    for (const auto& message : warnings) EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // Capture began before the good file was written, so this covers the successful write as well
    // as the failed read.
    EXPECT_TRUE(log.messages(LogLevel::info).empty());
}

TEST_F(AudioFileAACTest, RefusedWritesLeaveNothingBehind) {
    const auto stereo = tones({440, 440}, 4410, 44100);
    const auto nan = [] {
        PCMSampleBuffer buffer = tones({440, 440}, 44100, 44100);
        // The bad samples sit well past the start and only in the second channel, so looking at
        // the first samples or the first channel alone would miss them.
        for (std::size_t i = 3000; i < 3010; ++i) buffer.channels[1][i] = std::nanf("");
        return buffer;
    }();
    struct Case {
        const char* name;
        PCMSampleBuffer buffer;
        int bitRate;
        std::filesystem::path path;
        AudioFileError::Code code;
    };
    const Case cases[] = {
        {"unsupported rate", tones({440}, 4410, 22050), 128000, dir / "a.m4a", AudioFileError::Code::fileWriteUnknown},
        {"three channels", tones({440, 440, 440}, 4410, 44100), 128000, dir / "a.m4a",
         AudioFileError::Code::fileWriteUnknown},
        {"empty", PCMSampleBuffer(Planes{{}, {}}, 44100), 128000, dir / "a.m4a",
         AudioFileError::Code::fileWriteUnknown},
        {"bit rate", stereo, 1000, dir / "a.m4a", AudioFileError::Code::fileWriteUnknown},
        {"no folder", stereo, 128000, dir / "missing" / "a.m4a", AudioFileError::Code::cannotCreate},
        {"not a number", nan, 256000, dir / "a.m4a", AudioFileError::Code::writeFailed},
    };
    const std::string previous = "an earlier file that a failed write keeps";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a known file at the target first, so that a failed write which truncates or
        // replaces it is noticed. The case with a missing folder has nowhere to put one.
        if (std::filesystem::exists(c.path.parent_path())) writeBytes(c.path, previous);
        try {
            AudioFileFace::writeAAC(c.buffer, c.path, c.bitRate);
            ADD_FAILURE() << "written";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(error.code(), c.code) << error.describe();
        }
        if (std::filesystem::exists(c.path.parent_path())) {
            EXPECT_EQ(bytesOf(c.path), previous);
        }
        // The single entry is a.m4a. The missing-folder case does not write it and relies on an
        // earlier case having left it there, so that case cannot come first. The count also shows
        // that the missing folder was not created.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1u);  // no temporary file left beside it
    }
}

}  // namespace
}  // namespace qarn
