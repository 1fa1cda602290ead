/*
 * Checks the JSON form of the demo manifest and the lookup of the bundled copy. Decoding fills in
 * defaults for missing keys but fails as a whole on a wrong type or a missing identifier, and
 * DemoCatalog turns that failure into a logged warning and an empty result. The catalogue tests
 * need KitResources to point at a temporary bundle before DemoCatalog is called, which their
 * fixture arranges and undoes.
 */
#include "demos/DemoManifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/KitResources.h"
#include "platform/Json.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

TEST(DemoManifest, MissingKeysTakeTheirDefaultsAndOptionalKeysAreWrittenOnlyWhenPresent) {
    const DemoManifest empty = DemoManifest::decode("{}");
    EXPECT_EQ(empty.schemaVersion, 1);
    EXPECT_TRUE(empty.projects.empty());

    // A null counts as a missing key, and a schema version other than the default decodes without
    // complaint.
    const DemoManifest bare = DemoManifest::decode(R"({"schemaVersion": 3, "projects": [{"id": "a", "bpm": null}]})");
    EXPECT_EQ(bare.schemaVersion, 3);
    ASSERT_EQ(bare.projects.size(), 1u);
    const DemoManifestEntry& entry = bare.projects[0];
    EXPECT_EQ(entry, DemoManifestEntry("a", "", "", "", "1", 0, false));
    EXPECT_FALSE(entry.bpm || entry.sha256 || entry.name || entry.signedBy || entry.mode);
    // Keys come out in alphabetical order and unset optional fields leave no key, not even a null.
    EXPECT_EQ(json::write(entry.toJson()),
              R"({"id":"a","nameKey":"","order":0,"style":"","summaryKey":"","version":"1","welcome":false})");
}

TEST(DemoManifest, EveryFieldSurvivesARoundTrip) {
    // All 18 fields are filled. Version texts such as "05" and "+5" must come back character for
    // character, so they may not be turned into numbers on the way.
    DemoManifestEntry full("d", "n", "s", "pop", "05", -2, true, "ab", 12, 121, "6/8", "C", "minor",
                           InlineLocalizedText{"名", "Name"}, InlineLocalizedText{std::nullopt, "Sum"}, "1.2", "Qarn",
                           "Signer");
    DemoManifest manifest;
    manifest.projects = {full, DemoManifestEntry("e", "n", "s", "", "+5", 1, false)};
    const std::string text = json::write(manifest.toJson());
    EXPECT_EQ(DemoManifest::decode(text), manifest);
    const Json written = full.toJson();
    // Counts the written keys so that a field missing from toJson is noticed; a new field needs a
    // value in full and a higher count here.
    EXPECT_EQ(written.size(), 18u);
    EXPECT_EQ(written["summary"], Json::parse(R"({"en":"Sum"})"));
}

TEST(DemoManifest, SignerIsTrimmedWhenDecodedOrConstructedButNotWhenAssigned) {
    const auto decoded = DemoManifest::decode(
        R"({"projects": [{"id": "a", "signedBy": "  \n"}, {"id": "b", "signedBy": " Qarn Studio "}]})");
    EXPECT_FALSE(decoded.projects[0].signedBy);
    EXPECT_EQ(decoded.projects[1].signedBy, "Qarn Studio");
    EXPECT_FALSE(
        DemoManifestEntry("a", "", "", "", "1", 0, false, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, " \t").signedBy);
    EXPECT_EQ(DemoManifestEntry("a", "", "", "", "1", 0, false, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, " x ").signedBy,
              "x");
    // Trimming belongs to construction and decoding; signedBy itself is a plain field, so an
    // assigned text stays as given.
    DemoManifestEntry assigned;
    assigned.signedBy = " x ";
    EXPECT_EQ(assigned.signedBy, " x ");
}

TEST(DemoManifest, OneBadEntryFailsTheWholeDocument) {
    // The first two texts begin with a good entry, which is not kept. The others have an
    // identifier of the wrong type, projects as an object, an array at the top, and text that ends
    // too early.
    for (const char* text :
         {R"({"projects": [{"id": "a"}, {"order": 1}]})", R"({"projects": [{"id": "a", "order": "1"}]})",
          R"({"projects": [{"id": 7}]})", R"({"projects": {}})", "[]", "{"})
        EXPECT_THROW(DemoManifest::decode(text), JsonError) << text;
}

TEST(DemoManifest, DisplayOrderIsByOrderThenIdentifierWithTiesInManifestOrder) {
    DemoManifest manifest;
    // nameKey tells entries with equal identifiers apart: the two "z" entries share order 1 and
    // must stay first, second.
    manifest.projects = {
        DemoManifestEntry("b", "first", "", "", "1", 2, false), DemoManifestEntry("z", "first", "", "", "1", 1, false),
        DemoManifestEntry("a", "", "", "", "1", 2, false), DemoManifestEntry("z", "second", "", "", "1", 1, false),
        DemoManifestEntry("neg", "", "", "", "1", -1, false),
        // NFC of "é" sorts after "f" in code-point order; the decomposed form would not.
        DemoManifestEntry("e\xCC\x81", "", "", "", "1", 3, false), DemoManifestEntry("f", "", "", "", "1", 3, false)};
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& entry : manifest.ordered()) got.emplace_back(entry.id, entry.nameKey);
    // The last identifier keeps its decomposed bytes: normalising serves the comparison and does
    // not change the entry.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"neg", ""}, {"z", "first"}, {"z", "second"}, {"a", ""}, {"b", "first"}, {"f", ""}, {"e\xCC\x81", ""}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(manifest.projects[0].id, "b");  // the document keeps its own order
}

TEST(DemoManifest, WelcomeEntryOnlyWhenExactlyOneIsMarked) {
    DemoManifest manifest;
    manifest.projects = {DemoManifestEntry("a", "", "", "", "1", 0, false),
                         DemoManifestEntry("b", "", "", "", "1", 1, false)};
    EXPECT_FALSE(manifest.welcomeEntry());
    manifest.projects[1].welcome = true;
    ASSERT_TRUE(manifest.welcomeEntry());
    EXPECT_EQ(manifest.welcomeEntry()->id, "b");
    // Two marks are as good as none: no entry is picked by position.
    manifest.projects[0].welcome = true;
    EXPECT_FALSE(manifest.welcomeEntry());
}

class DemoCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { KitResources::setBundleForTesting(bundle_.path()); }
    // The bundle path is state shared beyond the fixture, so leaving it set would carry this
    // bundle into later tests.
    void TearDown() override { KitResources::resetForTesting(); }
    fs::path folder() const { return bundle_ / DemoCatalog::subdirectory; }
    testing::TempDir bundle_;
};

TEST_F(DemoCatalogTest, FindsTheManifestAndPacksInTheBundle) {
    EXPECT_FALSE(DemoCatalog::bundledManifestURL());
    EXPECT_FALSE(DemoCatalog::loadBundledManifest());
    EXPECT_EQ(DemoCatalog::bundledManifestToken(), "none");

    testing::writeText(folder() / "manifest.json", R"({"projects": [{"id": "a", "welcome": true}]})");
    testing::writeText(folder() / "a.qarnzip", "pack");
    EXPECT_EQ(DemoCatalog::bundledManifestURL(), folder() / "manifest.json");
    EXPECT_EQ(DemoCatalog::bundledPackURL("a"), folder() / "a.qarnzip");
    EXPECT_FALSE(DemoCatalog::bundledPackURL("b"));
    const auto manifest = DemoCatalog::loadBundledManifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->welcomeEntry()->id, "a");

    // The token is the manifest path, a number of seconds and the file size, joined by #, so a
    // manifest of another length gives another token.
    const std::string token = DemoCatalog::bundledManifestToken();
    const std::string prefix = (folder() / "manifest.json").string() + "#";
    ASSERT_EQ(token.rfind(prefix, 0), 0u) << token;
    const std::string size = "#" + std::to_string(fs::file_size(folder() / "manifest.json"));
    EXPECT_EQ(token.substr(token.size() - size.size()), size);
    // The search starts after the prefix because the path has dots of its own, as in
    // manifest.json.
    EXPECT_NE(token.find('.', prefix.size()), std::string::npos);  // seconds with a fraction or ".0"
}

TEST_F(DemoCatalogTest, AnUnreadableManifestIsLoggedOnceAndGivesNothing) {
    testing::writeText(folder() / "manifest.json", R"({"projects": [{"id": "a"}, {"nameKey": "no id"}]})");
    testing::LogCapture log;
    EXPECT_FALSE(DemoCatalog::loadBundledManifest());
    const auto warnings = log.messages();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("[TD-1491] 随包演示 manifest 不可用，官方模板区退空: ", 0), 0u) << warnings[0];
}

}  // namespace
}  // namespace qarn
