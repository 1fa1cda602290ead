/*
 * Checks the logic behind the export dialog: the format and scope choices, the bar region and its
 * tick range, the file name, the result summary and the task phase. A scope picks either the full
 * song or the loop region, which is then converted to whole ticks by the time signatures. A
 * finished export is described by an ExportResultCard, whose filled fields decide the parts of the
 * summary line. The L10n singleton is shared state, so the fixture resets it around every test.
 */
#include <gtest/gtest.h>

#include "arranger/Arranger.h"
#include "foundation/L10n.h"
#include "platform/MainLoop.h"
#include "ui/ExportDoneStats.h"
#include "ui/ExportFileName.h"
#include "ui/ExportParams.h"
#include "ui/ExportSelection.h"
#include "ui/ExportTaskPhase.h"

namespace qarn {
namespace {

// Leaves the measured fields at their defaults, so a test sets just the ones it wants to see in
// the summary.
ExportResultCard cardOf(const char* url, ExportFormat format) {
    ExportResultCard card;
    card.url = url;
    card.format = format;
    return card;
}

// The summaries read the English pack.
class ExportDialogModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::resetForTesting();
        L10n::shared().setPreferredLanguage("en");
    }
    void TearDown() override { L10n::resetForTesting(); }

    // Builds the expected text through the same lookup as the code under test, so rewording the
    // pack does not break these tests.
    static std::string t(const std::string& key, const std::string& v) {
        return L10n::shared().t(key, L10n::Values{{"v", v}});
    }
};

TEST_F(ExportDialogModelTest, RawValuesAndExtensions) {
    EXPECT_EQ(ExportFormats::allCases(), (std::vector<ExportFormat>{ExportFormat::wavMix, ExportFormat::aac,
                                                                    ExportFormat::stems, ExportFormat::midi}));
    // Indexed by raw value, 0 to 3. Stems are written as WAV files, so they share the extension
    // and the bit depth choice with the mix.
    const std::vector<std::pair<std::string, bool>> facts{{"wav", true}, {"m4a", false}, {"wav", true}, {"mid", false}};
    for (int raw = 0; raw < 4; ++raw) {
        const auto format = ExportFormats::fromRawValue(raw);
        ASSERT_TRUE(format);
        EXPECT_EQ(ExportFormats::rawValue(*format), raw);
        EXPECT_EQ(ExportFormats::fileExtension(*format), facts[raw].first);
        EXPECT_EQ(ExportFormats::usesWavBitDepth(*format), facts[raw].second);
    }
    EXPECT_FALSE(ExportFormats::fromRawValue(4));
    EXPECT_FALSE(ExportFormats::fromRawValue(-1));
    EXPECT_EQ(ExportSampleRates::fromRawValue(48000), ExportSampleRate::k48000);
    EXPECT_EQ(ExportSampleRates::rawValue(ExportSampleRate::k44100), 44100);
    EXPECT_FALSE(ExportSampleRates::fromRawValue(96000));
    EXPECT_EQ(ExportWavBitDepths::fromRawValue(24), ExportWavBitDepth::pcm24);
    EXPECT_FALSE(ExportWavBitDepths::fromRawValue(8));

    // Pins the defaults field by field; the braces follow the declaration order of ExportParams.
    EXPECT_EQ(ExportParams(), (ExportParams{ExportFormat::wavMix, ExportScope::full, ExportSampleRate::k44100,
                                            ExportWavBitDepth::float32, true}));
    ExportParams withoutMaster;
    withoutMaster.includeMasterMix = false;
    EXPECT_NE(ExportParams(), withoutMaster);
}

TEST_F(ExportDialogModelTest, ScopePickerGivesTheSelectionOnlyWhenOneIsAvailable) {
    EXPECT_EQ(ExportScopes::resolve(1, true), ExportScope::selection);
    // Index 1 without a selection falls back to the full song, and so does an index such as 2 that
    // names no scope.
    for (const auto& [index, available] :
         std::vector<std::pair<int, bool>>{{1, false}, {0, true}, {2, true}, {0, false}})
        EXPECT_EQ(ExportScopes::resolve(index, available), ExportScope::full) << index << available;
}

TEST_F(ExportDialogModelTest, TheSelectionIsTheLoopRegionWhetherOrNotTheLoopIsOn) {
    MainLoop::resetForTesting();
    Arranger arranger;
    // This is a copy: edits to it reach the arranger through setArrangement.
    Arrangement song = arranger.arrangement();
    song.loopStartBar = 4;
    song.loopEndBar = 8;
    song.loopEnabled = false;
    arranger.setArrangement(song);
    EXPECT_EQ(exportRegion(arranger, ExportScope::selection), (ExportRegion{4, 8}));
    // The full scope has no region at all, rather than one that spans the song.
    EXPECT_FALSE(exportRegion(arranger, ExportScope::full));

    // An empty loop and a reversed one both count as no selection, whether asked of the song or
    // through the arranger.
    for (const auto& [start, end] : std::vector<std::pair<double, double>>{{4, 4}, {8, 4}}) {
        song.loopStartBar = start;
        song.loopEndBar = end;
        EXPECT_FALSE(exportSelectionRegion(song));
        arranger.setArrangement(song);
        EXPECT_FALSE(exportRegion(arranger, ExportScope::selection));
    }
    MainLoop::resetForTesting();
}

TEST_F(ExportDialogModelTest, TickRangesAreWholeTicksWithinThirtyTwoBits) {
    const std::vector<TimeSignatureSlot> fourFour{TimeSignatureSlot(0, 4, 4)};
    using Range = ExportRegion::TickRange;
    struct Case {
        ExportRegion region;
        std::optional<Range> range;
    };
    // In 4/4 a bar is 1920 ticks. 0.5001 bars are 960.192 ticks, cut to 960. 2236962 bars give
    // 4294967040, which is 256 short of 2^32, and another 0.134 bars add 257.28 and cross it.
    // Infinity and NaN have to be refused before the conversion, because casting such a double to
    // an integer is undefined in C++.
    const std::vector<Case> cases{
        {{0, 1}, Range{0, 1920}},
        {{-0.5, 1}, Range{0, 1920}},              // a negative start begins at 0
        {{0.0001, 0.5001}, Range{0, 960}},        // fractions are cut off
        {{2, 2}, std::nullopt},                   // empty
        {{3, 2}, std::nullopt},                   // reversed
        {{0, 2236962.0}, Range{0, 4294967040u}},  // the last whole bar below 2^32 ticks
        {{0, 2236962.134}, std::nullopt},         // 2^32 ticks and beyond are refused
        {{0, std::numeric_limits<double>::infinity()}, std::nullopt},
        {{std::nan(""), 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.region.tickRange(fourFour), c.range) << c.region.startBar << ".." << c.region.endBar;
    }
    // In 3/4 a bar is 1440 ticks.
    EXPECT_EQ((ExportRegion{1, 2}).tickRange({TimeSignatureSlot(0, 3, 4)}), (Range{1440, 2880}));
}

TEST_F(ExportDialogModelTest, TheExtensionIsFixedUpOnlyWhenItDiffers) {
    // The comparison ignores case, so .WAV stays as it is. Whatever follows the last dot counts as
    // the extension: my.song loses "song", while a.b.wav keeps its inner dot.
    const std::vector<std::pair<std::string, std::string>> cases{{"/out/Mix.WAV", "/out/Mix.WAV"},
                                                                 {"/out/Mix.mp3", "/out/Mix.wav"},
                                                                 {"/out/Mix", "/out/Mix.wav"},
                                                                 {"/out/my.song", "/out/my.wav"},
                                                                 {"/out/a.b.wav", "/out/a.b.wav"}};
    for (const auto& [from, to] : cases) EXPECT_EQ(withExportExtension(from, "wav"), std::filesystem::path(to)) << from;
    EXPECT_EQ(withExportExtension("/out/Mix.wav", "m4a"), std::filesystem::path("/out/Mix.m4a"));
}

TEST_F(ExportDialogModelTest, NumberTextsUseOneDecimalInTheCLocale) {
    EXPECT_EQ(ExportDoneStats::sampleRateKHz(48000), "48");
    EXPECT_EQ(ExportDoneStats::sampleRateKHz(44100), "44.1");
    EXPECT_EQ(ExportDoneStats::sampleRateText(48000), t("export.sampleRate", "48 kHz"));
    EXPECT_EQ(ExportDoneStats::durationText(12.345), t("export.duration", "12.3"));
    // Were the key missing, both sides of the comparison above could show the bare key and still
    // agree; this line rules that out.
    EXPECT_NE(ExportDoneStats::durationText(1), "export.duration");  // the pack holds the text
    // Units step by 1000, and the decimals grow with them: none for KB, up to one for MB, up to
    // two for GB. 999999 bytes would round to 1000 KB, so the text moves on to 1 MB.
    const std::vector<std::pair<std::int64_t, std::string>> sizes{
        {1, "1 byte"},    {999, "999 bytes"},  {1000, "1 KB"},         {345678, "346 KB"},
        {999999, "1 MB"}, {1234567, "1.2 MB"}, {3456789012, "3.46 GB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(ExportDoneStats::fileSizeText(bytes), text) << bytes;
}

TEST_F(ExportDialogModelTest, TheSummaryLineListsWhatTheCardMeasured) {
    const std::string dot = " · ";
    ExportResultCard midi = cardOf("/out/song.mid", ExportFormat::midi);
    EXPECT_EQ(ExportDoneStats::doneStatsLine(midi), "MIDI");

    ExportResultCard stems = cardOf("/out/stems", ExportFormat::stems);
    stems.isDirectory = true;
    // Without a count a stems folder has nothing to show, not even a format name.
    EXPECT_EQ(ExportDoneStats::doneStatsLine(stems), "");
    stems.stemCount = 5;
    EXPECT_EQ(ExportDoneStats::doneStatsLine(stems), t("export.stems.fileCount", "5"));

    ExportResultCard wav = cardOf("/out/Mix.wav", ExportFormat::wavMix);
    // A size of zero is left out like a missing one, so the line starts with the format.
    wav.byteCount = 0;
    wav.sampleRate = 48000;
    wav.wavBitDepth = 24;
    EXPECT_EQ(ExportDoneStats::doneStatsLine(wav),
              "WAV" + dot + "24" + L10n::shared().t("export.bitUnit") + dot + t("export.sampleRate", "48 kHz"));

    // 61.25 is exact in binary, and the tie rounds to the even digit, giving 61.2. A true peak of
    // exactly 0.0 dB is still shown as a number.
    ExportResultCard full{"/out/Mix.wav", false, ExportFormat::wavMix, 2500000, std::nullopt, 61.25, 44100, 32,
                          -14.04,         0.0};  // every field, in order
    EXPECT_EQ(ExportDoneStats::doneStatsLine(full),
              "2.5 MB" + dot + "WAV" + dot + L10n::shared().t("export.depth32") + dot + t("export.duration", "61.2") +
                  dot + t("export.sampleRate", "44.1 kHz") + dot + "LUFS -14.0" + dot + t("export.truePeak", "0.0"));
    // Any peak above 0 dB, here by 0.1, replaces the number with the clipping warning. It is the
    // last part of the line, so the text after the last separator is compared; rfind and size both
    // count bytes, which suits the multi-byte dot.
    full.truePeakDb = 0.1;
    EXPECT_EQ(ExportDoneStats::doneStatsLine(full).substr(ExportDoneStats::doneStatsLine(full).rfind(dot) + dot.size()),
              "⚠️ " + L10n::shared().t("export.clipping"));

    ExportResultCard aac = cardOf("/out/Mix.m4a", ExportFormat::aac);
    aac.durationSec = 2;
    // A duration keeps its decimal, 2.0, whereas a sample rate of 48 kHz drops it.
    EXPECT_EQ(ExportDoneStats::doneStatsLine(aac), "AAC" + dot + t("export.duration", "2.0"));
}

TEST_F(ExportDialogModelTest, PhasesCompareByCaseAndPayload) {
    EXPECT_EQ(ExportTaskPhase::idle(), ExportTaskPhase::idle());
    EXPECT_EQ(ExportTaskPhase::exporting(0.5), ExportTaskPhase::exporting(0.5));
    EXPECT_NE(ExportTaskPhase::exporting(0.5), ExportTaskPhase::exporting(0.6));
    EXPECT_NE(ExportTaskPhase::failed("x"), ExportTaskPhase::idle());
    ExportResultCard card = cardOf("/out/a.wav", ExportFormat::wavMix);
    ExportResultCard measured = card;
    // One measured field is enough to make two done phases differ, since the whole card is
    // compared.
    measured.lufs = -14;
    EXPECT_EQ(ExportTaskPhase::done(card), ExportTaskPhase::done(card));
    EXPECT_NE(ExportTaskPhase::done(card), ExportTaskPhase::done(measured));
    EXPECT_EQ(ExportWindowMetrics::windowWidth, 380);
    EXPECT_EQ(ExportWindowMetrics::controlHeight, 22);
}

}  // namespace
}  // namespace qarn
