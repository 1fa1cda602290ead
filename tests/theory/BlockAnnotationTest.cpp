/*
 * Checks the annotation as a stored and displayed value: the texts its enums are saved under, the
 * labels shown to the user, the joined summary and the JSON form. Stored texts and labels are
 * separate, so the saved form does not depend on the display language. One generic table check
 * covers the six dimensions, and the remaining tests deal with absent values, exact matching and
 * rejected input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/document/BlockAnnotation.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using A = BlockAnnotation;

TEST(BlockAnnotation, CasesInDeclarationOrderWithTextsAndLabels) {
    struct Row {
        std::string_view stored, label;
    };
    // Generic over the enum: each call passes one dimension's case list, its expected rows in the
    // same order and its parser.
    auto check = [](const auto& cases, std::initializer_list<Row> rows, auto fromString) {
        // The assertion leaves only this lambda on a size mismatch. It keeps cases[i] in range,
        // and the other dimensions are still checked.
        ASSERT_EQ(cases.size(), rows.size());
        std::size_t i = 0;
        for (const Row& row : rows) {
            const auto value = cases[i];
            // Ties each enum's numeric value to its place in the list, so reordering one without
            // the other fails.
            EXPECT_EQ(static_cast<std::size_t>(value), i);
            EXPECT_EQ(A::toString(value), row.stored);
            EXPECT_EQ(A::displayName(value), row.label);
            EXPECT_EQ(fromString(row.stored), value) << row.stored;
            ++i;
        }
    };
    check(A::allTextures, {{"block", "柱式"}, {"arpeggio", "琶音"}, {"sustained", "长音铺底"}, {"melody", "旋律线"}},
          A::textureFromString);
    check(A::allRoles,
          {{"melody", "主旋律"},
           {"harmony", "和声铺底"},
           {"bass", "低音线"},
           {"rhythm", "节奏层"},
           {"decorative", "装饰"}},
          A::roleFromString);
    check(A::allGrooves,
          {{"quarter", "四分律动"}, {"eighth", "八分律动"}, {"triplet", "三连音"}, {"syncopated", "切分"}},
          A::grooveFromString);
    check(A::allDensities, {{"sparse", "稀疏"}, {"medium", "中等"}, {"dense", "密集"}}, A::densityFromString);
    check(A::allRanges, {{"low", "低音区"}, {"mid", "中音区"}, {"high", "高音区"}}, A::rangeFromString);
    check(A::allDynamics, {{"soft", "柔和"}, {"medium", "中等"}, {"strong", "强烈"}}, A::dynamicsFromString);
}

TEST(BlockAnnotation, StoredTextsAreExact) {
    // Matching neither folds case nor trims, and an unknown text gives no value instead of a
    // default.
    for (const char* text : {"Melody", "MELODY", " melody", "melody ", "", "bass drum", "块"})
        EXPECT_FALSE(A::roleFromString(text)) << text;
    // A stored text belongs to its own dimension only.
    EXPECT_FALSE(A::textureFromString("bass"));
    EXPECT_FALSE(A::densityFromString("soft"));
    // Texture and role both store "melody"; the parser chosen decides which enum comes back.
    EXPECT_EQ(A::textureFromString("melody"), A::Texture::melody);
    EXPECT_EQ(A::roleFromString("melody"), A::Role::melody);
}

TEST(BlockAnnotation, SummaryJoinsTheLabelsPresent) {
    // With no dimension set there are no stray separators, and the inferred flag adds no text.
    EXPECT_EQ(A().summary(), "");
    EXPECT_EQ((A{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}).summary(),
              "");

    const A full{A::Texture::melody,
                 A::Role::melody,
                 A::Groove::eighth,
                 A::Density::dense,
                 A::Range::high,
                 A::Dynamics::strong,
                 true};
    EXPECT_EQ(full.summary(), "旋律线 · 主旋律 · 八分律动 · 密集 · 高音区 · 强烈");
    // The separator is a space, U+00B7 and a space.
    EXPECT_NE(full.summary().find(" \xC2\xB7 "), std::string::npos);

    // The role is absent between texture and groove, and a single separator still joins its
    // neighbours.
    const A partial{A::Texture::sustained, std::nullopt, A::Groove::quarter, A::Density::sparse, A::Range::low,
                    A::Dynamics::medium,   false};
    EXPECT_EQ(partial.summary(), "长音铺底 · 四分律动 · 稀疏 · 低音区 · 中等");

    // Density and dynamics share the label; isInferred never shows.
    const A twice{std::nullopt, std::nullopt,        std::nullopt, A::Density::medium,
                  std::nullopt, A::Dynamics::medium, true};
    // Equal labels are not merged: each dimension that is set contributes its own.
    EXPECT_EQ(twice.summary(), "中等 · 中等");
    const A one{std::nullopt, A::Role::bass, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
    EXPECT_EQ(one.summary(), "低音线");
}

TEST(BlockAnnotation, StoredFormKeepsItsRules) {
    // Absent dimensions are left out of the JSON, whereas isInferred is written even when false.
    EXPECT_EQ(json::write(A().toJson()), R"({"isInferred":false})");
    const A full{A::Texture::block,
                 A::Role::harmony,
                 A::Groove::triplet,
                 A::Density::medium,
                 A::Range::mid,
                 A::Dynamics::soft,
                 true};
    EXPECT_EQ(A::fromJson(full.toJson()), full);
    // Reading is more lenient than writing: an explicit null counts as absent.
    EXPECT_EQ(A::fromJson(json::parse(R"({"texture": null, "isInferred": false})")), A());
    // In order: the required isInferred is absent, a stored text has the wrong case, a number
    // stands where text is needed, and a string stands where a boolean is needed. A bad dimension
    // throws; it is not quietly dropped.
    for (const char* bad : {R"({"texture": "block"})", R"({"role": "Melody", "isInferred": true})",
                            R"({"groove": 1, "isInferred": true})", R"({"isInferred": "true"})"})
        EXPECT_ANY_THROW(A::fromJson(json::parse(bad))) << bad;
    // Differs from full only in the flag, so the inequality shows that the flag takes part in
    // comparison.
    A inferred = full;
    inferred.isInferred = false;
    EXPECT_NE(inferred, full);
}

}  // namespace
}  // namespace qarn
