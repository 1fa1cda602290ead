/*
 * Checks how a preset set is read, written and compared, and how its source follows from its
 * identifier. Reading fills in defaults for absent or null keys but refuses wrong types. The
 * English name is trimmed on the way in, while other texts are kept as given. A library item pairs
 * a set with a source, and both count for equality.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/catalogue/PresetSet.h"
#include "platform/Json.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

using testing::keySetOf;

TEST(PresetSet, EmptyObjectReadsDefaultsAndWritesSixKeys) {
    PresetSet s = PresetSet::fromJson(json::parse("{}"));
    EXPECT_EQ(s.id, "");
    EXPECT_EQ(s.schemaVersion, 1);
    EXPECT_EQ(s.version, "1");
    EXPECT_EQ(s.nameEn, std::nullopt);
    EXPECT_EQ(s.description, std::nullopt);
    EXPECT_EQ(s.supersedes, std::nullopt);
    EXPECT_TRUE(s.presetIDs.empty());
    // The three optional fields, nameEn, description and supersedes, are left out when unset
    // instead of being written as null.
    EXPECT_EQ(keySetOf(s.toJson()),
              (std::set<std::string>{"id", "schemaVersion", "name", "author", "version", "presetIDs"}));
    EXPECT_EQ(PresetSet::fromJson(json::parse(R"({"schemaVersion": null, "presetIDs": null})")), s);
}

TEST(PresetSet, RoundTripKeepsTextsButNormalisesTheEnglishName) {
    // The constructor trims only the English name. The repeated "b" shows that presetIDs is an
    // ordered list whose duplicates survive the round trip.
    PresetSet s("user:1", 3, " Name ", "  Band\n", "  kept  ", "me", "2", {"b", "a", "b"}, "factory:x");
    EXPECT_EQ(s.nameEn, "Band");
    EXPECT_EQ(s.name, " Name ");
    EXPECT_EQ(s.description, "  kept  ");
    EXPECT_EQ(PresetSet::fromJson(json::parse(json::write(s.toJson()))), s);

    struct Case {
        Json nameEn;
        std::optional<std::string> read;
    };
    // Trimming covers the ideographic space U+3000 as well as ASCII blanks, leaves inner spaces
    // alone, and turns a name with nothing left into nullopt.
    const Case cases[] = {{" \n\t\u3000", std::nullopt}, {" Word ", "Word"}, {"in ner", "in ner"}, {"", std::nullopt}};
    for (const Case& c : cases) {
        Json j{{"nameEn", c.nameEn}};
        EXPECT_EQ(PresetSet::fromJson(j).nameEn, c.read);
        EXPECT_EQ(PresetSet::normalizedNameEn(c.nameEn.get<std::string>()), c.read);
    }
    // A blank name is already gone after reading, so it is not written back as an empty text.
    EXPECT_FALSE(PresetSet::fromJson(Json{{"nameEn", "  "}}).toJson().contains("nameEn"));
}

TEST(PresetSet, WrongTypesFailTheRead) {
    // Defaults stand in for absent or null values only; a wrong type fails the whole read, and 1.5
    // is not rounded to a schema version.
    for (const char* bad :
         {R"({"version": 2})", R"({"id": 1})", R"({"schemaVersion": "1"})", R"({"schemaVersion": 1.5})",
          R"({"presetIDs": "a"})", R"({"presetIDs": [1]})", R"({"description": false})", R"([])"})
        EXPECT_THROW(PresetSet::fromJson(json::parse(bad)), JsonError) << bad;
    EXPECT_EQ(PresetSet::fromJson(json::parse(R"({"version": "2"})")).version, "2");
}

TEST(PresetSet, SourceComesFromTheIdentifierPrefix) {
    struct Case {
        const char* id;
        std::optional<PresetSource> source;
    };
    const Case cases[] = {{"factory:pop", PresetSource::factory},
                          {"user:6F9619FF-8B86-D011-B42D-00CF4FC964FF", PresetSource::user},
                          {"cloud:x", PresetSource::cloud},
                          {"official:x", std::nullopt},
                          {"Factory:x", std::nullopt},
                          {"", std::nullopt}};
    for (const Case& c : cases) {
        PresetSet s;
        // The source is worked out from the current id, so assigning the field is enough to change
        // it.
        s.id = c.id;
        EXPECT_EQ(s.source(), c.source) << c.id;
    }
}

TEST(PresetSet, EqualityAndLibraryItems) {
    PresetSet a("factory:a", 1, "A", std::nullopt, std::nullopt, "", "1", {"x", "y"}, std::nullopt);
    PresetSet b = a;
    EXPECT_EQ(a, b);
    b.presetIDs = {"y", "x"};
    EXPECT_NE(a, b);
    b = a;
    // The description is not normalised: an empty one differs from none.
    b.description = "";
    EXPECT_NE(a, b);

    PresetSetLibraryItem factory(a, PresetSource::factory);
    PresetSetLibraryItem cloud(a, PresetSource::cloud);
    EXPECT_NE(factory, cloud);
    // The item's id is the same for both sources, so it cannot tell these two items apart by
    // itself.
    EXPECT_EQ(factory.id(), cloud.id());
    EXPECT_EQ(factory, PresetSetLibraryItem(a, PresetSource::factory));
}

}  // namespace
}  // namespace qarn
