/*
 * Tests the accent colour helpers: parsing hex text, clamping theme values, deriving lighter or
 * contrasting colours, and a process-wide accent override. Colours are 24-bit RGB integers, and
 * the default accent stands in when text can't be parsed or no override is set.
 */
#include <gtest/gtest.h>

#include <limits>

#include "model/mixer/EffectThemeTokens.h"

namespace qarn {
namespace {

TEST(EffectThemeTokensTest, Parse) {
    // After trimming, a single leading # is dropped and six characters must remain. A plus sign
    // counts as one of them, so "+12345" gives 0x012345.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"#7da3c4", 0x7DA3C4},    {"7DA3C4", 0x7DA3C4},       {" #7DA3C4\n", 0x7DA3C4}, {"000000", 0},
        {"#7DA3C", std::nullopt}, {"7DA3C4FF", std::nullopt}, {"GGGGGG", std::nullopt}, {"+12345", 0x012345},
        {"-12345", std::nullopt}, {"##7DA3C4", std::nullopt}, {"", std::nullopt},       {"7DA 3C", std::nullopt},
        {"+-1234", std::nullopt}, {"\u00A07DA3C4", 0x7DA3C4},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(EffectThemeTokens::parse(text), expected) << text;
}

TEST(EffectThemeTokensTest, Construction) {
    EXPECT_EQ(EffectThemeTokens("zz", 0.5).accent, EffectThemeTokens::defaultAccent);
    EXPECT_EQ(EffectThemeTokens("#112233", 0.5).accent, 0x112233u);
    // Bits above the low 24 are masked off, so an alpha byte does not survive.
    EXPECT_EQ(EffectThemeTokens(0xFF7DA3C4u, 1.7).accent, 0x7DA3C4u);
    EXPECT_EQ(EffectThemeTokens(0u, 1.7).intensity, 1.0);
    EXPECT_EQ(EffectThemeTokens(0u, -0.2).intensity, 0.0);
    // NaN fails every comparison and would slip through a plain clamp, so it needs its own rule.
    EXPECT_EQ(EffectThemeTokens(0u, std::numeric_limits<double>::quiet_NaN()).intensity, 0.0);
    EXPECT_EQ(EffectThemeTokens(0u, 0.4).intensity, 0.4);
}

TEST(EffectThemeTokensTest, ColourArithmetic) {
    const std::pair<std::uint32_t, std::uint32_t> variants[] = {
        {0x7DA3C4, 0x3D688E},
        {0xFFFFFF, 0xB9B9B9},
        {0xFF0000, 0xB90000},
        {0x000000, 0x000000},
    };
    for (auto [in, out] : variants) EXPECT_EQ(EffectThemeTokens::adaptiveLightVariant(in), out) << std::hex << in;
    EXPECT_NEAR(EffectThemeTokens::relativeLuminance(0x7DA3C4), 0.345, 0.002);
    EXPECT_EQ(EffectThemeTokens::onAccent(0x7DA3C4), EffectThemeTokens::white);
    // The same accent gets white for text but the dark colour for glyphs, so the two functions
    // switch at different luminances.
    EXPECT_EQ(EffectThemeTokens::onAccentGlyph(0x7DA3C4), 0x1B1F27u);
    EXPECT_EQ(EffectThemeTokens::onAccent(0xFFFFFF), 0x1B1F27u);
    EXPECT_EQ(EffectThemeTokens::onAccentGlyph(0x000000), EffectThemeTokens::white);
}

TEST(EffectThemeTokensTest, AccentOverride) {
    using O = EffectThemeTokens::AccentOverride;
    // The override is shared static state, so this test expects it unset and has to clear it again
    // at the end.
    EXPECT_FALSE(O::hex().has_value());
    EXPECT_EQ(O::effective(), 0x7DA3C4u);
    O::setHex(0x123456);
    EXPECT_EQ(O::hex(), 0x123456u);
    EXPECT_EQ(O::effective(), 0x123456u);
    O::setHex(0);  // black is a colour, not "absent"
    EXPECT_EQ(O::effective(), 0u);
    O::setHex(std::nullopt);
    EXPECT_EQ(O::effective(), 0x7DA3C4u);
}

}  // namespace
}  // namespace qarn
