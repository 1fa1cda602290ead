/*
 * Pins down how glide settings are normalised: a Config built from raw numbers, a region table
 * built from a list of ids, and the configs read from a document's tracks. The last test states
 * its expected result as a Config with values already in range, so it leans on the clamping that
 * the first test establishes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/mix/SoloTrackGlide.h"
#include "model/document/Arrangement.h"

namespace qarn {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(SoloTrackGlideConfigTest, ConstructorClamps) {
    struct Case {
        double in;
        double time, range, perSemitone;
    };
    // One input feeds three fields with different limits: time 0 to 2000, range 1 to 24, time per
    // semitone 2 to 60. So 30 survives as a time but is cut to 24 as a range. NaN and both
    // infinities take the defaults 80, 12 and 12, which is why -inf does not end up at the lower
    // limits.
    const Case cases[] = {
        {nan, 80, 12, 12}, {inf, 80, 12, 12}, {-inf, 80, 12, 12}, {-5, 0, 1, 2},
        {0.5, 0.5, 1, 2},  {10, 10, 10, 10},  {30, 30, 24, 30},   {5000, 2000, 24, 60},
    };
    for (const auto& c : cases) {
        const SoloTrackGlide::Config config(c.in, c.in, GlideSamplePolicy::hold, true, c.in,
                                            SoloTrackGlide::GlideCurve::sCurve, GlideRegionTable::empty());
        EXPECT_EQ(config.timeMs, c.time) << c.in;
        EXPECT_EQ(config.rangeSemitones, c.range) << c.in;
        EXPECT_EQ(config.timePerSemitoneMs, c.perSemitone) << c.in;
        EXPECT_EQ(config.samplePolicy, GlideSamplePolicy::hold);
        EXPECT_TRUE(config.timeAdaptive);
        EXPECT_EQ(config.curve, SoloTrackGlide::GlideCurve::sCurve);
    }
}

TEST(SoloTrackGlideConfigTest, RegionTables) {
    EXPECT_FALSE(GlideRegionTable::empty().isKnown());
    // One entry short of the 128 keys gives the empty table, although each of the 127 ids is set.
    EXPECT_EQ(GlideRegionTable(std::vector<std::optional<int64_t>>(127, 1)), GlideRegionTable::empty());
    std::vector<std::optional<int64_t>> ids(128);
    // A single id is enough to make the table known; the other keys still answer nullopt, as does
    // key 128, past the end.
    ids[60] = 3;
    const GlideRegionTable table(ids);
    EXPECT_TRUE(table.isKnown());
    EXPECT_EQ(table.region(60), 3);
    EXPECT_EQ(table.region(61), std::nullopt);
    EXPECT_EQ(table.region(128), std::nullopt);
    EXPECT_EQ(GlideRegionTable::empty().region(60), std::nullopt);
}

TEST(SoloTrackGlideConfigTest, ConfigsFromTheDocument) {
    Track off;
    Track plugin("ext:ABC");
    plugin.glideEnabled = true;
    Track on;
    on.glideEnabled = true;
    // Out-of-range values on purpose: 9000 must come back as 2000, 0 as 1 and NaN as 12.
    on.glideTimeMs = 9000;
    on.glideRangeSemitones = 0;
    on.glideSamplePolicy = GlideSamplePolicy::retrigger;
    on.glideTimeAdaptive = true;
    on.glideTimePerSemitoneMs = nan;
    on.glideCurve = SoloTrackGlide::GlideCurve::linear;

    EXPECT_EQ(SoloTrackGlide::config(off), std::nullopt);
    EXPECT_EQ(SoloTrackGlide::config(plugin), std::nullopt);
    const auto config = SoloTrackGlide::config(on);
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, SoloTrackGlide::Config(2000, 1, GlideSamplePolicy::retrigger, true, 12,
                                              SoloTrackGlide::GlideCurve::linear, GlideRegionTable::empty()));
    EXPECT_TRUE(SoloTrackGlide::isPluginSoundID("ext:x"));
    EXPECT_TRUE(SoloTrackGlide::isEnableable("gm-0"));

    Arrangement doc("Glide");
    // Only the third track yields an entry: the first has glide off, and the second has it on but
    // carries an "ext:" sound id.
    doc.tracks = {off, plugin, on};
    const auto configs = SoloTrackGlide::configs(doc);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs.at(on.id.string()), *config);
}

}  // namespace
}  // namespace qarn
