/*
 * Pins the built-in effect chain presets to exact ids, names, slot order and parameter values, so
 * a change to that table has to be repeated here. Expected data sits in arrays parallel to the
 * preset list, and later tests reach slots by fixed index, which makes preset order part of the
 * contract. The other tests cover slot identity, where the built-in list keeps its slot ids while
 * freshSlots hands out new ones, and lookup by name or id.
 */
#include <gtest/gtest.h>

#include <set>

#include "model/mixer/EffectChainPreset.h"
#include "model/mixer/EffectEQBandParams.h"

namespace qarn {
namespace {

TEST(EffectChainPresetTest, BuiltInsInOrder) {
    const auto& presets = EffectChainPreset::builtIns();
    // Asserted rather than expected, because the loop below indexes three four-entry arrays by
    // preset index and a fifth preset would read past their end.
    ASSERT_EQ(presets.size(), 4u);
    const char* ids[] = {"vocal-presence", "vocal-bus", "master-bus", "aurora-space"};
    const char* names[] = {"人声增亮", "人声总线", "主总线母带", "极光空间"};
    const std::vector<std::vector<EffectType>> chains = {
        {EffectType::eq, EffectType::compressor},
        {EffectType::compressor, EffectType::eq, EffectType::reverb},
        {EffectType::eq, EffectType::compressor, EffectType::limiter},
        {EffectType::reverb},
    };
    for (size_t i = 0; i < presets.size(); ++i) {
        EXPECT_EQ(presets[i].id, ids[i]);
        EXPECT_EQ(presets[i].name, names[i]);
        std::vector<EffectType> types;
        for (const auto& slot : presets[i].slots) {
            // Dereferencing an empty optional is undefined, so this line relies on each preset
            // slot being a built-in effect.
            types.push_back(*slot.builtinType());
            EXPECT_TRUE(slot.isEnabled);
        }
        EXPECT_EQ(types, chains[i]) << ids[i];
    }
    EXPECT_EQ(presets[2].intent, "主总线母带：微 EQ 修形、2:1 胶水压缩、-1dB 限制器封顶");
}

TEST(EffectChainPresetTest, SlotValues) {
    const auto& presets = EffectChainPreset::builtIns();
    const EffectSlot& vocalBusReverb = presets[1].slots[2];
    EXPECT_EQ(vocalBusReverb.mix, 0.22f);
    // Comparing whole maps also fails on an extra key, not just on a wrong value.
    EXPECT_EQ(
        vocalBusReverb.params,
        (EffectParamMap{{"room_size", 0.8f}, {"decay", 0.9f}, {"predelay", 20}, {"damp_high", 5500}, {"width", 1}}));
    const EffectSlot& aurora = presets[3].slots[0];
    EXPECT_EQ(aurora.mix, 0.4f);
    EXPECT_EQ(aurora.params.at("decay"), 2.7f);
    const EffectSlot& limiter = presets[2].slots[2];
    EXPECT_EQ(limiter.params, (EffectParamMap{{"threshold", -1}, {"ceiling", -1}, {"release", 100}}));
    EXPECT_EQ(
        presets[0].slots[1].params,
        (EffectParamMap{{"threshold", -18}, {"ratio", 3}, {"attack", 5}, {"release", 50}, {"knee", 6}, {"makeup", 3}}));

    // Both vocal chains share one equaliser map; only bands 1 and 14 carry a type.
    const EffectSlot& vocalEQ = presets[0].slots[0];
    EXPECT_EQ(vocalEQ.params, presets[1].slots[1].params);
    // A factory equaliser stores 80 values. The preset stores only 11, and bands() fills the gaps
    // with defaults when the slot is read.
    EXPECT_EQ(vocalEQ.params.size(), 11u);
    EXPECT_EQ(presets[2].slots[0].params.size(), 12u);
    for (const EffectSlot* eq : {&vocalEQ, &presets[2].slots[0]}) {
        std::set<std::string> typed;
        for (const auto& [key, value] : eq->params) {
            if (key.ends_with("_type")) typed.insert(key);
        }
        EXPECT_EQ(typed, (std::set<std::string>{"band1_type", "band14_type"}));
    }
    const auto bands = EffectEQBandParams::bands(vocalEQ);
    EXPECT_EQ(bands[1].type, EQCurveModel::BandType::lowShelf);
    EXPECT_EQ(bands[14].type, EQCurveModel::BandType::highShelf);
    // Band 11 has no stored type, as the set above shows, so it reads as off while still having a
    // q.
    EXPECT_EQ(bands[11].type, EQCurveModel::BandType::off);
    EXPECT_EQ(bands[11].q, 1.5f);
}

TEST(EffectChainPresetTest, IdentifiersAreStableWithinARunAndUnique) {
    std::set<UUID> ids;
    size_t count = 0;
    for (const auto& preset : EffectChainPreset::builtIns()) {
        for (const auto& slot : preset.slots) {
            ids.insert(slot.id);
            ++count;
        }
    }
    // A set drops repeats, so equal counts mean that no two slots share an id, even across
    // presets.
    EXPECT_EQ(ids.size(), count);
    // The two sides come from separate calls, so this would fail if the list were rebuilt with
    // random ids each time.
    EXPECT_EQ(EffectChainPreset::builtIns()[0].slots[0].id, EffectChainPreset::builtIn("vocal-presence")->slots[0].id);
}

TEST(EffectChainPresetTest, FreshSlotsGetNewIdentifiersAndKeepEverythingElse) {
    const EffectChainPreset& preset = EffectChainPreset::builtIns()[1];
    const auto first = preset.freshSlots();
    const auto second = preset.freshSlots();
    ASSERT_EQ(first.size(), preset.slots.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_NE(first[i].id, preset.slots[i].id);
        EXPECT_NE(first[i].id, second[i].id);
        // Slot equality includes the id, so the copy borrows the preset's id first; the comparison
        // then covers the remaining fields.
        EffectSlot same = first[i];
        same.id = preset.slots[i].id;
        EXPECT_EQ(same, preset.slots[i]);
    }
}

TEST(EffectChainPresetTest, LookUpByNameOrIdentifier) {
    // Blanks are trimmed at the ends only and a newline is not a blank. Letter case is ignored in
    // ids, and partial matches find nothing. A null second entry means the query must fail.
    const std::pair<const char*, const char*> cases[] = {
        {"人声总线", "vocal-bus"},
        {" \t人声总线\t ", "vocal-bus"},
        {"\u3000人声总线", "vocal-bus"},  // ideographic space is a blank
        {"VOCAL-BUS", "vocal-bus"},
        {"  Vocal-Bus ", "vocal-bus"},
        {"aurora-space", "aurora-space"},
        {"vocal bus", nullptr},
        {"master", nullptr},
        {"", nullptr},
        {"vocal-bus\n", nullptr},
        {"人声", nullptr},
    };
    for (auto [query, id] : cases) {
        const auto found = EffectChainPreset::builtIn(query);
        if (id) {
            ASSERT_TRUE(found.has_value()) << query;
            EXPECT_EQ(found->id, id);
        } else {
            EXPECT_FALSE(found.has_value()) << query;
        }
    }
}

}  // namespace
}  // namespace qarn
