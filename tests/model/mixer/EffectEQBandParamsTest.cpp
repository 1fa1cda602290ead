/*
 * Checks how equaliser bands are read from a slot's flat parameter map, edited, and turned into
 * text. Reading merges stored values, table defaults and optional automation into a Band; diff
 * goes the other way and lists only the writes needed to bring the map in line with an edited
 * Band. The stored form is a float for every field, so much of the file fixes how odd floats are
 * read as a type or a switch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LanguageScope.h"
#include "model/mixer/EffectEQBandParams.h"
#include "model/mixer/EffectParamDef.h"

namespace qarn {
namespace {

using BandType = EQCurveModel::BandType;

// With nothing stored, every value read from this slot is a fallback.
EffectSlot emptyEQ() { return EffectSlot(EffectType::eq, {}, 1); }

TEST(EffectEQBandParamsTest, Keys) {
    EXPECT_EQ(EffectEQBandParams::keys(0),
              (std::array<std::string, 5>{"band0_freq", "band0_gain", "band0_q", "band0_enabled", "band0_type"}));
    EXPECT_EQ(EffectEQBandParams::keys(15)[4], "band15_type");
}

TEST(EffectEQBandParamsTest, DefaultsAgreeWithTheParameterTable) {
    const auto defs = EffectParamDef::defaults(EffectType::eq);
    const EffectSlot fresh(EffectType::eq);
    // The fresh slot stores all 80 values and the empty one stores none. Equal results keep the
    // reader's fallbacks from drifting away from the parameter table.
    const auto fromTable = EffectEQBandParams::bands(fresh);
    const auto fromNothing = EffectEQBandParams::bands(emptyEQ());
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const auto& b = fromNothing[static_cast<size_t>(i)];
        EXPECT_EQ(b, fromTable[static_cast<size_t>(i)]);
        EXPECT_EQ(b.freq, EffectParamDef::eqDefaultFreqs[static_cast<size_t>(i)]);
        // The table holds five definitions per band, in the order freq, gain, q, enabled, type.
        // The gain of band 2 is therefore at 2 * 5 + 1 = 11.
        EXPECT_EQ(b.gain, defs[static_cast<size_t>(i * 5 + 1)].defaultValue);
        EXPECT_EQ(b.q, defs[static_cast<size_t>(i * 5 + 2)].defaultValue);
        EXPECT_TRUE(b.isEnabled);
        EXPECT_EQ(b.type, BandType::off);
    }
    // Band numbers outside 0 to 15 get 1000 instead of indexing past the frequency table.
    EXPECT_EQ(EffectEQBandParams::defaultFreq(16), 1000);
    EXPECT_EQ(EffectEQBandParams::defaultFreq(-1), 1000);
}

TEST(EffectEQBandParamsTest, AutomationOverridesOnlyFreqGainAndQ) {
    EffectSlot slot = emptyEQ();
    slot.params = {{"band2_freq", 500}, {"band2_gain", 3}, {"band2_q", 2}, {"band2_enabled", 0}, {"band2_type", 1}};
    // Gain is left out so that the stored 3 must show through, while the enabled and type entries
    // are present and must be ignored.
    const EffectParamMap automated{{"band2_freq", 800}, {"band2_q", 4}, {"band2_enabled", 1}, {"band2_type", 5}};
    const auto b = EffectEQBandParams::band(2, slot, automated);
    EXPECT_EQ(b.freq, 800);
    EXPECT_EQ(b.gain, 3);
    EXPECT_EQ(b.q, 4);
    EXPECT_FALSE(b.isEnabled);
    EXPECT_EQ(b.type, BandType::bell);
}

TEST(EffectEQBandParamsTest, StoredTypeAndEnabledReading) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float stored;
        BandType expected;
    };
    // Types are truncated, not rounded: 1.9 reads as 1 (bell) and 6.99 as 6 (notch), while 7 is
    // past the last type and reads as off. Infinities, NaN and 1e30 have no int value, and
    // converting them directly is undefined in C++, so the reader has to reject them first.
    const Case cases[] = {
        {1.9f, BandType::bell}, {6, BandType::notch},    {6.99f, BandType::notch},
        {7, BandType::off},     {-1, BandType::off},     {-0.5f, BandType::off},
        {inf, BandType::off},   {-inf, BandType::off},   {std::numeric_limits<float>::quiet_NaN(), BandType::off},
        {1e30f, BandType::off}, {-1e30f, BandType::off},
    };
    for (const Case& c : cases) {
        EffectSlot slot = emptyEQ();
        slot.params["band1_type"] = c.stored;
        EXPECT_EQ(EffectEQBandParams::band(1, slot).type, c.expected) << c.stored;
    }
    // A band is enabled only strictly above 0.5; exactly 0.5 reads as disabled.
    for (auto [stored, enabled] : {std::pair{0.5f, false}, {0.51f, true}, {0.0f, false}, {1.0f, true}}) {
        EffectSlot slot = emptyEQ();
        slot.params["band1_enabled"] = stored;
        EXPECT_EQ(EffectEQBandParams::band(1, slot).isEnabled, enabled) << stored;
    }
    // The slot's own map is read whatever its kind.
    EffectSlot retired(EffectSlot::RetiredCustom{}, {{"band0_gain", 5}}, 1);
    // This differs from EffectSlot::paramValue, which returns the caller's fallback for a retired
    // slot.
    EXPECT_EQ(EffectEQBandParams::band(0, retired).gain, 5);
}

TEST(EffectEQBandParamsTest, Diff) {
    EffectParamMap current{{"band4_freq", 200}, {"band4_type", 1}};
    EffectSlot slot = emptyEQ();
    slot.params = current;
    EQCurveModel::Band b = EffectEQBandParams::band(4, slot);
    // Gain, q and enabled are absent from the map, so diff has to compare them with their
    // defaults; otherwise an untouched band would produce writes.
    EXPECT_TRUE(EffectEQBandParams::diff(4, b, current).empty());

    b.type = BandType::notch;
    EXPECT_EQ(EffectEQBandParams::diff(4, b, current), (std::vector<EffectEQBandParams::Write>{{"band4_type", 6}}));

    // Reading the band again discards the notch edit, so only the three changes below can appear.
    // They must come in key order: freq, q, enabled.
    b = EffectEQBandParams::band(4, slot);
    b.freq = 300;
    b.q = 1.5f;
    b.isEnabled = false;
    EXPECT_EQ(EffectEQBandParams::diff(4, b, current),
              (std::vector<EffectEQBandParams::Write>{{"band4_freq", 300}, {"band4_q", 1.5f}, {"band4_enabled", 0}}));

    // A stored fractional type that reads as the same type is not rewritten.
    current["band4_type"] = 1.7f;
    // The slot still stores 1 because it holds its own copy of the map. Both 1 and 1.7 decode to
    // bell, and diff compares the decoded types.
    b = EffectEQBandParams::band(4, slot);
    EXPECT_TRUE(EffectEQBandParams::diff(4, b, current).empty());
}

TEST(EffectEQBandParamsTest, AutoEnablePayload) {
    using W = std::vector<EffectEQBandParams::Write>;
    const EffectParamMap off{{"band3_enabled", 0}};
    // Choosing a real type on a band stored as disabled adds a write that switches the band on.
    // Types of zero or below add nothing.
    EXPECT_EQ(EffectEQBandParams::autoEnablePayload("band3_type", 1, off), (W{{"band3_enabled", 1}}));
    EXPECT_EQ(EffectEQBandParams::autoEnablePayload("band3_type", 0, off), W{});
    EXPECT_EQ(EffectEQBandParams::autoEnablePayload("band3_type", -2, off), W{});
    // A missing enabled key counts as enabled, in line with its default of 1, so there is nothing
    // to write.
    EXPECT_EQ(EffectEQBandParams::autoEnablePayload("band3_type", 1, {}), W{});
    // No write results at 0.5, although band() reads that value as disabled.
    EXPECT_EQ(EffectEQBandParams::autoEnablePayload("band3_type", 1, {{"band3_enabled", 0.5f}}), W{});
    EXPECT_EQ(EffectEQBandParams::autoEnablePayload("band3_gain", 1, off), W{});
    // The enabled key is built by swapping the suffix; the part before it is not checked for a
    // band number.
    EXPECT_EQ(EffectEQBandParams::autoEnablePayload("_type", 1, {{"_enabled", 0}}), (W{{"_enabled", 1}}));
}

TEST(EffectEQBandParamsTest, DisplayTexts) {
    // The unit is picked before rounding, so 999.6 stays in Hz and prints as 1000Hz. From 1000 up,
    // one decimal is kept and a trailing .0 is dropped: 10550 becomes 10.55 and prints as 10.6kHz.
    const std::pair<float, const char*> freqs[] = {
        {16000, "16kHz"}, {1500, "1.5kHz"}, {1000, "1kHz"}, {31, "31Hz"}, {999.6f, "1000Hz"}, {10550, "10.6kHz"},
    };
    for (auto [hz, text] : freqs) EXPECT_EQ(EffectEQBandParams::displayFreq(hz), text);
    EXPECT_EQ(EffectEQBandParams::displayGain(3), "+3.0dB");
    EXPECT_EQ(EffectEQBandParams::displayGain(-2.5f), "-2.5dB");
    EXPECT_EQ(EffectEQBandParams::displayGain(0), "+0.0dB");
    EXPECT_EQ(EffectEQBandParams::displayQ(0.7f), "0.7");
}

TEST(EffectEQBandParamsTest, SummaryFillsTheLocalisedTemplate) {
    // This band is disabled, yet the expected summary carries no sign of it.
    const EQCurveModel::Band b{1500, -2.5f, 0.7f, false, BandType::lowShelf};
    {
        // The enclosing block ends this language scope before the English one starts.
        testing::LanguageScope zh("zh");
        EXPECT_EQ(EffectEQBandParams::summary(2, b), "第 3 段：低搁架 1.5kHz -2.5dB Q 0.7");
    }
    testing::LanguageScope en("en");
    // Band 15 is shown as 16, since bands count from zero internally. Only the template follows
    // the language; the type name stays Chinese.
    EXPECT_EQ(EffectEQBandParams::summary(15, EQCurveModel::Band{16000, 3, 2, true, BandType::notch}),
              "Band 16: 陷波 16kHz +3.0dB Q 2.0");
}

}  // namespace
}  // namespace qarn
