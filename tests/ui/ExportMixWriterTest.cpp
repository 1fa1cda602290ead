/*
 * Renders a short song through the real mixdown and hands the result to the export writer, then
 * judges the file on disk rather than the returned card alone. The AAC case goes on to an external
 * ffprobe run, the WAV case to the audio metadata reader, and the refusals to exception checks.
 * The fixture gives each test its own temporary folder and a render made on first use. Every
 * export also passes the song's tempo and time signature maps, which turn a region in bars into
 * seconds.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "analysis/MixAnalysisProject.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/mix/MixdownRendererError.h"
#include "foundation/AudioFileFace.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"
#include "ui/ExportMixWriter.h"

namespace qarn {
namespace {

// What ffprobe says of the first audio stream and the container.
nlohmann::json probe(const std::filesystem::path& file, const std::filesystem::path& scratch) {
    // The path is fixed and checked first, so a machine without the tool fails with an install
    // hint instead of an obscure exit status.
    const std::string ffprobe = "/usr/bin/ffprobe";
    if (!std::filesystem::exists(ffprobe))
        throw std::runtime_error(ffprobe + " is missing: install the Debian package ffmpeg (scripts/install-deps)");
    // The JSON lands in the scratch folder. A test that counts the files in that folder must not
    // probe into it first, because this one would be counted too.
    const auto out = scratch / "probe.json";
    const int status = testing::runProgram({ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                                            "stream=codec_name,sample_rate,channels,duration:format=format_name", "-of",
                                            "json", "-o", out.string(), file.string()},
                                           true);
    EXPECT_EQ(status, 0);
    std::ifstream in(out);
    // With exceptions switched off, unreadable or empty output gives a discarded value instead of
    // a throw. The caller has to check is_discarded() before indexing into the result.
    return nlohmann::json::parse(in, nullptr, false);
}

// The analysis tests' two-track song: four bars at 120 BPM in 4/4, so bar b starts at 2·b seconds.
class ExportMixWriterTest : public testing::MixAnalysisTest {
protected:
    const MixdownResult& mix() {
        // GoogleTest builds a new fixture for each test, so the render happens at most once per
        // test, and repeated calls to mix() return the same object. Comparisons between the card
        // and mix() rely on that.
        if (!rendered) rendered = MixdownRenderer::render(project.request());
        return *rendered;
    }
    const Arrangement& song() const { return project.arranger.arrangement(); }

    testing::TempDir dir;
    std::optional<MixdownResult> rendered;
};

TEST_F(ExportMixWriterTest, AnAACExportOfARegionIsAnM4AFileOfThatLength) {
    ExportParams params;
    params.format = ExportFormat::aac;
    // Bars 1 to 3 run from 2 s to 6 s with the end bar excluded, which gives the 4.0 s expected
    // below.
    const ExportRegion region{1, 3};
    const ExportResultCard card = ExportMixWriter::write(mix(), params, dir / "Song.wav", region, song().tempos,
                                                         song().timeSignatures);

    // The target was named Song.wav. The writer swaps the extension for the one of the format, and
    // the card reports the path really written.
    EXPECT_EQ(card.url, dir / "Song.m4a");
    EXPECT_FALSE(std::filesystem::exists(dir / "Song.wav"));
    EXPECT_EQ(card.format, ExportFormat::aac);
    EXPECT_FALSE(card.wavBitDepth);
    EXPECT_FALSE(card.isDirectory);
    ASSERT_TRUE(card.byteCount);
    EXPECT_EQ(*card.byteCount, static_cast<std::int64_t>(std::filesystem::file_size(card.url)));
    ASSERT_TRUE(card.durationSec && card.sampleRate && card.lufs && card.truePeakDb);
    EXPECT_NEAR(*card.durationSec, 4.0, 1e-3);
    EXPECT_EQ(*card.sampleRate, mix().buffer.sampleRate());
    EXPECT_GT(*card.lufs, -40);  // the region's own loudness, not silence

    const nlohmann::json info = probe(card.url, dir.path());
    ASSERT_FALSE(info.is_discarded());
    EXPECT_NE(info["format"]["format_name"].get<std::string>().find("m4a"), std::string::npos);
    const nlohmann::json& stream = info["streams"][0];
    EXPECT_EQ(stream["codec_name"], "aac");
    EXPECT_EQ(std::stoi(stream["sample_rate"].get<std::string>()), static_cast<int>(mix().buffer.sampleRate()));
    EXPECT_EQ(stream["channels"].get<std::size_t>(), mix().buffer.channelCount());
    // The tolerance is one AAC frame of 1024 samples, since the codec stores whole frames. At
    // 44100 Hz that would be about 0.023 s.
    EXPECT_NEAR(std::stod(stream["duration"].get<std::string>()), 4.0, 1024.0 / mix().buffer.sampleRate());
}

TEST_F(ExportMixWriterTest, AWAVExportCarriesItsDepthAndReplacesTheOldFile) {
    // The upper-case extension counts as a WAV name already, so the path must come back unchanged.
    const auto target = dir / "Mix.WAV";
    // The temporary stream closes at the end of this statement, so the old file is complete on
    // disk before the export replaces it.
    std::ofstream(target) << "old";
    ExportParams params;
    params.wavBitDepth = ExportWavBitDepth::pcm24;
    const ExportResultCard card = ExportMixWriter::write(mix(), params, target, std::nullopt, song().tempos,
                                                         song().timeSignatures);
    EXPECT_EQ(card.url, target);
    EXPECT_EQ(card.wavBitDepth, 24);
    // Without a region the whole render is exported, so duration and loudness must equal those of
    // the mix exactly, with no tolerance.
    EXPECT_EQ(card.durationSec, mix().durationSec);
    EXPECT_EQ(card.lufs, mix().lufs);
    const auto metadata = AudioFileFace::readMetadata(target);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->bitDepth, 24);
    EXPECT_EQ(metadata->frameCount, static_cast<std::int64_t>(mix().buffer.frameCount()));
    // Nothing but the export is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(ExportMixWriterTest, RefusesWhatIsNotOneMixFile) {
    // Neither of these formats yields a single mix file, so the writer throws its own format error
    // for them.
    for (ExportFormat format : {ExportFormat::stems, ExportFormat::midi}) {
        ExportParams params;
        params.format = format;
        EXPECT_THROW(
            ExportMixWriter::write(mix(), params, dir / "x", std::nullopt, song().tempos, song().timeSignatures),
            ExportMixFormatError);
    }
    // A region after the end of the render holds no audio.
    EXPECT_THROW(ExportMixWriter::write(mix(), ExportParams(), dir / "late.wav", ExportRegion{40, 41}, song().tempos,
                                        song().timeSignatures),
                 MixdownRendererError);
    // A folder that does not exist: the writer's error, and nothing written.
    ExportParams aac;
    aac.format = ExportFormat::aac;
    EXPECT_ANY_THROW(ExportMixWriter::write(mix(), aac, dir / "missing" / "a.m4a", std::nullopt, song().tempos,
                                            song().timeSignatures));
    EXPECT_ANY_THROW(ExportMixWriter::write(mix(), ExportParams(), dir / "missing" / "a.wav", std::nullopt,
                                            song().tempos, song().timeSignatures));
    // Checked after both the AAC and the WAV attempt: neither path may create the missing parent
    // folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace qarn
