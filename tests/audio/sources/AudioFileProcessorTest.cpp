/*
 * Checks the audio file operations from outside: sox makes a source file, an operation writes a
 * processed copy, and the copy is judged by sox's own statistics and by decoding it again. The
 * fixture gives each test a fresh temporary folder holding a project folder and one source of
 * known peak, mean and length, so expected values can be worked out by hand. Further tests cover
 * the choice of region, output naming, refused input and failed writes. The last test skips files
 * and applies operations directly to sample planes in memory.
 */
#include "audio/sources/AudioFileProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "ClipPeer.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
namespace AFP = AudioFileProcessor;

std::string fileBytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// sox's `stat` of a file: "Maximum amplitude", "Minimum amplitude", "RMS amplitude", "Mean amplitude", ...
std::map<std::string, double> soxStat(const fs::path& file, const fs::path& folder) {
    // The report goes through a fixed file name in the folder, so each call overwrites the one
    // before, and two calls sharing a folder must not overlap.
    const fs::path out = folder / "stat.txt";
    // sox prints the `stat` report on standard error, hence `2>`, and `-n` stands for no output
    // audio. The single quotes let paths contain spaces, as "take 3.wav" does, but a path with a
    // single quote in it would end the quoting early.
    const std::string command = "'" + testing::soxProgram() + "' '" + file.string() + "' -n stat 2> '" + out.string() +
                                "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sox stat failed");
    std::map<std::string, double> values;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        std::string compact;
        // Squeezes runs of spaces to one and drops leading ones, so a label padded for alignment,
        // such as "RMS     amplitude", can be looked up as "RMS amplitude".
        for (char c : key)
            if (c != ' ' || (!compact.empty() && compact.back() != ' ')) compact.push_back(c);
        while (!compact.empty() && compact.back() == ' ') compact.pop_back();
        // A line whose text after the colon is not a number makes stod throw, and that line is
        // left out of the map. A later `at` on such a label then throws, which fails the test
        // instead of comparing against 0.
        try {
            values[compact] = std::stod(line.substr(colon + 1));
        } catch (...) {}
    }
    return values;
}

// The result is indexed by channel first and frame second. An unreadable file throws, so callers
// can index the planes without a check of their own.
std::vector<std::vector<float>> decodedPlanesOf(const fs::path& file) {
    auto buffer = AudioFileFace::readWholeFile(file);
    if (!buffer) throw std::runtime_error("cannot read " + file.string());
    return buffer->channels;
}

class AudioFileProcessorTest : public ::testing::Test {
protected:
    testing::TempDir dir{true};
    // Both paths are built from `dir`, so `dir` has to stay declared above them: members are
    // initialised in order of declaration.
    fs::path project = dir / "project";
    fs::path source = dir / "take 3.wav";

    void SetUp() override {
        // AppPaths keeps state between tests, so it is reset before each test and again after it.
        AppPaths::resetForTesting();
        fs::create_directories(project);
        // A 440 Hz stereo sine at half scale with a DC offset of 0.05: peak 0.55, mean 0.05.
        testing::runSox({"-r", "44100", "-n", "-c", "2", "-b", "24", source.string(), "synth", "1", "sine", "440",
                         "vol", "0.5", "dcshift", "0.05"});
    }
    void TearDown() override { AppPaths::resetForTesting(); }
};

// Runs each operation over the whole source and checks the statistics or samples its definition
// predicts, then the naming, format and length that all results share.
TEST_F(AudioFileProcessorTest, SevenOperationsAgainstSoxStat) {
    const auto original = decodedPlanesOf(source);
    const std::string before = fileBytesOf(source);
    const double rate = 44100;
    const auto frames = static_cast<std::int64_t>(original[0].size());
    // The sine contributes 0.5² / 2 = 0.125 and the offset 0.05² = 0.0025 to the mean square, and
    // √0.1275 ≈ 0.35707.
    const double originalRms = 0.357071;
    using Stat = std::map<std::string, double>;
    using Planes = std::vector<std::vector<float>>;
    struct Case {
        AFP::Operation operation;
        std::string tag;
        std::function<void(const Stat&, const Planes&)> check;
    };
    // The offset makes the positive and negative extremes differ, so the peak is the larger
    // magnitude of the two.
    auto peakOf = [](const Stat& s) {
        return std::max(std::fabs(s.at("Maximum amplitude")), std::fabs(s.at("Minimum amplitude")));
    };
    // Decibels become factors through 10^(dB / 20): -6 dB is 0.50119 and -20 dB is 0.1. The checks
    // capture `original` by reference, so the table must not outlive this test body.
    const std::vector<Case> cases = {
        {AFP::NormalizePeak{-6}, "norm", [&](const Stat& s, const Planes&) { EXPECT_NEAR(peakOf(s), 0.50119, 1e-4); }},
        {AFP::NormalizeRMS{-20}, "normrms",
         [&](const Stat& s, const Planes&) { EXPECT_NEAR(s.at("RMS amplitude"), 0.1, 5e-4); }},
        // The gain to reach 0 dB RMS would clip: the loudest sample goes to full scale instead.
        {AFP::NormalizeRMS{0}, "normrms",
         [&](const Stat& s, const Planes&) {
             // Scaling the peak of 0.550018 to 1 multiplies the RMS by the same factor: 0.357071 /
             // 0.550018 ≈ 0.649, well short of the requested 1.0.
             EXPECT_NEAR(peakOf(s), 1.0, 1e-4);
             EXPECT_LT(s.at("RMS amplitude"), 1.0);
             EXPECT_NEAR(s.at("RMS amplitude"), originalRms / 0.550018, 1e-3);
         }},
        {AFP::GainDb{-6}, "gain",
         [&](const Stat& s, const Planes&) { EXPECT_NEAR(peakOf(s), 0.550018 * 0.50119, 1e-4); }},
        {AFP::Silence{0.25, 0.5}, "sil",
         [&](const Stat& s, const Planes& p) {
             // Half of the second is silenced, so half of the energy stays and the RMS falls by
             // √0.5.
             EXPECT_NEAR(s.at("RMS amplitude"), originalRms * std::sqrt(0.5), 2e-3);
             for (const auto& plane : p) {
                 // At 44100 Hz the silence starts at frame 0.25 × 44100 = 11025 and lasts 22050
                 // frames. Its end, 33075, is exclusive, so the frames on both sides of the range
                 // must still carry sound.
                 EXPECT_NE(plane[11024], 0.0f);
                 EXPECT_EQ(plane[11025], 0.0f);
                 EXPECT_EQ(plane[33074], 0.0f);
                 EXPECT_NE(plane[33075], 0.0f);
             }
         }},
        {AFP::FadeBake{0.5, 0.25}, "fade",
         [&](const Stat&, const Planes& p) {
             for (std::size_t c = 0; c < p.size(); ++c) {
                 // The fade-in spans 22050 frames with gain i / 22050: 0 at the first frame, 0.5
                 // at 11025, and the untouched sample from 22050 on. The fade-out takes the last
                 // 11025 frames.
                 EXPECT_EQ(p[c][0], 0.0f);
                 EXPECT_NEAR(p[c][11025], original[c][11025] * 0.5f, 1e-6);
                 EXPECT_EQ(p[c][22050], original[c][22050]);
                 // The fade-out never reaches 0: the last frame keeps 1 / fo.
                 EXPECT_NEAR(p[c][frames - 1], original[c][frames - 1] / 11025.0f, 1e-7);
             }
         }},
        {AFP::Reverse{}, "rev",
         [&](const Stat&, const Planes& p) {
             for (std::size_t c = 0; c < p.size(); ++c)
                 for (std::int64_t i : {std::int64_t(0), std::int64_t(1), std::int64_t(777), frames - 1})
                     EXPECT_EQ(p[c][i], original[c][frames - 1 - i]);
         }},
        {AFP::RemoveDC{}, "dcc",
         [&](const Stat& s, const Planes&) {
             EXPECT_NEAR(s.at("Mean amplitude"), 0.0, 1e-5);
             // Taking the offset away removes its share of the mean square: √(0.1275 - 0.0025) ≈
             // 0.35355.
             EXPECT_NEAR(s.at("RMS amplitude"), std::sqrt(originalRms * originalRms - 0.05 * 0.05), 1e-3);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        // A start and length of 0 select the whole file.
        const auto result = AFP::process(source, c.operation, 0, 0, project);
        EXPECT_EQ(AFP::tag(c.operation), c.tag);
        EXPECT_EQ(result.url.parent_path(), project / "assets" / "processed");
        const std::string name = result.url.filename().string();
        const std::string prefix = "take 3_" + c.tag + "_";
        // `rfind` with position 0 can match only at the start, so this is a prefix test. It has to
        // be fatal, because the next lines cut the name by the prefix length.
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        ASSERT_EQ(result.url.extension(), ".wav");
        // What lies between the prefix and the four characters of ".wav" is the time stamp. The
        // bound tells milliseconds since 1970 from seconds, which would have only ten digits.
        const std::string millis = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        EXPECT_GT(std::stoll(millis), 1'600'000'000'000LL);
        EXPECT_DOUBLE_EQ(result.durationSec, 1.0);
        EXPECT_GE(result.peaks.maxL.size(), 800u);
        EXPECT_LT(result.peaks.maxL.size(), 1600u);
        EXPECT_TRUE(result.peaks.rmsL.empty());
        const auto info = AudioFileMetadata::read(result.url);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->sampleRate, rate);
        EXPECT_EQ(info->channelCount, 2);
        EXPECT_EQ(info->frameCount, frames);
        c.check(soxStat(result.url, dir.path()), decodedPlanesOf(result.url));
        fs::remove(result.url);
    }
    EXPECT_EQ(fileBytesOf(source), before);
}

TEST_F(AudioFileProcessorTest, RegionSelection) {
    struct Case {
        double start, length;
        std::int64_t frames;  // 0: invalidRegion
    };
    // A length of 0 or less means up to the end, a length past the end is cut there, and a
    // negative start becomes 0 without shortening the length: -3 with 0.1 gives 4410 frames.
    // Refused are a start at or after the end, a length under one frame (1e-6 s is 0.044 frames)
    // and values that are not finite or far too large.
    const Case cases[] = {
        {0.25, 0.5, 22050}, {0.5, 0, 22050}, {0.5, -1, 22050}, {0.5, 9, 22050},  {-3, 0.1, 4410}, {1.0, 0, 0},
        {5, 1, 0},          {0.5, 1e-6, 0},  {NAN, 0, 0},      {0, INFINITY, 0}, {1e300, 0, 0},
    };
    const auto original = decodedPlanesOf(source);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.length));
        if (c.frames == 0) {
            try {
                AFP::process(source, AFP::Reverse{}, c.start, c.length, project);
                ADD_FAILURE() << "no error";
            } catch (const AFP::ProcessingError& e) {
                EXPECT_EQ(e.kind(), AFP::ProcessingError::Kind::invalidRegion);
            }
            EXPECT_THROW(AFP::decodeRegion(source, c.start, c.length), AFP::ProcessingError);
            continue;
        }
        // A gain of 0 dB leaves the samples as they are, so the output can be compared with the
        // source exactly.
        const auto result = AFP::process(source, AFP::GainDb{0}, c.start, c.length, project);
        EXPECT_DOUBLE_EQ(result.durationSec, static_cast<double>(c.frames) / 44100);
        const auto planes = decodedPlanesOf(result.url);
        ASSERT_EQ(planes[0].size(), static_cast<std::size_t>(c.frames));
        // The start truncates to a frame, 0.25 s being frame 11025. The clamp comes before the
        // cast because converting a negative double to an unsigned type is undefined.
        const auto first = static_cast<std::size_t>(std::max(0.0, std::trunc(c.start * 44100)));
        EXPECT_EQ(planes[1][0], original[1][first]);
        const auto region = AFP::decodeRegion(source, c.start, c.length);
        EXPECT_EQ(region.frameCount(), static_cast<std::size_t>(c.frames));
        EXPECT_EQ(region.left[0], original[0][first]);
    }
    // Nothing was written for the refused regions.
    std::size_t written = 0;
    // Five rows of the table are accepted, and their files have the same source and operation. The
    // count would also drop if one of them replaced another.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(project / "assets" / "processed")) ++written;
    EXPECT_EQ(written, 5u);
}

// Two files of one source and operation can be made in one millisecond: neither may replace the
// other, since a clip may already play the first.
TEST_F(AudioFileProcessorTest, AFileMadeInTheSameMillisecondTakesTheNextName) {
    const fs::path url = project / "assets" / "processed" / "take_reverse_1700000000123.wav";
    fs::create_directories(url.parent_path());
    const PCMSampleBuffer first({{0.25F, 0.25F}}, 44100);
    const PCMSampleBuffer second({{-0.5F, -0.5F}}, 44100);
    // A free name is used as given. Only the taken one moves the number on, from 123 to 124, and
    // the function returns the path really written, which callers must use in place of the one
    // they passed.
    EXPECT_EQ(AFP::writeProcessedFile(first, url), url);
    const fs::path next = AFP::writeProcessedFile(second, url);
    EXPECT_EQ(next.filename(), "take_reverse_1700000000124.wav");
    EXPECT_EQ(decodedPlanesOf(url)[0][0], 0.25F);
    EXPECT_EQ(decodedPlanesOf(next)[0][0], -0.5F);
}

TEST_F(AudioFileProcessorTest, UnreadableSourcesWriteNothing) {
    const fs::path garbage = dir / "noise.wav";
    std::ofstream(garbage) << "RIFF not really a wave file at all";
    const fs::path empty = dir / "empty.wav";
    // Trimming to a length of zero makes a file with a proper header and no frames, which must be
    // refused just like a damaged or missing one.
    testing::runSox({"-r", "44100", "-n", "-c", "1", "-b", "16", empty.string(), "trim", "0", "0"});
    for (const auto& file : {garbage, empty, dir / "missing.wav"}) {
        SCOPED_TRACE(file.string());
        try {
            AFP::process(file, AFP::Reverse{}, 0, 0, project);
            ADD_FAILURE() << "no error";
        } catch (const AFP::ProcessingError& e) {
            EXPECT_EQ(e.kind(), AFP::ProcessingError::Kind::unreadableSource);
        }
        EXPECT_THROW(AFP::decodeRegion(file, 0, 0), AFP::ProcessingError);
        // Only the garbage file has to lack metadata. For the other two the condition is false
        // whatever `read` returns.
        EXPECT_FALSE(AudioFileMetadata::read(file) && file == garbage);
    }
    // The folder may be absent or empty. `exists` comes first because `is_empty` throws on a
    // missing path.
    EXPECT_FALSE(fs::exists(project / "assets" / "processed") && !fs::is_empty(project / "assets" / "processed"));
}

TEST_F(AudioFileProcessorTest, WriteFailureIsReportedAndLeavesNoFile) {
    // A file where the output folder would be: the folder cannot be made, so the write fails.
    fs::create_directories(project / "assets");
    std::ofstream(project / "assets" / "processed") << "in the way";
    try {
        // The failure has to arrive as a ProcessingError: a plain filesystem exception would pass
        // by the handler below and fail the test.
        AFP::process(source, AFP::Reverse{}, 0, 0, project);
        ADD_FAILURE() << "no error";
    } catch (const AFP::ProcessingError& e) {
        EXPECT_EQ(e.kind(), AFP::ProcessingError::Kind::writeFailed);
        EXPECT_FALSE(e.detail().empty());
    }
}

TEST_F(AudioFileProcessorTest, WithoutAProjectTheFileLandsInProcessed) {
    // An empty project path selects the application's own folder, which in this fixture lies
    // directly in `dir`, so nothing is written outside the temporary folder.
    const auto result = AFP::process(source, AFP::GainDb{-1}, 0, 0, {});
    EXPECT_EQ(result.url.parent_path(), AppPaths::appSupportRoot() / "Processed");
    EXPECT_EQ(result.url.parent_path().parent_path(), dir.path());
    EXPECT_TRUE(fs::exists(result.url));
    // No temporary file stays beside it.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(result.url.parent_path())) ++count;
    EXPECT_EQ(count, 1u);
}

TEST_F(AudioFileProcessorTest, ChannelsAndFormats) {
    const fs::path three = dir / "three.wav";
    testing::runSox({"-r", "48000", "-n", "-c", "3", "-b", "16", three.string(), "synth", "0.1", "sine", "300", "sine",
                     "500", "sine", "700"});
    // Processing keeps all three channels, whereas `decodeRegion` reduces the same file to a
    // stereo pair from the first two, with `mono` as their average.
    const auto result = AFP::process(three, AFP::Reverse{}, 0, 0, project);
    EXPECT_EQ(AudioFileMetadata::read(result.url)->channelCount, 3);
    const auto region = AFP::decodeRegion(three, 0, 0);
    const auto planes = decodedPlanesOf(three);
    ASSERT_TRUE(region.isStereo());
    EXPECT_EQ(region.sampleRate, 48000);
    for (std::size_t i = 0; i < region.frameCount(); i += 97) {
        EXPECT_EQ(region.right[i], planes[1][i]);
        EXPECT_EQ(region.mono[i], (planes[0][i] + planes[1][i]) * 0.5f);
    }

    const fs::path flac = dir / "mono.flac";
    testing::runSox({"-r", "44100", "-n", "-c", "1", "-b", "16", flac.string(), "synth", "0.2", "sine", "1000"});
    const auto info = AudioFileMetadata::read(flac);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (AudioFileMetadata::Info{44100, 1, 16, 8820}));
    EXPECT_DOUBLE_EQ(info->durationSec(), 0.2);
    // From 0.1 s to the end of 0.2 s is 4410 frames. With a single channel, `mono` and `left` hold
    // the same samples.
    const auto mono = AFP::decodeRegion(flac, 0.1, 0);
    EXPECT_FALSE(mono.isStereo());
    EXPECT_EQ(mono.frameCount(), 4410u);
    EXPECT_EQ(mono.mono, mono.left);
    const double hz = testing::ClipPeer::shared().peakHz(mono.mono, 44100, dir.path());
    EXPECT_NEAR(hz, 1000, 12);
}

TEST(AudioFileProcessorOps, EdgeCases) {
    using Planes = std::vector<std::vector<float>>;
    const Planes ramp = {{0.5f, -0.25f, 0.75f, 1.0f}, {0.1f, 0.1f, 0.1f, 0.1f}};
    struct Case {
        const char* name;
        AFP::Operation op;
        Planes input;
        Planes expected;
    };
    // The rate passed below is 1.0, so seconds in this table are frames. Fades longer than the
    // four frames are cut to four: the gains in are 0, 0.25, 0.5, 0.75, the gains out 1, 0.75,
    // 0.5, 0.25, and they multiply. The silent inputs have no level to scale from, and a division
    // by their zero peak would give NaN, which equals nothing.
    const Case cases[] = {
        {"peak of silence", AFP::NormalizePeak{0}, {{0, 0, 0}}, {{0, 0, 0}}},
        {"rms of silence", AFP::NormalizeRMS{-3}, {{0, 0}}, {{0, 0}}},
        {"no fades", AFP::FadeBake{0, 0}, ramp, ramp},
        {"overlapping fades", AFP::FadeBake{10, 10}, {{1, 1, 1, 1}}, {{0, 0.75f * 0.25f, 0.5f * 0.5f, 0.25f * 0.75f}}},
        {"silence after the end", AFP::Silence{4, 1}, ramp, ramp},
        {"negative silence length", AFP::Silence{0, -1}, ramp, ramp},
        {"silence clamped", AFP::Silence{2, 100}, {{1, 1, 1, 1}}, {{1, 1, 0, 0}}},
        {"reverse one frame", AFP::Reverse{}, {{0.3f}}, {{0.3f}}},
        {"dc per channel", AFP::RemoveDC{}, {{1, -1}, {0.5f, 1.5f}}, {{1, -1}, {-0.5f, 0.5f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `apply` works in place, so it gets a copy and the table stays constant.
        Planes planes = c.input;
        AFP::apply(c.op, planes, static_cast<std::int64_t>(planes[0].size()), 1.0);
        EXPECT_EQ(planes, c.expected);
    }
}

}  // namespace
}  // namespace qarn
