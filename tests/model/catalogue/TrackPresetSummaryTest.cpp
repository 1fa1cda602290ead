/*
 * Checks the short record that describes a track preset without its payload. Only the identifier
 * is required; other keys fall back to defaults when absent or null. Version numbers are turned
 * into texts on reading, and the English name and the signer are trimmed both when read and when
 * constructed. Later assignments to a field bypass that trimming.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "model/catalogue/TrackPresetSummary.h"
#include "platform/Json.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

// Parsing and reading both happen here, so a JsonError from either step reaches the caller.
TrackPresetSummary read(const char* text) { return TrackPresetSummary::fromJson(json::parse(text)); }

using testing::keySetOf;

TEST(TrackPresetSummary, OnlyTheIdentifierIsRequired) {
    TrackPresetSummary s = read(R"({"id": "factory:piano"})");
    EXPECT_EQ(s.id, "factory:piano");
    EXPECT_EQ(s.version, "1");
    EXPECT_EQ(s.layerCount, 0);
    EXPECT_TRUE(s.name.empty() && s.author.empty() && s.tags.empty() && s.mappedSoundIDs.empty());
    EXPECT_FALSE(s.nameEn || s.categoryID || s.supersedes || s.signedBy);
    // The unset optional fields nameEn, categoryID, supersedes and signedBy leave no key behind,
    // which makes seven keys.
    EXPECT_EQ(keySetOf(s.toJson()),
              (std::set<std::string>{"id", "name", "tags", "mappedSoundIDs", "author", "version", "layerCount"}));
    for (const char* bad : {"{}", R"({"id": null})", R"({"id": 3})", R"([])"})
        EXPECT_THROW(read(bad), JsonError) << bad;
}

TEST(TrackPresetSummary, VersionReadsTextsAndWholeNumbers) {
    struct Case {
        const char* text;
        std::optional<std::string> version;  // nothing: fails
    };
    // A number is accepted if it is whole, so 3.0 becomes "3" and 1.5 fails. The last value is 2
    // to the power of 64 minus 1, above the signed 64-bit range, and is refused rather than
    // wrapped.
    const Case cases[] = {
        {R"({"id": "a", "version": "2.1"})", "2.1"},
        {R"({"id": "a", "version": 3})", "3"},
        {R"({"id": "a", "version": 3.0})", "3"},
        {R"({"id": "a", "version": -4})", "-4"},
        {R"({"id": "a", "version": null})", "1"},
        {R"({"id": "a", "version": 1.5})", std::nullopt},
        {R"({"id": "a", "version": true})", std::nullopt},
        {R"({"id": "a", "version": [1]})", std::nullopt},
        {R"({"id": "a", "version": 18446744073709551615})", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.version) {
            TrackPresetSummary s = read(c.text);
            EXPECT_EQ(s.version, *c.version) << c.text;
            // A version read as a number is written as text, so the number form does not survive a
            // round trip.
            EXPECT_TRUE(s.toJson()["version"].is_string());
        } else {
            EXPECT_THROW(read(c.text), JsonError) << c.text;
        }
    }
}

TEST(TrackPresetSummary, SignerTravelsAsSnakeCaseAndIsNormalised) {
    EXPECT_EQ(read(R"({"id": "a", "signed_by": "  Qarn  "})").signedBy, "Qarn");
    EXPECT_EQ(read(R"({"id": "a", "signed_by": "   "})").signedBy, std::nullopt);
    // The file key is signed_by only; signedBy is an unknown key and is ignored without an error.
    EXPECT_EQ(read(R"({"id": "a", "signedBy": "Qarn"})").signedBy, std::nullopt);
    EXPECT_EQ(read(R"({"id": "a", "nameEn": "\n Pad \t"})").nameEn, "Pad");
    // The main name keeps its spaces; only nameEn and signedBy are trimmed here.
    EXPECT_EQ(read(R"({"id": "a", "name": " Pad "})").name, " Pad ");

    TrackPresetSummary s("cloud:x", "X", "cat", {"a", "b"}, "me", "2", 4, "  X en ", {"gm-1"}, "factory:old", " Q ");
    EXPECT_EQ(s.nameEn, "X en");
    EXPECT_EQ(s.signedBy, "Q");
    Json j = s.toJson();
    EXPECT_TRUE(j.contains("signed_by"));
    EXPECT_FALSE(j.contains("signedBy"));
    EXPECT_EQ(TrackPresetSummary::fromJson(json::parse(json::write(j))), s);
    // A blank signer becomes none on reading, so no empty signature is written back.
    EXPECT_FALSE(read(R"({"id": "a", "signed_by": " "})").toJson().contains("signed_by"));
}

TEST(TrackPresetSummary, WrongTypesFailAndEqualityIsFieldByField) {
    // A null inside a list is refused, although a null in place of a whole optional value means
    // its default.
    for (const char* bad : {R"({"id": "a", "tags": "x"})", R"({"id": "a", "layerCount": "1"})",
                            R"({"id": "a", "layerCount": 1.5})", R"({"id": "a", "mappedSoundIDs": [null]})",
                            R"({"id": "a", "signed_by": 1})", R"({"id": "a", "supersedes": {}})"})
        EXPECT_THROW(read(bad), JsonError) << bad;
    TrackPresetSummary a = read(R"({"id": "a", "tags": ["x", "y"]})");
    TrackPresetSummary b = a;
    EXPECT_EQ(a, b);
    // Tags are compared in order, so the same two tags swapped make the summaries unequal.
    b.tags = {"y", "x"};
    EXPECT_NE(a, b);
    b = a;
    b.signedBy = "";  // assigning stores as given
    EXPECT_NE(a, b);
    EXPECT_EQ(b.signedBy, "");
}

}  // namespace
}  // namespace qarn
