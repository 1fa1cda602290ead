/*
 * Checks how masking regions are found between one target and its competitors, and how they are
 * worded and stored. Nearly every test builds small level grids with gridOf, paints bands of
 * frames with fill, passes them to MaskingAnalyzer::analyze and compares the regions with
 * hand-computed times, levels and energies; one test starts from rendered sine tones instead. The
 * expected times depend on a hop of 1024 samples and a window of 2048, which gridOf also uses for
 * its duration, so the two must change together. The last tests cover MaskingSummary's lines and
 * the JSON round trip, partly on hand-made regions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/MaskingAnalyzer.h"
#include "platform/Json.h"

namespace qarn {
namespace {

constexpr double kRate = 48000.0;
// Used to paint cells where a competitor is absent; 0 dB is the loud end in these grids.
constexpr float kSilent = -120.0f;

// A matrix of `frames` columns over the given edges, every cell at `level`.
TimeFrequencyMatrix gridOf(int frames, std::vector<double> edges, float level) {
    // The edges need at least one value: a row has one cell fewer than there are edges, and that
    // subtraction is unsigned. Five edges, for example, give four bands.
    TimeFrequencyMatrix m;
    m.bandEdges = std::move(edges);
    // Reads the size from m.bandEdges because edges has just been moved from.
    m.frames.assign(std::size_t(frames), std::vector<float>(m.bandEdges.size() - 1, level));
    m.sampleRate = kRate;
    // The last frame starts at (frames - 1) * 1024 and still covers a full window. Ten frames give
    // (9 * 1024 + 2048) / 48000 = 0.235 s, which is why a region spanning the whole grid has a
    // coverage of exactly 1.
    m.durationSec = (double(frames - 1) * 1024 + 2048) / kRate;
    return m;
}

// Builds evenly spaced edges from 100 Hz up and hands them to the overload above; two bands get
// the edges 100, 200 and 300. An int as second argument selects this version, a vector the other.
TimeFrequencyMatrix gridOf(int frames, int bands, float level) {
    std::vector<double> edges;
    for (int b = 0; b <= bands; ++b) edges.push_back(100.0 * (b + 1));
    return gridOf(frames, edges, level);
}

// Both frame bounds are inclusive, so 10 to 53 paints 44 frames. Nothing is range-checked: the
// frames and the band must exist in the grid.
void fill(TimeFrequencyMatrix& m, int fromFrame, int toFrame, int band, float level) {
    for (int f = fromFrame; f <= toFrame; ++f) m.frames[std::size_t(f)][std::size_t(band)] = level;
}

// Stands in for the track lookup that conflictLines calls for a display name; an unexpected ID
// would show up as "?" in the text.
std::string nameOf(const std::string& id) { return id == "bass-1" ? "Bass" : id == "keys-1" ? "Keys" : "?"; }

// A vocal with a steady 200-400 Hz body and quieter neighbours; the bass sits 3 dB above that body
// for 44 frames, which with the window's tail spans 45 % of the vocal's duration. The keys stay
// more than 6 dB under the vocal.
TEST(MaskingAnalyzer, BassCoversTheVocalBodyFor45Percent) {
    const std::vector<double> edges{100, 200, 400, 800, 1600};
    TimeFrequencyMatrix vocal = gridOf(99, edges, -30.0f);
    fill(vocal, 0, 98, 1, -20.0f);
    // 98 hops of 1024 plus one window of 2048 make 102400 samples, the denominator of the 45 %
    // below.
    vocal.durationSec = 102400 / kRate;
    TimeFrequencyMatrix bass = gridOf(99, edges, kSilent);
    fill(bass, 10, 53, 1, -17.0f);
    TimeFrequencyMatrix keys = gridOf(99, edges, kSilent);
    // Band 2 of the vocal is at -30 dB, so the keys are 6.5 dB below it, just outside the 6 dB
    // margin. If they counted, a second region would appear or the first would grow upwards.
    fill(keys, 0, 98, 2, -36.5f);

    // A single tempo from tick 0, so seconds convert to ticks by one constant factor.
    const std::vector<TempoSlot> tempo{TempoSlot(0, 120)};
    const MaskingReport report = MaskingAnalyzer::analyze("vocal-1", vocal, {{"keys-1", keys}, {"bass-1", bass}},
                                                          tempo);
    EXPECT_EQ(report.targetTrackID, "vocal-1");
    ASSERT_EQ(report.regions.size(), 1u);
    const MaskingRegion& r = report.regions[0];
    EXPECT_EQ(r.bandIndexLow, 1);
    EXPECT_EQ(r.bandIndexHigh, 1);
    EXPECT_EQ(r.bandLowHz, 200.0);
    EXPECT_EQ(r.bandHighHz, 400.0);
    EXPECT_DOUBLE_EQ(r.startSec, 10 * 1024 / kRate);
    // The end includes the whole window of the last masked frame, not just its start.
    EXPECT_DOUBLE_EQ(r.endSec, (53 * 1024 + 2048) / kRate);
    EXPECT_DOUBLE_EQ(r.startTick, r.startSec * 960);  // 120 BPM at 480 per quarter
    EXPECT_DOUBLE_EQ(r.endTick, r.endSec * 960);
    EXPECT_EQ(r.interfererTrackID, "bass-1");
    EXPECT_NEAR(r.targetDb, -20.0f, 1e-4f);
    EXPECT_NEAR(r.interfererDb, -17.0f, 1e-4f);
    // Frames 10 to 53 span 43 * 1024 + 2048 = 46080 samples, and 46080 / 102400 = 0.45.
    EXPECT_NEAR(r.coverageRatio, 0.45, 1e-12);
    const double targetPow = 0.01, bassPow = std::pow(10.0, -1.7);
    // A masked cell contributes target * competitor / (target + competitor) in linear power. Here
    // the powers are 0.01 for -20 dB and about 0.01995 for -17 dB, summed over 44 equal cells.
    EXPECT_NEAR(r.maskedEnergy, 44 * targetPow * bassPow / (targetPow + bassPow), 1e-9);

    const auto lines = MaskingSummary::conflictLines(report, nameOf, 5);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "200-400Hz 被Bass掩蔽（差 3dB，持续 45%）");
}

// The same story from audio, through the matrix analysis: a vocal body of tones from 210 to 390 Hz
// for ten seconds, and a bass of the same tones 3 dB louder from 2 s to 6.5 s.
TEST(MaskingAnalyzer, RenderedTracksThroughTheMatrixAnalysis) {
    const auto frames = std::size_t(10 * kRate);
    std::vector<float> vocal(frames), bass(frames);
    // Amplitude ratio for 3 dB, about 1.413; the divisor is 20 because it scales samples, not
    // power.
    const double bassGain = std::pow(10.0, 3.0 / 20.0);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        double v = 0;
        // Ten tones 20 Hz apart, from 210 to 390 Hz. The phase offset of 0.7 per tone keeps them
        // from starting in step, and the sum cannot exceed 0.3, so the louder bass stays below
        // 0.43.
        for (int k = 0; k < 10; ++k) v += 0.03 * std::sin(2 * M_PI * (210.0 + 20.0 * k) * t + 0.7 * k);
        vocal[i] = float(v);
        bass[i] = t >= 2.0 && t < 6.5 ? float(bassGain * v) : 0.0f;
    }
    const auto vocalMatrix = TimeFrequencyMatrixAnalyzer::analyze(vocal, nullptr, kRate);
    const auto bassMatrix = TimeFrequencyMatrixAnalyzer::analyze(bass, nullptr, kRate);
    // Without a tempo map the regions are still found; only the times in seconds are checked here.
    const MaskingReport report = MaskingAnalyzer::analyze("vocal-1", vocalMatrix, {{"bass-1", bassMatrix}}, {});
    ASSERT_FALSE(report.regions.empty());
    const MaskingRegion& r = report.regions[0];
    EXPECT_EQ(r.interfererTrackID, "bass-1");
    // The real band edges need not fall on the tones, so the region only has to enclose them.
    EXPECT_LE(r.bandLowHz, 210.0);
    EXPECT_GE(r.bandHighHz, 390.0);
    // A window of 2048 samples lasts 0.043 s and may straddle the moment the bass enters or
    // leaves, hence a tolerance of 0.05 s.
    EXPECT_NEAR(r.startSec, 2.0, 0.05);
    EXPECT_NEAR(r.endSec, 6.5, 0.05);
    EXPECT_NEAR(r.coverageRatio, 0.45, 0.01);
    EXPECT_NEAR(r.interfererDb - r.targetDb, 3.0, 0.5);
    const auto line = MaskingSummary::conflictLines(report, nameOf, 1).at(0);
    // The text stops after the first digit because a coverage within 0.01 of 0.45 may print as 44,
    // 45 or 46 %.
    EXPECT_NE(line.find(" 被Bass掩蔽（差 3dB，持续 4"), std::string::npos) << line;
}

TEST(MaskingAnalyzer, UnusableInputsGiveNoRegions) {
    const TimeFrequencyMatrix target = gridOf(20, 2, -10.0f);
    const TimeFrequencyMatrix loud = gridOf(20, 2, 0.0f);
    TimeFrequencyMatrix empty = loud;
    empty.frames.clear();
    TimeFrequencyMatrix oneEdge = loud;
    oneEdge.bandEdges = {100};
    TimeFrequencyMatrix noFrames = target;
    noFrames.frames.clear();
    TimeFrequencyMatrix shortRows = loud;
    // Only one row is cut, to one cell instead of two, so looking at the first row alone would not
    // reveal it.
    shortRows.frames[3].resize(1);
    TimeFrequencyMatrix noRate = target;
    noRate.sampleRate = 0;
    struct Case {
        const char* what;
        // Held by reference, so the matrices above must outlive the table.
        const TimeFrequencyMatrix& target;
        std::vector<MaskingCompetitor> competitors;
    };
    const Case cases[] = {
        {"no competitors", target, {}},
        {"empty and single-edge competitors", target, {{"a", empty}, {"b", oneEdge}}},
        {"target without frames", noFrames, {{"a", loud}}},
        {"rows shorter than the bands", target, {{"a", shortRows}}},
        {"no sample rate", noRate, {{"a", loud}}},
    };
    for (const Case& c : cases) {
        const MaskingReport report = MaskingAnalyzer::analyze("t", c.target, c.competitors, {});
        // The report names its target even when there is nothing to list.
        EXPECT_EQ(report.targetTrackID, "t") << c.what;
        EXPECT_TRUE(report.regions.empty()) << c.what;
    }
    // The same competitors beside a usable one are skipped, not fatal.
    EXPECT_EQ(MaskingAnalyzer::analyze("t", target, {{"a", empty}, {"b", oneEdge}, {"c", loud}}, {}).regions.size(),
              1u);
}

// The ten-frame grids last 0.235 s, long enough to pass the minimum region length, so the levels
// alone decide whether a region appears.
TEST(MaskingAnalyzer, FloorAndMarginBoundaries) {
    struct Case {
        float target, competitor;
        bool masked;
    };
    const Case cases[] = {
        {-80.0f, 0.0f, false},     // at the floor: never examined
        {-79.9f, 0.0f, true},      // just above it
        {0.0f, -6.0f, true},       // the competitor exactly at the margin
        {0.0f, -6.01f, false},     // just under it
        {-10.0f, 5.0f, true},      // louder than the target
        {-30.0f, kSilent, false},  // silence masks nothing
    };
    for (const Case& c : cases) {
        const MaskingReport report = MaskingAnalyzer::analyze("t", gridOf(10, 1, c.target),
                                                              {{"c", gridOf(10, 1, c.competitor)}}, {});
        EXPECT_EQ(report.regions.size(), c.masked ? 1u : 0u) << c.target << " " << c.competitor;
    }
    // Competitors add up: two at -9 dB together reach the margin of a 0 dB target.
    const auto pair = MaskingAnalyzer::analyze("t", gridOf(10, 1, 0.0f),
                                               {{"a", gridOf(10, 1, -8.9f)}, {"b", gridOf(10, 1, -9.0f)}}, {});
    ASSERT_EQ(pair.regions.size(), 1u);
    // In power, 0.129 + 0.126 = 0.255, or -5.9 dB, which passes the -6 dB margin although neither
    // does alone. The region is credited to the louder of the two, here by 0.1 dB.
    EXPECT_EQ(pair.regions[0].interfererTrackID, "a");
}

TEST(MaskingAnalyzer, ShorterOrNarrowerCompetitorsLimitTheScan) {
    const TimeFrequencyMatrix target = gridOf(40, 4, -10.0f);
    // Only the 25 frames and 2 bands that both grids have can be compared, so the region ends at
    // band 1 and frame 24 although the target goes on.
    const auto report = MaskingAnalyzer::analyze("t", target, {{"c", gridOf(25, 2, 0.0f)}}, {});
    ASSERT_EQ(report.regions.size(), 1u);
    EXPECT_EQ(report.regions[0].bandIndexHigh, 1);
    EXPECT_DOUBLE_EQ(report.regions[0].endSec, (24 * 1024 + 2048) / kRate);
}

// Cells meeting only at a corner are separate regions; so are the edges of the grid.
TEST(MaskingAnalyzer, RegionsConnectThroughFourNeighboursOnly) {
    TimeFrequencyMatrix target = gridOf(30, 3, -10.0f);
    TimeFrequencyMatrix competitor = gridOf(30, 3, kSilent);
    // The three runs form a staircase: frame 9 of band 0 touches frame 10 of band 1 only
    // diagonally, and frame 19 of band 1 touches frame 20 of band 0 the same way.
    fill(competitor, 0, 9, 0, 0.0f);
    fill(competitor, 10, 19, 1, 0.0f);
    fill(competitor, 20, 29, 0, -3.0f);
    const auto report = MaskingAnalyzer::analyze("t", target, {{"c", competitor}}, {});
    ASSERT_EQ(report.regions.size(), 3u);
    for (const MaskingRegion& r : report.regions) EXPECT_EQ(r.bandIndexLow, r.bandIndexHigh);
    // Largest masked energy first: the two 0 dB regions, then the -3 dB one.
    EXPECT_GT(report.regions[1].maskedEnergy, report.regions[2].maskedEnergy);
    // The first two regions have equal energy, so their mutual order is left unchecked. The last
    // has about 0.083 per cell against 0.091 for the others.
    EXPECT_DOUBLE_EQ(report.regions[2].startSec, 20 * 1024 / kRate);

    // One connected shape spanning the whole grid is found without recursion.
    const auto whole = MaskingAnalyzer::analyze("t", gridOf(4000, 64, -10.0f), {{"c", gridOf(4000, 64, 0.0f)}}, {});
    ASSERT_EQ(whole.regions.size(), 1u);
    EXPECT_EQ(whole.regions[0].bandIndexHigh, 63);
    EXPECT_EQ(whole.regions[0].coverageRatio, 1.0);
}

TEST(MaskingAnalyzer, ShortRegionsDropAndAtMostSixteenRemain) {
    // At 48 kHz six frames last 0.149 s, seven 0.171 s.
    for (const auto& [frames, kept] : {std::pair{6, 0u}, std::pair{7, 1u}, std::pair{1, 0u}}) {
        TimeFrequencyMatrix competitor = gridOf(20, 1, kSilent);
        // The end is inclusive, hence the - 1: six frames paint 2 to 7.
        fill(competitor, 2, 2 + frames - 1, 0, 0.0f);
        EXPECT_EQ(MaskingAnalyzer::analyze("t", gridOf(20, 1, -10.0f), {{"c", competitor}}, {}).regions.size(), kept)
            << frames;
    }
    // 20 separate regions of 8 frames, each a little louder than the one before; one short and loud.
    TimeFrequencyMatrix target = gridOf(200, 1, -10.0f);
    TimeFrequencyMatrix competitor = gridOf(200, 1, kSilent);
    // A stride of 9 with 8 painted frames leaves one silent frame between neighbours, enough to
    // keep them apart. The levels run from -12 to -2.5 dB, all within the margin of the -10 dB
    // target.
    for (int k = 0; k < 20; ++k) fill(competitor, k * 9, k * 9 + 7, 0, -12.0f + 0.5f * float(k));
    // Three frames last only 0.085 s. Had the length filter not applied, this region would lead
    // the list by its level.
    fill(competitor, 190, 192, 0, 20.0f);
    const auto report = MaskingAnalyzer::analyze("t", target, {{"c", competitor}}, {});
    ASSERT_EQ(report.regions.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        // Energy order is the reverse of time order here: entry 0 is k = 19, starting at frame
        // 171, and entry 15 is k = 4. The four quietest regions are the ones cut.
        EXPECT_DOUBLE_EQ(report.regions[i].startSec, double((19 - i) * 9) * 1024 / kRate) << i;
    }
}

TEST(MaskingAnalyzer, CoverageNeverExceedsOne) {
    TimeFrequencyMatrix target = gridOf(30, 1, -10.0f);
    // Far shorter than the 0.66 s the region spans; the raw ratio would be about 6.6.
    target.durationSec = 0.1;
    const auto report = MaskingAnalyzer::analyze("t", target, {{"c", gridOf(30, 1, 0.0f)}}, {});
    ASSERT_EQ(report.regions.size(), 1u);
    EXPECT_EQ(report.regions[0].coverageRatio, 1.0);
}

// Levels that are not finite count as the floor: the report stays encodable.
TEST(MaskingAnalyzer, NonFiniteLevelsNeverReachTheReport) {
    TimeFrequencyMatrix target = gridOf(20, 2, -10.0f);
    TimeFrequencyMatrix competitor = gridOf(20, 2, 0.0f);
    // The bad cells sit on both sides of the comparison, the competitor in band 0 and the target
    // in band 1, while enough sound cells remain for a region to exist.
    competitor.frames[4][0] = std::numeric_limits<float>::infinity();
    competitor.frames[5][0] = std::numeric_limits<float>::quiet_NaN();
    target.frames[6][1] = std::numeric_limits<float>::quiet_NaN();
    const auto report = MaskingAnalyzer::analyze("t", target, {{"c", competitor}}, {});
    ASSERT_FALSE(report.regions.empty());
    for (const MaskingRegion& r : report.regions) {
        EXPECT_TRUE(std::isfinite(r.maskedEnergy) && std::isfinite(r.targetDb) && std::isfinite(r.interfererDb));
    }
    // JSON has no number for NaN or infinity, so one such value in a region would not survive
    // encoding.
    EXPECT_NO_THROW(json::write(report.toJson()));
}

TEST(MaskingAnalyzer, Texts) {
    EXPECT_EQ(MaskingAnalyzer::dbText(-12.4f), "-12dB");
    EXPECT_EQ(MaskingAnalyzer::dbText(3.6f), "4dB");
    EXPECT_EQ(MaskingAnalyzer::diffText(-10.0f, -10.0f), "差 0dB");
    EXPECT_EQ(MaskingAnalyzer::diffText(-7.0f, -10.0f), "差 3dB");
    // The interferer comes first and the target second. The wording carries the sign: 低 when the
    // interferer is quieter, 差 when it is louder or equal.
    EXPECT_EQ(MaskingAnalyzer::diffText(-14.0f, -10.0f), "低 4dB");
    struct Span {
        double low, high;
        const char* text;
    };
    // Two edges in the same unit share one suffix. The unit is picked before rounding, so 999.6
    // stays in Hz and prints as 1000Hz, while 192.5 goes to the even 192.
    for (const Span s : {Span{200, 400, "200-400Hz"}, Span{800, 1600, "800Hz-1.6kHz"}, Span{2000, 4000, "2.0-4.0kHz"},
                         Span{999.6, 1000, "1000Hz-1.0kHz"}, Span{192.5, 402.1, "192-402Hz"}}) {
        EXPECT_EQ(MaskingAnalyzer::bandSpanText(s.low, s.high), s.text);
    }

    MaskingReport report{"t", {}};
    for (int k = 0; k < 3; ++k) {
        MaskingRegion r;
        r.bandLowHz = 2000;
        r.bandHighHz = 4000;
        r.interfererTrackID = "keys-1";
        r.targetDb = -20;
        r.interfererDb = -24.5f;
        // Coverages of 12.5, 37.5 and 62.5 %, all exact halves in binary. The first and last tell
        // the rounding rules apart: rounding to even would give 12 and 62, while 37.5 becomes 38
        // either way.
        r.coverageRatio = 0.125 + 0.25 * k;
        report.regions.push_back(r);
    }
    EXPECT_TRUE(MaskingSummary::conflictLines(report, nameOf, 0).empty());
    EXPECT_TRUE(MaskingSummary::conflictLines(report, nameOf, -1).empty());
    // A limit above the number of regions returns them all, in report order.
    const auto lines = MaskingSummary::conflictLines(report, nameOf, 10);
    ASSERT_EQ(lines.size(), 3u);
    // 12.5 % rounds away from zero; the 4.5 dB difference is printed as printf rounds it.
    EXPECT_EQ(lines[0], "2.0-4.0kHz 被Keys掩蔽（低 4dB，持续 13%）");
    EXPECT_EQ(lines[2], "2.0-4.0kHz 被Keys掩蔽（低 4dB，持续 63%）");
}

TEST(MaskingAnalyzer, JsonKeysAndRoundTrip) {
    // Most values are exact in binary, but 0.45 is not, so the equality below also needs the
    // writer to keep enough digits.
    MaskingRegion r{1.5, 2.25, 1440, 2160, 3, 5, 200.5, 410.25, -20.5f, "bass-1", -17.25f, 0.125, 0.45};
    const Json j = r.toJson();
    // Fixes the number of keys, so a field added to the JSON fails here until the list below is
    // extended.
    ASSERT_EQ(j.size(), 13u);
    for (const char* key :
         {"startSec", "endSec", "startTick", "endTick", "bandIndexLow", "bandIndexHigh", "bandLowHz", "bandHighHz",
          "targetDb", "interfererTrackID", "interfererDb", "maskedEnergy", "coverageRatio"}) {
        ASSERT_TRUE(j.contains(key)) << key;
        // One key is removed at a time from a fresh copy, which proves that each is required by
        // itself.
        Json missing = j;
        missing.erase(key);
        EXPECT_THROW(MaskingRegion::fromJson(missing), JsonError) << key;
    }
    EXPECT_EQ(MaskingRegion::fromJson(json::parse(json::write(j))), r);

    const MaskingReport report{"vocal-1", {r, r}};
    EXPECT_EQ(MaskingReport::fromJson(json::parse(json::write(report.toJson()))), report);
    Json noRegions = report.toJson();
    noRegions.erase("regions");
    EXPECT_THROW(MaskingReport::fromJson(noRegions), JsonError);
}

}  // namespace
}  // namespace qarn
