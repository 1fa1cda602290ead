/*
 * Pins down the effect catalogue: stored names, display names, library categories, ranks and
 * orderings. The second test is one table that checks each effect against the free functions and
 * the order of effect_type::allCases, while the others check rules that span the set. A new effect
 * therefore needs a table row, a rank that leaves no gap in its category, and a place in
 * effect_type::implemented.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "model/mixer/EffectType.h"

namespace qarn {
namespace {

// Parsing is an exact match, so a change of case or one stray space gives no value instead of a
// near match. "EQ" parses, while "Eq", "eq" and " EQ" do not.
TEST(EffectTypeTest, StoredNamesRoundTripAndAreCaseSensitive) {
    for (EffectType type : effect_type::allCases) {
        EXPECT_EQ(fromString<EffectType>(toString(type)), type) << toString(type);
    }
    EXPECT_EQ(toString(EffectType::optoCompressor), "OptoCompressor");
    EXPECT_EQ(toString(EffectType::stereoWiden), "StereoWiden");
    EXPECT_EQ(fromString<EffectType>("EQ"), EffectType::eq);
    for (const char* bad : {"Eq", "eq", " EQ", "EQ ", "gain", "", "Custom"}) {
        EXPECT_FALSE(fromString<EffectType>(bad).has_value()) << bad;
    }
}

TEST(EffectTypeTest, FactsPerType) {
    struct Row {
        EffectType type;
        const char* displayName;
        EffectLibraryCategory category;
        int rank;
        bool mix;
    };
    using C = EffectLibraryCategory;
    // Rows must follow the order of allCases because they are compared by index. Ranks restart in
    // each category: among the tools, eq is 0, gain is 1 and stereoWiden is 2, although gain comes
    // first here.
    const Row rows[] = {
        {EffectType::gain, "增益", C::tools, 1, false},
        {EffectType::eq, "均衡器", C::tools, 0, false},
        {EffectType::compressor, "压缩器", C::dynamics, 0, true},
        {EffectType::limiter, "限制器", C::dynamics, 2, false},
        {EffectType::optoCompressor, "光学压缩", C::dynamics, 1, true},
        {EffectType::reverb, "混响", C::space, 0, true},
        {EffectType::delay, "延迟", C::space, 1, true},
        {EffectType::chorus, "合唱", C::modulation, 0, true},
        {EffectType::flanger, "镶边", C::modulation, 1, true},
        {EffectType::stereoWiden, "立体声展宽", C::tools, 2, false},
        {EffectType::distortion, "失真", C::color, 0, true},
        {EffectType::phaser, "移相", C::modulation, 2, true},
        {EffectType::tremolo, "颤音", C::modulation, 3, true},
    };
    // Stops the test on a count mismatch, since the loop below indexes allCases with row
    // positions.
    ASSERT_EQ(std::size(rows), effect_type::allCases.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(toString(row.type));
        EXPECT_EQ(effect_type::allCases[i], row.type);
        EXPECT_EQ(displayName(row.type), row.displayName);
        EXPECT_EQ(libraryCategory(row.type), row.category);
        EXPECT_EQ(libraryRankInCategory(row.type), row.rank);
        EXPECT_EQ(supportsMix(row.type), row.mix);
        EXPECT_TRUE(isImplemented(row.type));
    }
}

TEST(EffectTypeTest, ImplementedOrderDiffersFromDeclarationOrder) {
    ASSERT_EQ(effect_type::implemented.size(), 13u);
    EXPECT_EQ(effect_type::implemented[7], EffectType::distortion);
    EXPECT_EQ(effect_type::implemented.back(), EffectType::stereoWiden);
    // Sorts a copy by enum value. Equality with allCases then proves that implemented holds the
    // same effects without repeats, only in another order: index 7 is distortion there but chorus
    // in allCases.
    auto sorted = effect_type::implemented;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), effect_type::allCases.begin()));
}

TEST(EffectTypeTest, RanksAreDenseWithinEachCategory) {
    std::map<EffectLibraryCategory, std::vector<int>> ranks;
    for (EffectType type : effect_type::allCases) ranks[libraryCategory(type)].push_back(libraryRankInCategory(type));
    // Equal counts mean that no listed category is left without an effect.
    EXPECT_EQ(ranks.size(), effect_type::allLibraryCategories.size());
    for (auto& [category, list] : ranks) {
        // Ranks arrive in declaration order, for example 0, 2, 1 for dynamics, so they are sorted
        // first. After that each rank must equal its index, which exposes both gaps and
        // duplicates: 0, 1, 1 would fail at index 2.
        std::sort(list.begin(), list.end());
        for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], static_cast<int>(i));
    }
}

}  // namespace
}  // namespace qarn
