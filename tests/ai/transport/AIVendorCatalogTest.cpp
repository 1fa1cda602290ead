/*
 * Exercises the vendor catalogue from raw JSON to its use: tolerant decoding, lookup of a model by
 * id and endpoint host, the payload written for the wire, and loading from a resource folder. The
 * small catalogues are built as JSON and pass through the real decoder, so their defaults are the
 * decoder's own. The last case walks the shipped catalogue and compares it, model by model, with
 * the engine's metadata and capability rules; a change to either side has to be made on both.
 */
#include "ai/transport/AIVendorCatalog.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "ai/engine/AIModelMetadataTable.h"
#include "ai/transport/AICatalogWiring.h"
#include "foundation/KitResources.h"
#include "model/settings/AppSettings.h"
#include "support/TempDir.h"

namespace qarn {
namespace vendor_catalog_test {

// Dumping to text first sends the value through the same parser as a file on disk.
AIVendorCatalog decoded(const Json& value) { return AIVendorCatalog::decode(value.dump()); }

TEST(AIVendorCatalog, ForgivingDecode) {
    // Unreadable text, a root that is not an object and mistyped top-level fields all end in the
    // empty catalogue; nothing throws.
    EXPECT_EQ(decoded(Json{{"vendors", Json::array()}}), AIVendorCatalog::empty());
    EXPECT_EQ(AIVendorCatalog::decode("not json"), AIVendorCatalog::empty());
    EXPECT_EQ(AIVendorCatalog::decode("[1]"), AIVendorCatalog::empty());
    EXPECT_EQ(decoded(Json{{"schemaVersion", "2"}, {"vendors", "x"}, {"updated", 3}}), AIVendorCatalog::empty());

    // Good and bad entries are mixed at each level. A bad entry is dropped or falls back to a
    // default by itself, and its neighbours survive.
    const Json file{{"schemaVersion", 3},
                    {"updated", "r7"},
                    {"vendors",
                     {Json{{"id", ""}}, Json{{"name", "no id"}}, 7,
                      Json{{"id", "v"},
                           {"custom", "yes"},
                           {"nameEn", 5},
                           {"endpoints",
                            {Json{{"id", "a"}, {"url", "https://a.example/v1"}, {"protocol", "OpenAI"}},
                             Json{{"id", "b"}, {"url", ""}},
                             Json{{"id", "c"}, {"url", "https://c.example"}, {"protocol", "grpc"}}, "junk"}},
                           {"models",
                            {Json{{"id", "m1"},
                                  {"contextWindow", "128000"},
                                  {"maxOutput", 4096.0},
                                  {"reasoningTiers", {"low", "high"}},
                                  {"reasoningMode", "Toggle"},
                                  {"endpoints", {"a", 3}}},
                             Json{{"id", "m2"},
                                  {"displayName", ""},
                                  {"reasoningMode", "automatic"},
                                  {"toolSupport", 1},
                                  {"contextWindow", 1.5}},
                             Json{{"displayName", "no id"}}}}}}}};
    const AIVendorCatalog catalog = decoded(file);
    EXPECT_EQ(catalog.schemaVersion, 3);
    EXPECT_EQ(catalog.updated, "r7");
    // Of four entries just "v" remains: the others have an empty id, no id, or are not objects.
    ASSERT_EQ(catalog.vendors.size(), 1u);
    const AIVendor& v = catalog.vendors[0];
    // The name is missing and falls back to the id. A "custom" that is not a boolean reads as
    // false, and a numeric nameEn as absent.
    EXPECT_EQ(v.name, "v");
    EXPECT_FALSE(v.custom);
    EXPECT_FALSE(v.nameEn);
    // "b" goes for its empty url and "junk" for not being an object. The protocol is matched
    // without regard to case, and an unknown one such as grpc becomes other instead of costing the
    // endpoint.
    ASSERT_EQ(v.endpoints.size(), 2u);
    EXPECT_EQ(v.endpoints[0].protocolKind, AIVendorProtocol::openai);
    EXPECT_EQ(v.endpoints[1].protocolKind, AIVendorProtocol::other);
    // The model without an id is dropped, even though it has a display name.
    ASSERT_EQ(v.models.size(), 2u);
    const AIVendorModel& m1 = v.models[0];
    EXPECT_EQ(m1.displayName, "m1");
    // Numbers in quotes are not converted, so "128000" gives 0. A whole number written as 4096.0
    // is accepted, while the 1.5 of m2 gives 0 as well.
    EXPECT_EQ(m1.contextWindow, 0);
    EXPECT_EQ(m1.maxOutput, 4096);
    EXPECT_TRUE(m1.toolSupport);
    EXPECT_EQ(m1.reasoningMode, AIReasoningModeKind::effort);  // "Toggle" is unknown; tiers present
    EXPECT_TRUE(m1.endpoints.empty());                         // a mistyped element spoils the list
    const AIVendorModel& m2 = v.models[1];
    // An empty display name that is present is kept; the fallback to the id, seen in m1, is for an
    // absent one.
    EXPECT_EQ(m2.displayName, "");
    EXPECT_EQ(m2.maxOutput, 8192);
    EXPECT_EQ(m2.contextWindow, 0);
    // The number 1 is not a boolean, so the default of true stands.
    EXPECT_TRUE(m2.toolSupport);
    EXPECT_EQ(m2.reasoningMode, AIReasoningModeKind::automatic);
    // m2 lists no endpoints and so is offered on whichever endpoint is asked about.
    EXPECT_TRUE(m2.isVisible("anything"));
    // These lookups return pointers into the catalogue itself, compared here by address. They stay
    // valid only as long as the catalogue lives and its vectors are not changed.
    EXPECT_EQ(v.defaultModel(), &v.models[0]);
    EXPECT_EQ(v.endpoint("c"), &v.endpoints[1]);
    EXPECT_EQ(catalog.vendor("v"), &catalog.vendors[0]);
    // Vendor ids are case-sensitive, unlike model ids in resolve.
    EXPECT_EQ(catalog.vendor("V"), nullptr);

    // What is read writes with the same keys and reads back the same.
    EXPECT_EQ(AIVendorCatalog::decode(toJson(catalog).dump()), catalog);
}

// Both vendors offer the same model id in different case but with different context windows, so a
// result shows which vendor was chosen. The second vendor's endpoints cover a url without a
// scheme, an IPv6 host with a port, and a host in mixed case.
AIVendorCatalog twoVendors() {
    return decoded(
        Json{{"vendors",
              {Json{{"id", "first"},
                    {"endpoints", {Json{{"id", "e"}, {"url", "https://first.example/v1"}}}},
                    {"models", {Json{{"id", "Shared-Model"}, {"contextWindow", 1000}}}}},
               Json{{"id", "second"},
                    {"homepage", "https://second.example"},
                    {"note", "n"},
                    {"endpoints",
                     {Json{{"id", "x"}, {"url", "api.second.example/v1"}},
                      Json{{"id", "v6"}, {"url", "http://[::1]:8080/v1"}},
                      Json{{"id", "e"}, {"url", "https://API.Second.example/v1"}}}},
                    {"models", {Json{{"id", "shared-model"}, {"contextWindow", 2000}, {"note", "hidden"}}}}}}}});
}

TEST(AIVendorCatalog, ResolvePrefersTheVendorOfTheEndpointHost) {
    const AIVendorCatalog catalog = twoVendors();
    struct Case {
        std::string model;
        std::optional<std::string> endpoint;
        std::optional<std::string> vendor;
    };
    // A vendor whose endpoint host matches wins; otherwise the first vendor with the model does.
    // Port and path are ignored, so api.second.example:8443/other/path still finds "second". The
    // host is just a preference: an unknown one falls back to "first", while an unknown model
    // gives nothing even on a known host. Model ids ignore case but are not trimmed.
    const std::vector<Case> cases = {
        {"shared-model", std::nullopt, "first"},
        {"SHARED-MODEL", "https://api.second.example:8443/other/path", "second"},
        {"shared-model", "http://[::1]:9999/v1/chat/completions", "second"},
        {"shared-model", "api.second.example/v1", "first"},  // no scheme: no host preference
        {"shared-model", "", "first"},
        {"shared-model", "https://unknown.example", "first"},
        {" shared-model", std::nullopt, std::nullopt},
        {"other", "https://api.second.example", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto resolved = catalog.resolve(c.model, c.endpoint);
        EXPECT_EQ(resolved ? std::optional<std::string>(resolved->vendor->id) : std::nullopt, c.vendor)
            << c.model << " @ " << c.endpoint.value_or("-");
    }
    // exactModel follows the same host preference: 2000 is the window of the second vendor, 1000
    // would be that of the first.
    EXPECT_EQ(catalog.exactModel("shared-model", "https://api.second.example")->contextWindow, 2000);
}

TEST(AIVendorCatalog, WirePayload) {
    const Json wire = twoVendors().wirePayload();
    // The source has no schemaVersion, so the default is written, whereas the absent "updated"
    // leaves no key behind.
    EXPECT_EQ(wire["schemaVersion"], 1);
    EXPECT_FALSE(wire.contains("updated"));
    const Json& first = wire["vendors"][0];
    // Two kinds of absence on the wire: homepage and note vanish, while nameEn and logoKey are
    // written as empty strings. A reader of the payload can count on the latter keys.
    EXPECT_FALSE(first.contains("homepage"));
    EXPECT_FALSE(first.contains("note"));
    EXPECT_EQ(first["nameEn"], "");
    EXPECT_EQ(first["logoKey"], "");
    EXPECT_EQ(first["endpoints"][0],
              (Json{{"id", "e"}, {"label", ""}, {"url", "https://first.example/v1"}, {"protocol", "other"}}));
    const Json& second = wire["vendors"][1];
    EXPECT_EQ(second["homepage"], "https://second.example");
    EXPECT_EQ(second["note"], "n");
    // Comparing the whole object shows that defaults are written out and that a model's "note" is
    // left behind, although the vendor's own note is sent.
    EXPECT_EQ(second["models"][0], (Json{{"id", "shared-model"},
                                         {"displayName", "shared-model"},
                                         {"contextWindow", 2000},
                                         {"maxOutput", 8192},
                                         {"toolSupport", true},
                                         {"supportsImage", false},
                                         {"reasoningMode", "none"},
                                         {"reasoningTiers", Json::array()},
                                         {"endpoints", Json::array()}}));
}

TEST(AIVendorCatalog, LoadingFromABundle) {
    qarn::testing::TempDir folder(true);
    // The folder is still empty here; a missing catalogue file is not an error.
    EXPECT_EQ(AIVendorCatalog::loadBundled(ResourceBundle(folder.path())), AIVendorCatalog::empty());
    std::filesystem::create_directories(folder.path() / "AICatalog");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded.
    std::ofstream(folder.path() / "AICatalog" / "vendors.json") << R"({"vendors":[{"id":"a","models":[{"id":"m"}]}]})";
    const auto catalog = AIVendorCatalog::loadBundled(ResourceBundle(folder.path()));
    ASSERT_EQ(catalog.vendors.size(), 1u);
    EXPECT_EQ(catalog.vendors[0].models[0].id, "m");
}

// The shipped catalogue agrees with the engine's metadata table and capability rules, and knows
// the model of the default settings.
TEST(AIVendorCatalog, ShippedCatalogueAgreesWithTheEngineTables) {
    const AIVendorCatalog& catalog = AIVendorCatalog::shared();
    ASSERT_FALSE(catalog.vendors.empty());
    const AppSettings defaults;
    const auto resolved = catalog.resolve(defaults.aiModel, defaults.aiEndpoint);
    // Stops the case here if nothing was found, since the next line dereferences the result.
    ASSERT_TRUE(resolved);
    // The default model has to be the first in its vendor's list, not just present there.
    EXPECT_EQ(resolved->vendor->models.front().id, defaults.aiModel);
    size_t models = 0;
    for (const auto& vendor : catalog.vendors) {
        EXPECT_FALSE(vendor.endpoints.empty()) << vendor.id;
        for (const auto& model : vendor.models) {
            ++models;
            const AIModelMetadata meta = AIModelMetadataTable::metadata(model.id);
            // The table has to recognise the id by family, or the comparisons below would be made
            // against values for an unknown model.
            EXPECT_TRUE(meta.family) << model.id;
            EXPECT_EQ(AICatalogWiring::contextWindow(model.id, std::nullopt, catalog), meta.contextWindow) << model.id;
            EXPECT_EQ(model.maxOutput, meta.maxOutputTokens) << model.id;
            const auto rules = AIEngineModelCapability::forModel(model.id);
            // No endpoint or other override is passed, so the capability comes from the catalogue
            // given here. Each field is compared by itself, so a failure names both the model and
            // the rule that disagrees.
            const auto wired = AICatalogWiring::capability(model.id, std::nullopt, std::nullopt, catalog);
            EXPECT_EQ(wired.supportsTools, rules.supportsTools) << model.id;
            EXPECT_EQ(wired.supportsVision, rules.supportsVision) << model.id;
            EXPECT_EQ(wired.reasoningParam, rules.reasoningParam) << model.id;
            EXPECT_EQ(wired.automaticReasoning, rules.automaticReasoning) << model.id;
            EXPECT_EQ(wired.reasoningEffortOptions, rules.reasoningEffortOptions) << model.id;
            EXPECT_EQ(wired.thinkingCannotBeDisabled, rules.thinkingCannotBeDisabled) << model.id;
        }
    }
    // Guards against a loop that passes because the catalogue lost most of its models.
    EXPECT_GT(models, 40u);
}

}  // namespace vendor_catalog_test
}  // namespace qarn
