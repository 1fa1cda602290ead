/*
 * Checks how a model's capability, context window and reasoning effort are worked out from name
 * rules, a vendor catalogue, a run-time override and a caller's vision setting. The lookups run
 * against one small catalogue whose models differ in the fields that matter, so an expectation
 * shows which source won. Overrides are shared beyond the fixture, which therefore resets them
 * when a test ends.
 */
#include "ai/transport/AICatalogWiring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qarn {
namespace catalog_wiring_test {

using namespace AICatalogWiring;
using Param = AIEngineModelCapability::ReasoningParam;
using Effort = AIEngineReasoningEffort;

class AICatalogWiringTest : public ::testing::Test {
protected:
    ~AICatalogWiringTest() override { AIEngineModelCapability::resetForTesting(); }

    // Built as JSON text and decoded, so the entries pass through the catalogue's own decoder. The
    // ids matter too: "glm-like", "o3-toggle" and "deepseek-auto" also meet name rules, while
    // "toggle-model" shows the mode without one.
    const AIVendorCatalog catalog_ = AIVendorCatalog::decode(
        Json{{"vendors",
              {Json{{"id", "v"},
                    {"endpoints", {Json{{"id", "e"}, {"url", "https://v.example/v1"}}}},
                    {"models",
                     {Json{{"id", "plain-model"}, {"contextWindow", 131072}, {"supportsImage", true}},
                      Json{{"id", "toggle-model"}, {"reasoningMode", "toggle"}},
                      Json{{"id", "o3-toggle"}, {"reasoningMode", "toggle"}},
                      Json{{"id", "glm-like"}, {"reasoningMode", "effort"}, {"reasoningTiers", {"low", "high"}}},
                      Json{{"id", "effort-unknown"}, {"reasoningMode", "effort"}, {"reasoningTiers", {"ultra"}}},
                      Json{{"id", "deepseek-auto"},
                           {"reasoningMode", "automatic"},
                           {"toolSupport", false},
                           {"note", "自带说明"}},
                      Json{{"id", "zero-window"}, {"contextWindow", 0}}}}}}}}
            .dump());
};

TEST_F(AICatalogWiringTest, CapabilityFromCatalogueAndRules) {
    // Not in the catalogue: the rules, with vision replaced only by the override.
    const auto rules = AIEngineModelCapability::forModel("gpt-5-mini");
    EXPECT_EQ(capability("gpt-5-mini", std::nullopt, std::nullopt, catalog_), rules);
    EXPECT_EQ(capability("gpt-5-mini", std::nullopt, false, catalog_), rules.withSupportsVision(false));

    EXPECT_TRUE(capability("plain-model", std::nullopt, std::nullopt, catalog_).supportsVision);
    // The caller's false beats the catalogue's true.
    EXPECT_FALSE(capability("plain-model", std::nullopt, false, catalog_).supportsVision);

    const auto toggle = capability("toggle-model", std::nullopt, std::nullopt, catalog_);
    EXPECT_EQ(toggle.reasoningParam, Param::thinking);
    // The same catalogue mode as "toggle-model" gives another parameter here, so the difference
    // comes from the name.
    EXPECT_EQ(capability("o3-toggle", std::nullopt, std::nullopt, catalog_).reasoningParam, Param::reasoningEffort);

    const auto effort = capability("glm-like", std::nullopt, std::nullopt, catalog_);
    EXPECT_EQ(effort.reasoningParam, Param::thinking);  // the "glm" rule's wire form stays
    EXPECT_EQ(effort.reasoningEffortOptions, (std::vector<Effort>{Effort::low, Effort::high}));
    // Of the listed tiers low and high, the default is high.
    EXPECT_EQ(effort.reasoningEffort, "high");
    // "ultra" is not a known effort and is dropped. The mode still selects the parameter, but with
    // no tier left there is no default effort.
    const auto unknownTiers = capability("effort-unknown", std::nullopt, std::nullopt, catalog_);
    EXPECT_TRUE(unknownTiers.reasoningEffortOptions.empty());
    EXPECT_EQ(unknownTiers.reasoningParam, Param::reasoningEffort);
    EXPECT_FALSE(unknownTiers.reasoningEffort);

    const auto automatic = capability("deepseek-auto", std::nullopt, std::nullopt, catalog_);
    // Automatic mode clears the parameter, the effort and the options, while fields the catalogue
    // does not set keep the rule's value.
    EXPECT_TRUE(automatic.automaticReasoning);
    EXPECT_EQ(automatic.reasoningParam, Param::none);
    EXPECT_FALSE(automatic.supportsTools);
    EXPECT_FALSE(automatic.reasoningEffort);
    EXPECT_TRUE(automatic.reasoningEffortOptions.empty());
    EXPECT_FALSE(automatic.thinkingCannotBeDisabled);
    EXPECT_EQ(automatic.displayNote, "自带说明");
    EXPECT_TRUE(automatic.temperatureIgnoredWhenThinking);  // the base's, from the "deepseek" rule

    // A run-time override wins over everything but vision.
    AIEngineModelCapability learned = AIEngineModelCapability::defaultCapability();
    learned.reasoningParam = Param::thinking;
    // Stored in mixed case and found in lower case. Equality with learned also shows that the
    // catalogue's note and its missing tool support no longer apply.
    AIEngineModelCapability::setRuntimeOverride("Deepseek-Auto", learned);
    EXPECT_EQ(capability("deepseek-auto", std::nullopt, std::nullopt, catalog_), learned);
    EXPECT_EQ(capability("deepseek-auto", std::nullopt, true, catalog_), learned.withSupportsVision(true));
}

TEST_F(AICatalogWiringTest, WindowsCapsAndEfforts) {
    EXPECT_EQ(contextWindow("PLAIN-MODEL", std::nullopt, catalog_), 131072);
    // A window of 0 counts as unknown, just like a model that is not listed.
    EXPECT_FALSE(contextWindow("zero-window", std::nullopt, catalog_));
    EXPECT_FALSE(contextWindow("missing", std::nullopt, catalog_));
    EXPECT_FALSE(normalizedContextUsageCap(0, "plain-model", std::nullopt, catalog_));
    // The cap is limited to the window: 200000 becomes 131072, while 1000 stays. A cap of 0, or a
    // model without a known window, gives no cap.
    EXPECT_EQ(normalizedContextUsageCap(200000, "plain-model", std::nullopt, catalog_), 131072);
    EXPECT_EQ(normalizedContextUsageCap(1000, "plain-model", std::nullopt, catalog_), 1000);
    EXPECT_FALSE(normalizedContextUsageCap(1000, "zero-window", std::nullopt, catalog_));

    // "medium" is not among low and high, so "high" replaces it. "low" is offered already and
    // yields no replacement; nor does a model without usable tiers.
    EXPECT_EQ(normalizedReasoningEffort("medium", "glm-like", std::nullopt, catalog_), "high");
    EXPECT_FALSE(normalizedReasoningEffort("low", "glm-like", std::nullopt, catalog_));
    EXPECT_FALSE(normalizedReasoningEffort("medium", "toggle-model", std::nullopt, catalog_));
    EXPECT_FALSE(normalizedReasoningEffort("medium", "effort-unknown", std::nullopt, catalog_));
    AIVendorModel repeated;
    repeated.reasoningTiers = {"max", "High", "low", "max"};
    // "High" is dropped because tier names are matched with their letter case; order and repeats
    // are kept.
    EXPECT_EQ(effortTiers(repeated), (std::vector<Effort>{Effort::max, Effort::low, Effort::max}));
    // The entry is found although this URL lacks the /v1 path of the catalogue's endpoint.
    EXPECT_TRUE(catalogModel("glm-like", "https://v.example", catalog_));
}

}  // namespace catalog_wiring_test
}  // namespace qarn
